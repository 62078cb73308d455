#pragma once

#include "services/vorizevovid/x_records.hpp"
#include "unified_timer/executors/account_state_registry.hpp"

#include <optional>
#include <string>

// X through the browser extension: the account state of its accounts and the sync that asks each
// connected instance at most hourly for the signed-in account's profile and figures.
namespace rudevezivi::unified_timer {

PlatformTraits x_bridge_traits();

struct UserInfoQueryState {
    std::chrono::steady_clock::time_point last_query_time;
    bool incomplete = false;
};

class VorizEvovidSyncExecutor final : public TimerExecutor, public AccountStateRegistry {
public:
    VorizEvovidSyncExecutor(std::shared_ptr<SharedTaskDatabase> database, std::optional<EventSink> events);
    std::any as_any() override { return this; }
    boost::asio::awaitable<util::Result<ExecutionResult>> execute(ExecutionContext context) override;
    void update_query_time(const std::string& instance_id, bool incomplete);

private:
    boost::asio::awaitable<void> process_user_info(services::vorizevovid::XUser user, std::string instance_name,
                                                   std::string instance_id);
    std::mutex query_mutex_;
    std::unordered_map<std::string, UserInfoQueryState> user_info_query_state_;
};

// A trend row is due without one, with an unreadable time, or an hour after the last.
bool should_insert_snapshot(const std::optional<std::string>& last_snapshot_time);

}  // namespace rudevezivi::unified_timer
