#pragma once

#include "unified_timer/executors/account_state_registry.hpp"

// TikTok: the account state of its accounts, and the sync that asks the instance bound to each
// online managed account for its profile and figures at most about once an hour.
namespace rudevezivi::unified_timer {

PlatformTraits tiktok_traits();

class TikTokSyncExecutor final : public TimerExecutor, public AccountStateRegistry {
public:
    TikTokSyncExecutor(std::shared_ptr<SharedTaskDatabase> database, std::optional<EventSink> events);
    std::any as_any() override { return this; }
    boost::asio::awaitable<util::Result<ExecutionResult>> execute(ExecutionContext context) override;
};

}  // namespace rudevezivi::unified_timer
