#pragma once

#include "unified_timer/scheduler_parts.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace rudevezivi::unified_timer {

// Runs due timers in worker tasks, at most `max_concurrency` at once. A timer that finds every
// slot taken comes due again after the busy retry delay; a timer whose previous run is still
// going is moved to its next occurrence; an accepted timer is moved to its next occurrence
// before its executor runs. A run has no time limit from here: executors bound their own.
class ExecutionCoordinator : public std::enable_shared_from_this<ExecutionCoordinator> {
public:
    ExecutionCoordinator(std::shared_ptr<SharedRegistry> registry, std::shared_ptr<ExecutorMap> executors,
                         std::optional<EventSink> events, SchedulerOptions options);

    // Hands a due timer (as popped from the queue) to a worker, or defers, skips or refuses it.
    // Never waits for a slot or for the job. Any thread.
    void dispatch(Timer timer);

    // From now on every dispatch is refused; running workers go on.
    void stop_accepting_dispatches();
    // Waits (blocking) until no worker runs or `timeout` passes; true when drained.
    bool wait_idle(std::chrono::milliseconds timeout);

    [[nodiscard]] std::size_t in_flight_count() const { return in_flight_count_.load(); }
    [[nodiscard]] std::size_t max_concurrency() const { return options_.max_concurrency; }
    [[nodiscard]] bool accepting() const { return accepting_.load(); }

private:
    friend struct WorkerSlot;
    boost::asio::awaitable<void> execute_timer(Timer timer, std::chrono::steady_clock::time_point dispatched_at);
    bool try_take_permit();
    void release(const std::string& timer_id, const std::string& executor);

    std::shared_ptr<SharedRegistry> registry_;
    std::shared_ptr<ExecutorMap> executors_;
    std::optional<EventSink> events_;
    SchedulerOptions options_;

    std::atomic<bool> accepting_{true};
    std::atomic<std::size_t> in_flight_count_{0};
    std::atomic<std::size_t> free_permits_;
    std::mutex in_flight_mutex_;  // taken before the registry's when both are held
    std::set<std::string> in_flight_timer_ids_;
    std::condition_variable idle_;
};

}  // namespace rudevezivi::unified_timer
