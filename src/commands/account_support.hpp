#pragma once

// Internal to the account commands: the open workspace as they use it, and the helpers every
// platform's account commands share.

#include "commands/task_commands.hpp"
#include "task_database/platform.hpp"
#include "unified_timer/account_state_bridge.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rudevezivi::commands::account {

// The open workspace with its slot held for as long as this value lives.
struct AccountWorkspace {
    TaskWorkspaceLease lease;
    unified_timer::EventSink publish;

    const std::filesystem::path& path() const { return lease.workspace->path; }
    unified_timer::SharedTaskDatabase& database() const { return *lease.workspace->database; }
    // The timer's executors; an empty map when the workspace runs no scheduler.
    std::shared_ptr<unified_timer::ExecutorMap> executors() const;
};

// "The database is not initialized. Please select a workspace first." in the interface language.
std::string no_workspace_message();

// Waits for the workspace slot; fails with `no_workspace_message` when no workspace is open.
boost::asio::awaitable<util::Result<AccountWorkspace>> open_workspace();

// Pauses every post-sync instance of the account with its comment replies and announces each
// one with "post-sync-status". Never fails: failures are logged and skipped.
boost::asio::awaitable<void> pause_post_sync_for_account(const AccountWorkspace& workspace,
                                                         task_database::PostSyncPlatform platform,
                                                         std::string account_id);
// The pause, then the account is demoted to unmanaged in the platform's sync executor.
boost::asio::awaitable<void> cascade_pause_post_sync(const AccountWorkspace& workspace,
                                                     task_database::PostSyncPlatform platform,
                                                     std::string account_id);

// One run of the platform's account sync after the command has answered; a failure is only logged.
void start_background_sync(const AccountWorkspace& workspace, task_database::PostSyncPlatform platform,
                           std::string command, std::string done_line, std::string failed_prefix);

// JSON null for an absent value.
template <class T>
util::Json opt_json(const std::optional<T>& value) {
    return value ? util::Json(*value) : util::Json(nullptr);
}

}  // namespace rudevezivi::commands::account
