#pragma once

#include "unified_timer/execution_coordinator.hpp"
#include "unified_timer/scheduler_parts.hpp"
#include "unified_timer/wake_signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

namespace rudevezivi::unified_timer {

// The scheduling task of a workspace: sleeps until the queue head is due (at most
// `max_idle_wait`), wakes at once when a timer is registered or refreshed, and hands each due
// timer to the coordinator. It holds no lock while it waits, and an idle loop costs one wake-up
// per `max_idle_wait`.
class EventLoop : public std::enable_shared_from_this<EventLoop> {
public:
    EventLoop(std::shared_ptr<SharedRegistry> registry, std::shared_ptr<ExecutorMap> executors,
              std::shared_ptr<ExecutionCoordinator> coordinator, SchedulerOptions options);

    // Starts the task once; a second start while running only warns.
    void start();
    // The task ends at the start of its next pass (at once when it is waiting).
    void stop();
    // Ends the current wait, or the next one.
    void notify();
    [[nodiscard]] bool is_running() const;

    [[nodiscard]] const std::shared_ptr<ExecutorMap>& executors() const { return executors_; }

private:
    boost::asio::awaitable<void> run(std::uint64_t generation);
    [[nodiscard]] bool still_current(std::uint64_t generation) const;

    std::shared_ptr<SharedRegistry> registry_;
    std::shared_ptr<ExecutorMap> executors_;
    std::shared_ptr<ExecutionCoordinator> coordinator_;
    SchedulerOptions options_;
    WakeSignal wake_;
    mutable std::mutex running_mutex_;
    bool running_ = false;
    std::uint64_t generation_ = 0;  // a restarted loop retires the task of the previous start
};

}  // namespace rudevezivi::unified_timer
