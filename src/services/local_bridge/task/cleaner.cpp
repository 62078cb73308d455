#include "services/local_bridge/task/cleaner.hpp"

#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <set>

namespace rudevezivi::services::local_bridge::task {

namespace {
constexpr util::LogTarget module_log("rudevezivi::services::local_bridge::task::cleaner");
}  // namespace


namespace fs = std::filesystem;
using namespace std::chrono;

Cleaner::Cleaner(std::shared_ptr<Manager> manager, std::shared_ptr<DataStore> data,
                 std::shared_ptr<ResultStore> results, CleanerOptions options)
    : manager_(std::move(manager)), data_(std::move(data)), results_(std::move(results)), options_(std::move(options)) {}

system_clock::time_point Cleaner::now() const { return options_.clock ? options_.clock() : system_clock::now(); }

void Cleaner::run_cleanup() {
    const auto at = now();
    for (const auto& t : manager_->snapshot()) {
        milliseconds ttl{};
        switch (t.state) {
        case TaskState::Completed: ttl = options_.completed_ttl; break;
        case TaskState::Failed:
        case TaskState::Cancelled: ttl = options_.failed_ttl; break;
        case TaskState::Created:
        case TaskState::ReceivingInput:
        case TaskState::Ready: ttl = options_.pending_ttl; break;
        case TaskState::Starting:
        case TaskState::Running: continue;
        }
        const auto age = duration_cast<milliseconds>(at - t.updated_at);
        if (age.count() < 0 || age < ttl)
            continue;
        (void)data_->cleanup_task_input(t.task_id);
        (void)results_->cleanup_task_result(t.task_id);
        (void)data_->remove_task_dir(t.task_id);
        manager_->remove(t.task_id);
        module_log.info("[TaskCleaner] Cleared task {} ({})", t.task_id, state_name(t.state));
    }
}

void Cleaner::sweep_orphan_dirs(seconds orphan_age) {
    auto names = data_->list_task_ids();
    if (!names) {
        module_log.warn("[TaskCleaner] list task dirs failed: {}", names.error().text());
        return;
    }
    std::set<std::string> live;
    for (const auto& t : manager_->snapshot())
        live.insert(t.task_id);
    const auto at = now();
    for (const auto& name : *names) {
        if (live.contains(name))
            continue;
        const auto path = data_->root() / name;
        std::error_code ec;
        const auto modified = fs::last_write_time(path, ec);
        if (ec) {
            module_log.warn("[TaskCleaner] stat orphan task dir {} failed, skip: {}", path.string(), ec.message());
            continue;
        }
        const auto modified_sys = time_point_cast<system_clock::duration>(file_clock::to_sys(modified));
        if (modified_sys > at)
            continue;
        const auto age = duration<double>(at - modified_sys);
        if (age < orphan_age)
            continue;
        if (auto removed = data_->remove_task_dir(name); !removed) {
            module_log.warn("[TaskCleaner] remove orphan task dir {} failed: {}", name, removed.error().text());
            continue;
        }
        manager_->remove(name);
        module_log.info("[TaskCleaner] swept orphan task dir {} (age {}s)", name, age.count());
    }
}

CleanerHandle Cleaner::spawn(std::shared_ptr<Cleaner> cleaner, seconds period) {
    runtime::CancellationToken token;
    auto job = [cleaner, period, token]() -> boost::asio::awaitable<void> {
        auto sweep = [cleaner] { cleaner->sweep_orphan_dirs(hours(24)); };
        auto swept = co_await runtime::spawn_blocking("task cleaner sweep", std::move(sweep));
        (void)swept;
        runtime::Interval interval(period);
        for (;;) {
            auto ticked = co_await interval.tick(token);
            if (!ticked || token.is_cancelled())
                co_return;
            auto pass = [cleaner] { cleaner->run_cleanup(); };
            auto ran = co_await runtime::spawn_blocking("task cleaner pass", std::move(pass));
            (void)ran;
        }
    };
    if (auto spawned = runtime::Runtime::global().spawn("task cleaner", std::move(job)); !spawned)
        module_log.warn("[TaskCleaner] could not start: {}", spawned.error());
    return CleanerHandle(std::move(token));
}

}  // namespace rudevezivi::services::local_bridge::task
