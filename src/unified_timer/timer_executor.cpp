#include "unified_timer/timer_executor.hpp"

#include "runtime/sleep.hpp"

namespace rudevezivi::unified_timer {

boost::asio::awaitable<util::Result<void>> TimerExecutor::post_execution(Timer) {
    co_return util::Result<void>{};
}

boost::asio::awaitable<util::Result<ExecutionResult>> DummyExecutor::execute(ExecutionContext context) {
    const auto started = Clock::now();
    const auto clock_start = std::chrono::steady_clock::now();
    auto sleeping = runtime::sleep_for(std::chrono::milliseconds(100));
    co_await std::move(sleeping);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               clock_start);
    co_return ExecutionResult{
        .timer_id = std::move(context.timer_id),
        .message = "Dummy execution completed",
        .error = std::nullopt,
        .duration_secs = static_cast<double>(elapsed.count()) / 1000.0,
        .started_at = started,
        .finished_at = Clock::now(),
        .success = true,
    };
}

}  // namespace rudevezivi::unified_timer
