#pragma once

#include "unified_timer/task_support.hpp"
#include "unified_timer/timer_executor.hpp"
#include "unified_timer/unified_timer_manager.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rudevezivi::unified_timer {

// The bilingual refusal of AI task runs while no task AI runner is installed.
[[nodiscard]] std::string ai_task_runs_not_available();

// One AI task firing handed to the task AI runner.
struct TaskAiRunRequest {
    task_database::Task task;
    std::filesystem::path workspace;
    std::shared_ptr<SharedTaskDatabase> database;
    std::optional<UnifiedTimerManager> timers;
    std::optional<EventSink> events;
};
// Runs the claimed task's agent session to its end: the finalized run row, or an error text.
using TaskAiSessionRunner =
    std::function<boost::asio::awaitable<util::Result<task_database::ExecutionResult>>(TaskAiRunRequest)>;
// Installed once by the application (the task commands); empty leaves every firing refused.
void set_task_ai_session_runner(TaskAiSessionRunner runner);

// "task_ai_session": fires the timers of AI-session tasks. Each firing reads the task, claims it
// (a task already running is skipped) and runs it through the installed runner.
class TaskAiSessionExecutor final : public TimerExecutor {
public:
    TaskAiSessionExecutor(std::shared_ptr<SharedTaskDatabase> database, std::optional<EventSink> events,
                          std::filesystem::path workspace = {}, std::weak_ptr<const UnifiedTimerManager> timers = {});

    std::any as_any() override { return this; }
    boost::asio::awaitable<util::Result<ExecutionResult>> execute(ExecutionContext context) override;
    boost::asio::awaitable<util::Result<void>> post_execution(Timer timer) override;

private:
    std::shared_ptr<SharedTaskDatabase> database_;
    std::optional<EventSink> events_;
    std::filesystem::path workspace_;
    std::weak_ptr<const UnifiedTimerManager> timers_;
};

}  // namespace rudevezivi::unified_timer
