#pragma once

#include "unified_timer/event_loop.hpp"
#include "unified_timer/execution_coordinator.hpp"
#include "unified_timer/scheduler_parts.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rudevezivi::unified_timer {

struct TimerInfo {
    std::string id;
    std::string name;
    std::optional<TimePoint> next_execution;
    std::optional<TimePoint> last_execution;
};

struct TimerSystemStatus {
    bool is_running = false;
    std::size_t timer_count = 0;
    std::optional<TimePoint> next_execution_time;  // earliest among all timers, enabled or not
    std::vector<TimerInfo> timers;
};

// The reply of "get_timer_system_status": keys sorted, times as RFC 3339 UTC or null.
[[nodiscard]] util::Json to_json(const TimerSystemStatus& status);

// The scheduler of one open workspace: registry, event loop and coordinator. Copies share one
// scheduler. Every member is safe from any thread and returns without waiting, except `stop`.
class UnifiedTimerManager {
public:
    // `events` publishes "task-executed" after task timers run; without it nothing is published.
    explicit UnifiedTimerManager(std::optional<EventSink> events = std::nullopt, SchedulerOptions options = {});

    void start() const;
    // Adds or replaces an executor; "dummy" is there from the start.
    void register_executor(std::string name, std::shared_ptr<TimerExecutor> executor) const;
    // Fails with "Timer with id {} already exists"; wakes the loop on success.
    [[nodiscard]] util::Result<void> register_timer(Timer timer) const;
    // Replaces the timer with the same id as given (its next execution is not recomputed), or
    // registers it when there is none; wakes the loop.
    [[nodiscard]] util::Result<void> refresh_timer(Timer timer) const;
    // Replaces the timer with the same id; does nothing when there is none.
    void refresh_timer_if_registered(Timer timer) const;
    // Unregisters every "task-" timer; the loop is not woken.
    void clear_task_timers() const;
    // Unregisters the timers of one task ("task-<id>", "task-<id>-<n>"); returns how many.
    std::size_t remove_task_timers(const std::string& task_id) const;
    void clear_all_timers() const;
    // Refuses new dispatches, clears every timer, stops the loop, then waits up to the stop
    // wait for running executions (which are not cancelled). Blocking: call it off the io
    // threads, or use `stop` from a coroutine.
    void stop_blocking() const;
    boost::asio::awaitable<void> stop() const;

    [[nodiscard]] TimerSystemStatus get_status() const;
    [[nodiscard]] std::optional<Timer> get_timer(const std::string& id) const;

    [[nodiscard]] const std::shared_ptr<EventLoop>& event_loop() const { return event_loop_; }
    [[nodiscard]] const std::shared_ptr<ExecutionCoordinator>& coordinator() const { return coordinator_; }
    [[nodiscard]] const std::shared_ptr<ExecutorMap>& executors() const { return executors_; }

private:
    void begin_stop() const;
    void finish_stop(bool drained) const;

    std::shared_ptr<SharedRegistry> registry_;
    std::shared_ptr<ExecutorMap> executors_;
    std::shared_ptr<ExecutionCoordinator> coordinator_;
    std::shared_ptr<EventLoop> event_loop_;
    SchedulerOptions options_;
};

}  // namespace rudevezivi::unified_timer
