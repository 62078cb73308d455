#pragma once

#include "unified_timer/timer.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <any>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace rudevezivi::unified_timer {

// Publishes one UI event (name, JSON payload). Called from any thread; must never fail its caller.
using EventSink = std::function<void(std::string name, util::Json payload)>;

// The input of one run.
struct ExecutionContext {
    std::string timer_id;
    util::Json metadata;  // a copy of the timer's metadata
};

// The outcome of one run (not the executions row of the task database).
struct ExecutionResult {
    std::string timer_id;
    std::string message;
    std::optional<std::string> error;
    double duration_secs = 0;
    TimePoint started_at;
    TimePoint finished_at;  // becomes the timer's last execution
    bool success = false;   // alone decides the status reported to the UI
};

// A scheduled job, registered under a unique name. Shared by every worker that runs it, so it
// must be usable from several coroutines at once.
class TimerExecutor {
public:
    virtual ~TimerExecutor() = default;

    // The executor as a pointer to its concrete type inside std::any, so holders of the executor
    // map can reach its own operations (see `executor_as`).
    [[nodiscard]] virtual std::any as_any() = 0;
    // Runs the job once. The coordinator never cuts it short.
    virtual boost::asio::awaitable<util::Result<ExecutionResult>> execute(ExecutionContext context) = 0;
    // The run-time limit the executor declares; executors that need a limit enforce their own.
    [[nodiscard]] virtual std::chrono::seconds timeout() const { return std::chrono::seconds(300); }
    // Called after each run with the timer as written back.
    virtual boost::asio::awaitable<util::Result<void>> post_execution(Timer timer);
};

// The executor as `T`, or null when it is of another type.
template <class T>
T* executor_as(TimerExecutor& executor) {
    auto any = executor.as_any();
    if (auto* pointer = std::any_cast<T*>(&any))
        return *pointer;
    return nullptr;
}

// Placeholder registered as "dummy": waits 100 ms and succeeds.
class DummyExecutor final : public TimerExecutor {
public:
    std::any as_any() override { return this; }
    boost::asio::awaitable<util::Result<ExecutionResult>> execute(ExecutionContext context) override;
};

}  // namespace rudevezivi::unified_timer
