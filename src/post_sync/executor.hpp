#pragma once

#include "post_sync/run.hpp"
#include "unified_timer/timer_executor.hpp"

#include <string_view>

namespace rudevezivi::post_sync {

inline constexpr std::string_view kPostSyncTimerId = "system-post-sync";

// The timer executor "post_sync": every tick runs each due post-sync instance in turn.
class PostSyncExecutor final : public unified_timer::TimerExecutor {
public:
    explicit PostSyncExecutor(RunContext context) : context_(std::move(context)) {}
    std::any as_any() override { return this; }
    boost::asio::awaitable<util::Result<unified_timer::ExecutionResult>> execute(
        unified_timer::ExecutionContext context) override;
    std::chrono::seconds timeout() const override { return std::chrono::seconds(300); }

private:
    RunContext context_;
};

// At start-up: every workspace opened from now on closes its interrupted runs and registers the
// executor with its timer.
void install_post_sync();

}  // namespace rudevezivi::post_sync
