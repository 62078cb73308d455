#pragma once

#include "unified_timer/task_support.hpp"
#include "unified_timer/timer_executor.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace rudevezivi::unified_timer {

// "python_script": runs a script task's script when its timer fires. For a task timer it claims
// the task, records the run in the executions table and, after the coordinator has moved the
// timer, stores the task's next and last execution times.
class PythonScriptExecutor final : public TimerExecutor {
public:
    PythonScriptExecutor(std::filesystem::path workspace_path, std::shared_ptr<SharedTaskDatabase> database,
                         std::optional<EventSink> events, std::string python_executable = {},
                         std::size_t output_limit = 4 * 1024 * 1024);

    std::any as_any() override { return this; }
    boost::asio::awaitable<util::Result<ExecutionResult>> execute(ExecutionContext context) override;
    std::chrono::seconds timeout() const override { return std::chrono::seconds(3600); }
    boost::asio::awaitable<util::Result<void>> post_execution(Timer timer) override;

private:
    boost::asio::awaitable<void> finalize_stub_failed(std::string execution_id, std::string task_id,
                                                      std::optional<std::int64_t> run_no, TimePoint start_time,
                                                      std::string error);

    std::filesystem::path workspace_path_;
    std::shared_ptr<SharedTaskDatabase> database_;
    std::optional<EventSink> events_;
    std::string python_executable_;
    std::size_t output_limit_;
};

// True for ids of at least five characters that begin with "task-".
[[nodiscard]] bool is_task_timer(std::string_view timer_id);
// The timer's metadata "task_id" when it is text, else the id without "task-".
[[nodiscard]] std::string task_id_of_timer(std::string_view timer_id, const util::Json& metadata);

// A task timer's next and last run in the form the task records store.
struct TaskRunTimes {
    std::optional<std::string> next;
    std::optional<std::string> last;
};
[[nodiscard]] TaskRunTimes task_run_times(const Timer& timer);

}  // namespace rudevezivi::unified_timer
