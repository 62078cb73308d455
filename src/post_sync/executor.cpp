#include "post_sync/executor.hpp"

#include "post_sync/store.hpp"
#include "services/logging.hpp"
#include "services/storage.hpp"
#include "task_database/task_database.hpp"
#include "unified_timer/unified_timer_manager.hpp"
#include "util/files.hpp"
#include "util/log_target.hpp"
#include "util/time.hpp"
#include "workspace/events.hpp"
#include "workspace/task_state.hpp"
#include "workspace/unified_timer_bridge.hpp"

#include <fmt/format.h>

namespace rudevezivi::post_sync {
namespace {

constexpr util::LogTarget executor_log("rudevezivi::unified_timer::post_sync_executor");
constexpr util::LogTarget context_log("rudevezivi::workspace_context");

// The timer's period: "post_sync_interval_ms" of the settings' local_bridge section when present
// (at least one second; a testing knob), else 300 s.
std::uint64_t period_seconds() {
    constexpr std::uint64_t fallback = 300;
    auto dir = services::storage::rudevezivi_dir();
    if (!dir)
        return fallback;
    auto text = util::read_file(*dir / "settings.json");
    if (!text)
        return fallback;
    auto json = util::Json::parse(*text, nullptr, false);
    if (!json.is_object() || !json.contains("local_bridge") || !json["local_bridge"].is_object())
        return fallback;
    const auto& value = json["local_bridge"].value("post_sync_interval_ms", util::Json());
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 1000)
        return fallback;
    return value.get<std::uint64_t>() / 1000;
}

}  // namespace

boost::asio::awaitable<util::Result<unified_timer::ExecutionResult>> PostSyncExecutor::execute(
    unified_timer::ExecutionContext context) {
    const auto started = util::Clock::now();
    executor_log.info("[PostSyncExecutor] tick: timer={}", context.timer_id);
    auto list_call = context_.database->run("post sync instances", [](task_database::TaskDatabase& db) {
        return store::get_tool_plaza_instances(db, task_database::ToolPlazaToolType::PostSync);
    });
    auto listed = co_await std::move(list_call);
    if (!listed)
        co_return util::fail(listed.error());
    const auto now = util::Clock::now();
    std::vector<task_database::ToolPlazaInstance> due;
    std::size_t enabled = 0;
    for (const auto& instance : *listed) {
        if (!instance.enabled)
            continue;
        ++enabled;
        using task_database::ToolPlazaStatus;
        if (instance.status == ToolPlazaStatus::Running || instance.status == ToolPlazaStatus::Paused)
            continue;
        if (instance.next_sync_at) {
            auto next = util::parse_rfc3339(*instance.next_sync_at);
            if (!next)
                executor_log.warn("[PostSyncExecutor] instance={} next_sync_at={} does not parse ({}); treated as due",
                                  instance.id, *instance.next_sync_at, next.error());
            else if (*next > now)
                continue;
        }
        due.push_back(instance);
    }
    executor_log.info("[PostSyncExecutor] due instances: {}/{} (total enabled={})", due.size(), listed->size(), enabled);
    std::size_t success = 0, failure = 0;
    for (const auto& instance : due) {
        executor_log.info("[PostSyncExecutor] running instance={} name={} platform={}", instance.id, instance.name,
                          task_database::diagnostic_name(instance.platform));
        auto run_call = run_post_sync(context_, instance.id, false);
        auto run = co_await std::move(run_call);
        if (!run) {
            executor_log.error("[PostSyncExecutor] instance={} run_post_sync error: {}", instance.id, run.error());
            ++failure;
            if (context_.publish)
                context_.publish("post-sync-status", status_payload(instance.id, "failed", std::nullopt));
            continue;
        }
        executor_log.info("[PostSyncExecutor] instance={} done status={} fetched={} new={} updated={}", instance.id,
                          run->status, run->posts_fetched, run->posts_new, run->posts_updated);
        ++(run->status == "failure" ? failure : success);
    }
    const auto finished = util::Clock::now();
    unified_timer::ExecutionResult result;
    result.timer_id = context.timer_id;
    result.message = fmt::format("due={} success={} failure={}", due.size(), success, failure);
    if (failure > 0)
        result.error = fmt::format("{} instance(s) failed", failure);
    result.duration_secs =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(finished - started).count()) / 1000.0;
    result.started_at = started;
    result.finished_at = finished;
    result.success = failure == 0;
    executor_log.info("[PostSyncExecutor] tick done: {} in {:.3}s", result.message, result.duration_secs);
    co_return result;
}

void install_post_sync() {
    workspace::add_recovery_hook("post_sync", [](task_database::TaskDatabase& db,
                                                 const std::string&) -> util::Result<void> {
        auto recovered = store::recover_stuck_post_sync_instances(db);
        if (!recovered)
            return util::fail(recovered.error().message);
        if (!recovered->empty())
            context_log.info("[WorkspaceContext] recovered {} interrupted post-sync instance(s)", recovered->size());
        return {};
    });
    workspace::add_timer_startup_hook(
        "post_sync", [](workspace::WorkspaceContext& context) -> boost::asio::awaitable<util::Result<void>> {
            auto* adapter = workspace::unified_timer_of(context);
            if (!adapter)
                co_return util::Result<void>{};
            const auto& manager = adapter->manager();
            if (manager.get_timer(std::string(kPostSyncTimerId))) {
                context_log.info("[WorkspaceContext] PostSync timer already registered, skipping duplicate registration");
                co_return util::Result<void>{};
            }
            auto cleanup_call = adapter->database()->run("comment reply cleanup", [](task_database::TaskDatabase& db) {
                return store::cleanup_legacy_comment_reply_shadow_tasks(db);
            });
            if (auto cleaned = co_await std::move(cleanup_call); !cleaned)
                context_log.warn("[WorkspaceContext] comment reply clean-up failed: {}", cleaned.error());
            context_log.info("[WorkspaceContext] Registering PostSync executor");
            RunContext run;
            run.workspace = context.workspace_path();
            run.database = adapter->database();
            run.executors = manager.executors();
            run.publish = [](const std::string& name, const util::Json& payload) { workspace::emit_event(name, payload); };
            manager.register_executor("post_sync", std::make_shared<PostSyncExecutor>(std::move(run)));
            unified_timer::Timer timer;
            timer.timer_type = unified_timer::Interval{period_seconds()};
            timer.id = std::string(kPostSyncTimerId);
            timer.name = "Post Sync Scheduler";
            timer.executor = "post_sync";
            timer.metadata = util::Json::object();
            timer.priority = 50;
            timer.enabled = true;
            timer.next_execution = util::Clock::now();
            if (auto registered = manager.register_timer(std::move(timer)); !registered)
                context_log.warn("[WorkspaceContext] post sync timer not registered: {}", registered.error());
            co_return util::Result<void>{};
        });
}

}  // namespace rudevezivi::post_sync
