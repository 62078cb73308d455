#include "comment_reply/comment_reply.hpp"

#include "services/storage.hpp"
#include "task_database/task_database.hpp"
#include "unified_timer/unified_timer_manager.hpp"
#include "util/files.hpp"
#include "util/log_target.hpp"
#include "util/time.hpp"
#include "workspace/task_state.hpp"
#include "workspace/unified_timer_bridge.hpp"

namespace rudevezivi::comment_reply {
namespace {

constexpr util::LogTarget context_log("rudevezivi::workspace_context");

// A timer's period: `key` of the settings' local_bridge section when present (at least one
// second; a knob for quick local runs), else `fallback` seconds.
std::uint64_t period_seconds(const char* key, std::uint64_t fallback) {
    auto dir = services::storage::rudevezivi_dir();
    if (!dir)
        return fallback;
    auto text = util::read_file(*dir / "settings.json");
    if (!text)
        return fallback;
    auto json = util::Json::parse(*text, nullptr, false);
    if (!json.is_object() || !json.contains("local_bridge") || !json["local_bridge"].is_object())
        return fallback;
    const auto& value = json["local_bridge"].value(key, util::Json());
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 1000)
        return fallback;
    return value.get<std::uint64_t>() / 1000;
}

void register_timer(const unified_timer::UnifiedTimerManager& manager, std::string_view id, const char* name,
                    const char* executor, std::uint64_t period, int priority) {
    unified_timer::Timer timer;
    timer.timer_type = unified_timer::Interval{period};
    timer.id = std::string(id);
    timer.name = name;
    timer.executor = executor;
    timer.metadata = util::Json::object();
    timer.priority = priority;
    timer.enabled = true;
    timer.next_execution = util::Clock::now() + std::chrono::seconds(period);
    if (auto registered = manager.register_timer(std::move(timer)); !registered)
        context_log.warn("[WorkspaceContext] timer {} not registered: {}", id, registered.error());
}

}  // namespace

void install_comment_reply() {
    workspace::add_timer_startup_hook(
        "comment_reply", [](workspace::WorkspaceContext& context) -> boost::asio::awaitable<util::Result<void>> {
            auto* adapter = workspace::unified_timer_of(context);
            if (!adapter)
                co_return util::Result<void>{};
            const auto& manager = adapter->manager();
            Env env{context.workspace_path(), adapter->database(), manager.executors()};
            auto table_call = env.database->run("comment reply claims", [](task_database::TaskDatabase& db) {
                return claims::ensure_table(db);
            });
            if (auto made = co_await std::move(table_call); !made)
                context_log.warn("[WorkspaceContext] comment reply claims table not created: {}", made.error());
            const auto pacing = read_pacing();
            if (manager.get_timer(std::string(kFetchTimerId))) {
                context_log.info("[WorkspaceContext] CommentFetch timer already registered, skipping");
            } else {
                context_log.info("[WorkspaceContext] Registering CommentFetch executor");
                auto fetch = std::make_shared<CommentFetchExecutor>(env);
                fetch->pacing = pacing;
                manager.register_executor("comment_fetch", std::move(fetch));
                register_timer(manager, kFetchTimerId, "Comment Fetch Scheduler", "comment_fetch",
                               period_seconds("comment_fetch_interval_ms", 60), 40);
            }
            if (manager.get_timer(std::string(kReplyTimerId))) {
                context_log.info("[WorkspaceContext] CommentReply timer already registered, skipping");
            } else {
                context_log.info("[WorkspaceContext] Registering CommentReply executor");
                auto reply = std::make_shared<CommentReplyExecutor>(env);
                reply->pacing = pacing;
                manager.register_executor("comment_reply", std::move(reply));
                register_timer(manager, kReplyTimerId, "Comment Reply Scheduler", "comment_reply",
                               period_seconds("comment_reply_interval_ms", 300), 35);
            }
            co_return util::Result<void>{};
        });
}

}  // namespace rudevezivi::comment_reply
