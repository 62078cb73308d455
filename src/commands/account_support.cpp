#include "commands/account_support.hpp"

#include "runtime/runtime.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "task_database/task_database.hpp"

namespace rudevezivi::commands::account {
namespace {

namespace asio = boost::asio;
namespace logging = services::logging;
using task_database::PostSyncPlatform;

constexpr std::string_view log_target = "rudevezivi::commands::account";
constexpr std::string_view event_loop_target = "rudevezivi::unified_timer::event_loop";

}  // namespace

std::shared_ptr<unified_timer::ExecutorMap> AccountWorkspace::executors() const {
    if (lease.workspace && lease.workspace->timers)
        return lease.workspace->timers->executors();
    return std::make_shared<unified_timer::ExecutorMap>();
}

std::string no_workspace_message() {
    return services::session_constraints::process_msg("数据库未初始化，请先选择工作区",
                                                      "The database is not initialized. Please select a workspace first.");
}

asio::awaitable<util::Result<AccountWorkspace>> open_workspace() {
    auto host = task_command_host();
    if (!host.open_workspace)
        co_return util::fail(no_workspace_message());
    auto lease_call = host.open_workspace();
    auto lease = co_await std::move(lease_call);
    if (!lease.workspace || !lease.workspace->database)
        co_return util::fail(no_workspace_message());
    co_return AccountWorkspace{std::move(lease), host.publish};
}

asio::awaitable<void> pause_post_sync_for_account(const AccountWorkspace& workspace, PostSyncPlatform platform,
                                                  std::string account_id) {
    const auto name = task_database::diagnostic_name(platform);
    auto list = [platform, account_id](task_database::TaskDatabase& db) {
        return db.get_post_sync_instances_by_account(platform, account_id);
    };
    auto instances_call = workspace.database().run("list post-sync instances", std::move(list));
    auto instances = co_await std::move(instances_call);
    if (!instances) {
        logging::error(log_target, "[pause_post_sync_for_account] 查询 PostSync 实例失败 platform={} account={} err={}",
                       name, account_id, instances.error());
        co_return;
    }
    logging::info(log_target, "[pause_post_sync_for_account] START platform={} account={} instance_count={}", name,
                  account_id, instances->size());
    for (const auto& instance : *instances) {
        const std::string id = instance.id;
        // Both updates under one hold of the database lock; a missing comment-reply row is normal.
        auto pause = [id](task_database::TaskDatabase& db) -> task_database::DbResult<std::string> {
            std::string report;
            if (auto paused = db.pause_post_sync_instance(id); !paused)
                report += "i" + paused.error().message;
            if (auto replies = db.pause_comment_reply(id);
                !replies && replies.error().kind != task_database::DbErrorKind::NoRows)
                report += (report.empty() ? "c" : "\nc") + replies.error().message;
            return report;
        };
        auto paused_call = workspace.database().run("pause post-sync instance", std::move(pause));
        auto paused = co_await std::move(paused_call);
        if (!paused) {
            logging::warn(log_target, "[pause_post_sync_for_account] 暂停 PostSync 失败 instance={} err={}", id,
                          paused.error());
        } else {
            std::string_view report = *paused;
            while (!report.empty()) {
                auto end = report.find('\n');
                auto line = report.substr(0, end);
                if (line.front() == 'i')
                    logging::warn(log_target, "[pause_post_sync_for_account] 暂停 PostSync 失败 instance={} err={}", id,
                                  line.substr(1));
                else
                    logging::warn(log_target, "[pause_post_sync_for_account] 暂停 CommentReply 失败 instance={} err={}",
                                  id, line.substr(1));
                report = end == std::string_view::npos ? std::string_view() : report.substr(end + 1);
            }
        }
        if (workspace.publish) {
            try {
                workspace.publish("post-sync-status",
                                  util::Json{{"instanceId", id}, {"status", "paused"}, {"execution", nullptr}});
            } catch (const std::exception&) {
            }
        }
        logging::info(log_target, "[pause_post_sync_for_account] 已暂停 PostSync + CommentReply instance={} account={}",
                      id, account_id);
    }
}

asio::awaitable<void> cascade_pause_post_sync(const AccountWorkspace& workspace, PostSyncPlatform platform,
                                              std::string account_id) {
    auto pause_call = pause_post_sync_for_account(workspace, platform, account_id);
    co_await std::move(pause_call);
    logging::info(event_loop_target, "[EventLoop] demote_managed_account platform={} account_id={}",
                  task_database::diagnostic_name(platform), account_id);
    if (auto state = unified_timer::account_state_of(*workspace.executors(), platform))
        state->demote_to_unmanaged(account_id);
}

void start_background_sync(const AccountWorkspace& workspace, PostSyncPlatform platform, std::string command,
                           std::string done_line, std::string failed_prefix) {
    auto executors = workspace.executors();
    auto task = [executors, platform, command, done_line, failed_prefix]() -> asio::awaitable<void> {
        auto run_call = unified_timer::run_sync_now(executors, platform);
        auto run = co_await std::move(run_call);
        if (run)
            logging::info(log_target, "[{}] {}", command, done_line);
        else
            logging::warn(log_target, "[{}] {}{}", command, failed_prefix, run.error());
    };
    if (auto spawned = runtime::global().spawn("account background sync", std::move(task)); !spawned)
        logging::warn(log_target, "[{}] {}{}", command, failed_prefix, spawned.error());
}

}  // namespace rudevezivi::commands::account
