#pragma once

#include "unified_timer/executors/account_state_registry.hpp"

// Xiaohongshu: the account state of its accounts and the sync that reads each connected
// instance's signed-in profile and figures into the account and hourly trend rows.
namespace rudevezivi::unified_timer {

PlatformTraits xhs_traits();

class XhsSyncExecutor final : public TimerExecutor,
                              public AccountStateRegistry,
                              public std::enable_shared_from_this<XhsSyncExecutor> {
public:
    XhsSyncExecutor(std::shared_ptr<SharedTaskDatabase> database, std::optional<EventSink> events);
    std::any as_any() override { return this; }
    boost::asio::awaitable<util::Result<ExecutionResult>> execute(ExecutionContext context) override;

private:
    // Asks the instance for the real profile of an account a ping named only by its id.
    void start_enrichment(const std::string& user_id, const std::string& instance_id,
                          const std::string& instance_name) override;
};

}  // namespace rudevezivi::unified_timer
