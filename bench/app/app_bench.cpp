// Speed of the command path: dispatch in process, over the browser shell's WebSocket, and the
// time from process start to the first answer / first page.
#include "e2e/child_process.hpp"
#include "shell/recording_shell.hpp"
#include "temp_home.hpp"

#include "runtime/runtime.hpp"
#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app_context/app_config.hpp"
#include "app_context/asset_table.hpp"
#include "net/http_client.hpp"
#include "net/ws_client.hpp"
#include "shell/app_window.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

namespace {

using namespace rudevezivi;
using util::Json;

const std::string app_binary = RDZ_APP_BINARY;

struct InProcess {
    test_support::RecordingShell shell;
    runtime::Runtime runtime{runtime::RuntimeOptions{2, 2}};
    shell::AppHandle app{shell, runtime};
    app_context::EmbeddedAssets assets;
    app_context::AppContext context = app_context::build_context(assets).value();
    std::unique_ptr<app::Dispatcher> dispatcher;
    InProcess() {
        app.manage(std::make_shared<shell::app_window::AppWindowState>());
        app.set_context(&context);
        dispatcher = std::make_unique<app::Dispatcher>(app::build_command_registry(), app);
    }
};

void BM_DispatchSyncCommand(benchmark::State& state) {
    InProcess p;
    for (auto _ : state) {
        Json answer;
        shell::InvokeCall call{"get_app_version", Json::object(), "main", true,
                               [&](util::Result<Json> result) { answer = std::move(*result); }};
        p.dispatcher->dispatch(call);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_DispatchSyncCommand);

void BM_DispatchAsyncCommand(benchmark::State& state) {
    InProcess p;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        shell::InvokeCall call{"cancel_close_request", Json::object(), "main", true, [&](util::Result<Json>) {
                                   done.store(true, std::memory_order_release);
                                   done.notify_one();
                               }};
        p.dispatcher->dispatch(call);
        done.wait(false, std::memory_order_acquire);
    }
}
BENCHMARK(BM_DispatchAsyncCommand)->UseRealTime();

std::vector<std::pair<std::string, std::string>> bench_env(const test_support::TempHome& home) {
    return {{"HOME", home.path().string()}, {"RUDEVEZIVI_UPDATE_BASE_URL", "http://127.0.0.1:1"}};
}

void BM_StartToFirstAnswerHeadless(benchmark::State& state) {
    test_support::TempHome home;
    for (auto _ : state) {
        test_support::ChildProcess app({app_binary, "--shell=headless"}, bench_env(home));
        app.write_line(R"({"id":1,"cmd":"get_app_version"})");
        if (!app.read_line())
            state.SkipWithError("no answer");
        state.PauseTiming();
        app.close_stdin();
        app.wait();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartToFirstAnswerHeadless)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

struct BrowserApp {
    test_support::ChildProcess process;
    std::string url;
    explicit BrowserApp(const test_support::TempHome& home)
        : process({app_binary, "--shell=browser", "--no-open"}, bench_env(home)) {
        if (auto line = process.read_line())
            url = line->substr(std::string("Rudevezivi UI: ").size());
    }
};

void BM_StartToFirstPageBrowser(benchmark::State& state) {
    test_support::TempHome home;
    net::HttpClient http;
    for (auto _ : state) {
        BrowserApp app(home);
        net::HttpRequest page;
        page.url = app.url;
        auto served = http.send(page);
        if (!served || served->status != 200)
            state.SkipWithError("page not served");
        state.PauseTiming();
        ::kill(app.process.pid(), SIGTERM);
        app.process.wait();
        std::filesystem::remove(home.data_dir() / "app-runtime.lock");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartToFirstPageBrowser)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BrowserWebSocketRoundTrip(benchmark::State& state) {
    test_support::TempHome home;
    BrowserApp app(home);
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    const std::string origin = app.url.substr(0, app.url.find("/?token="));
    const std::string token = app.url.substr(app.url.find("token=") + 6);
    auto client = net::WsClient::connect_blocking(io.get_executor(), "ws" + origin.substr(4) + "/__rdz/ipc?token=" + token);
    if (!client) {
        state.SkipWithError("cannot connect");
    } else {
        int id = 0;
        for (auto _ : state) {
            (void)(*client)->send(fmt::format(R"({{"id":{},"cmd":"get_app_version"}})", ++id));
            if (!(*client)->wait_message(std::chrono::seconds(10)))
                state.SkipWithError("no answer");
        }
        (*client)->close();
    }
    guard.reset();
    io.stop();
    thread.join();
    ::kill(app.process.pid(), SIGTERM);
}
BENCHMARK(BM_BrowserWebSocketRoundTrip)->UseRealTime();

}  // namespace
