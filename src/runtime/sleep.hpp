#pragma once

#include "runtime/cancellation.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace rudevezivi::runtime {

using Clock = std::chrono::steady_clock;

// Waits on the calling coroutine's executor. Cancelled through Asio (a parallel group, a spawned task's
// shutdown), the wait ends with boost::system::system_error(operation_aborted), as Asio's own do.
boost::asio::awaitable<void> sleep_for(Clock::duration duration);
boost::asio::awaitable<void> sleep_until(Clock::time_point when);

// Waits, ending early with cancelled_error when `token` is cancelled or the coroutine is cancelled
// through Asio. Never throws for cancellation.
boost::asio::awaitable<util::Result<void>> sleep_for(Clock::duration duration, CancellationToken token);
boost::asio::awaitable<util::Result<void>> sleep_until(Clock::time_point when, CancellationToken token);

// Ticks every `period`, counted from construction, without drift; ticks missed while the owner was busy
// are skipped rather than delivered in a burst. Use it from one coroutine at a time.
class Interval {
public:
    explicit Interval(Clock::duration period);
    // Waits for the next tick; cancelled_error as with sleep_until.
    boost::asio::awaitable<util::Result<void>> tick(CancellationToken token);

private:
    Clock::duration period_;
    Clock::time_point next_;
};

}  // namespace rudevezivi::runtime
