#pragma once

#include "task_database/platform.hpp"
#include "unified_timer/executors/account_state_registry.hpp"
#include "unified_timer/scheduler_parts.hpp"
#include "unified_timer/timer_executor.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Joins the bridge's instance reports (connections, disconnections, ping account lists) to the
// account state of the open workspace's platform executors, and the account lookups and
// immediate syncs that commands and jobs make through the executor map. Executors are found by
// type; the map's lock is held only while one is looked up, never across a sync.
namespace rudevezivi::unified_timer {

using task_database::PostSyncPlatform;

// The platform's account-state executor registered in `executors`, or null.
std::shared_ptr<AccountStateRegistry> account_state_of(const ExecutorMap& executors, PostSyncPlatform platform);

void mark_instance_connected(const ExecutorMap& executors, const std::string& client_name,
                             const std::string& instance_id);
void mark_instance_offline(const ExecutorMap& executors, const std::optional<EventSink>& events,
                           const std::string& client_name, const std::string& instance_id);
void apply_ping_accounts(const ExecutorMap& executors, const std::optional<EventSink>& events,
                         const std::string& client_name, const std::string& instance_id,
                         const std::vector<services::local_bridge::types::PingAccountStatus>& accounts);

// ---- lookups and changes of account state ----
std::optional<UnmanagedAccountRecord> get_unmanaged_online_account(const ExecutorMap& executors,
                                                                   PostSyncPlatform platform, const std::string& id);
std::vector<UnmanagedAccountRecord> get_unmanaged_online_accounts(const ExecutorMap& executors,
                                                                  PostSyncPlatform platform);
void remove_unmanaged_online_account(const ExecutorMap& executors, PostSyncPlatform platform, const std::string& id);
std::optional<AccountConnectionStatus> get_account_connection_status(const ExecutorMap& executors,
                                                                     PostSyncPlatform platform, const std::string& id);
void set_managed_account_online(const ExecutorMap& executors, PostSyncPlatform platform, const std::string& id);
void set_managed_account_binding(const ExecutorMap& executors, PostSyncPlatform platform, const std::string& id,
                                 const AccountBindingSnapshot& binding);
void clear_managed_account(const ExecutorMap& executors, PostSyncPlatform platform, const std::string& id);
// None: not managed. Else the serving instance id (may be empty) and the status.
std::optional<std::pair<std::string, AccountConnectionStatus>> resolve_managed_binding(const ExecutorMap& executors,
                                                                                       PostSyncPlatform platform,
                                                                                       const std::string& id);
// Runs the platform's sync at once with its manual timer id (no coordinator slot, no time-out).
boost::asio::awaitable<util::Result<void>> run_sync_now(std::shared_ptr<ExecutorMap> executors,
                                                        PostSyncPlatform platform);

// Installs a handler for the executors of `executors` on the running bridge; false when none runs.
bool attach_account_state_bridge(std::shared_ptr<ExecutorMap> executors, std::optional<EventSink> events);
// When the workspace's timers stop: the running bridge goes back to keeping only the
// account-instance index, so no report reaches the closed workspace's executors.
void detach_account_state_bridge(std::optional<EventSink> events);

}  // namespace rudevezivi::unified_timer
