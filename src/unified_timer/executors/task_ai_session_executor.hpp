#pragma once

#include "unified_timer/task_support.hpp"
#include "unified_timer/timer_executor.hpp"

#include <memory>
#include <optional>
#include <string>

namespace rudevezivi::unified_timer {

// The bilingual refusal of AI task runs while the task AI executor is not part of the build.
[[nodiscard]] std::string ai_task_runs_not_available();

// "task_ai_session": fires the timers of AI-session tasks. Until the task AI executor is wired in,
// each firing claims the task, records a run that ends failed with the not-available message and
// answers that message as its error; it never reports success.
class TaskAiSessionExecutor final : public TimerExecutor {
public:
    TaskAiSessionExecutor(std::shared_ptr<SharedTaskDatabase> database, std::optional<EventSink> events);

    std::any as_any() override { return this; }
    boost::asio::awaitable<util::Result<ExecutionResult>> execute(ExecutionContext context) override;
    boost::asio::awaitable<util::Result<void>> post_execution(Timer timer) override;

private:
    std::shared_ptr<SharedTaskDatabase> database_;
    std::optional<EventSink> events_;
};

}  // namespace rudevezivi::unified_timer
