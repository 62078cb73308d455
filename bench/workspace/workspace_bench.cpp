// Opening a workspace (database, migrations, recovery, timers), listing a large folder and the
// delay between a change on disk and its "workspace-fs-changed" event.
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"
#include "workspace/events.hpp"
#include "workspace/file_operations.hpp"
#include "workspace/task_state.hpp"
#include "workspace/unified_timer_bridge.hpp"
#include "workspace/watcher.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <fstream>

namespace {

using namespace rudevezivi;
namespace fs = std::filesystem;

template <class T>
T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(runtime::global().make_strand(), std::move(work), boost::asio::use_future).get();
}

boost::asio::awaitable<bool> open_and_close(std::string path) {
    auto job = [path] { return workspace::WorkspaceContext::create(path); };
    auto created = co_await runtime::spawn_blocking(std::move(job));
    if (!created)
        co_return false;
    auto context = std::move(*created);
    auto started = co_await context->start_timers();
    co_await context->stop_timers();
    co_return static_cast<bool>(started);
}

// Reopening an existing workspace: schema, migrations (up to date), recovery, timers started and stopped.
void BM_OpenExistingWorkspace(benchmark::State& state) {
    test_support::TempHome home;
    workspace::install_unified_timer(std::nullopt);
    const auto folder = home.make_workspace("ws").string();
    if (!run(open_and_close(folder)))
        state.SkipWithError("open failed");
    for (auto _ : state)
        benchmark::DoNotOptimize(run(open_and_close(folder)));
}
BENCHMARK(BM_OpenExistingWorkspace)->Unit(benchmark::kMillisecond);

// A folder opened for the first time: database created, every migration step checked.
void BM_OpenNewWorkspace(benchmark::State& state) {
    test_support::TempHome home;
    workspace::install_unified_timer(std::nullopt);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto folder = home.make_workspace("ws" + std::to_string(n++)).string();
        state.ResumeTiming();
        benchmark::DoNotOptimize(run(open_and_close(folder)));
    }
}
BENCHMARK(BM_OpenNewWorkspace)->Unit(benchmark::kMillisecond);

void BM_ListFolderOf10000(benchmark::State& state) {
    test_support::TempHome home;
    const auto ws = home.make_workspace("ws");
    fs::create_directories(ws / "big");
    for (int i = 0; i < 10000; ++i)
        std::ofstream(ws / "big" / ("file-" + std::to_string(i) + ".txt")) << i;
    workspace::RuntimeWorkspaceState windows;
    windows.set_current_workspace("main", ws.string());
    const workspace::WindowScope scope{windows, "main"};
    for (auto _ : state) {
        auto listed = workspace::list_workspace_directory(scope, (ws / "big").string(), false);
        if (!listed || listed->size() != 10000)
            state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListFolderOf10000)->Unit(benchmark::kMillisecond);

// From writing a file to the event reaching the window (includes the 120 ms settling delay).
void BM_WatcherEventDelay(benchmark::State& state) {
    test_support::TempHome home;
    const auto ws = home.make_workspace("ws");
    std::mutex mutex;
    std::condition_variable arrived;
    int events = 0;
    workspace::set_window_event_sink([&](std::string, std::string, util::Json) {
        std::lock_guard lock(mutex);
        ++events;
        arrived.notify_all();
        return true;
    });
    auto handle = workspace::create_workspace_watcher("main", ws.string());
    if (!handle) {
        state.SkipWithError(handle.error().c_str());
        return;
    }
    int n = 0;
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        const int before = events;
        const auto start = std::chrono::steady_clock::now();
        std::ofstream(ws / ("f" + std::to_string(n++))) << "x";
        if (!arrived.wait_for(lock, std::chrono::seconds(5), [&] { return events > before; }))
            state.SkipWithError("no event");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Let the rest of this change's notifications drain before the next write.
        arrived.wait_for(lock, std::chrono::milliseconds(400), [] { return false; });
    }
    handle->reset();
    workspace::set_window_event_sink(nullptr);
}
BENCHMARK(BM_WatcherEventDelay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
