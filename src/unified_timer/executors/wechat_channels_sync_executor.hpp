#pragma once

#include "unified_timer/executors/account_state_registry.hpp"

// WeChat Channels: the account state of its channels, and the sync that asks the instance bound
// to each online managed channel for its profile and figures at most about once an hour.
namespace rudevezivi::unified_timer {

PlatformTraits wechat_channels_traits();

class WechatChannelsSyncExecutor final : public TimerExecutor, public AccountStateRegistry {
public:
    WechatChannelsSyncExecutor(std::shared_ptr<SharedTaskDatabase> database, std::optional<EventSink> events);
    std::any as_any() override { return this; }
    boost::asio::awaitable<util::Result<ExecutionResult>> execute(ExecutionContext context) override;
};

}  // namespace rudevezivi::unified_timer
