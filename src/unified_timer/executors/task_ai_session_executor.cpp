#include "unified_timer/executors/task_ai_session_executor.hpp"

#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "task_database/time_text.hpp"
#include "unified_timer/executors/python_script_executor.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <mutex>

namespace rudevezivi::unified_timer {
namespace {
namespace asio = boost::asio;
namespace logging = services::logging;
constexpr std::string_view log_target = "rudevezivi::unified_timer::executors::task_ai_session";

std::mutex g_runner_mutex;
TaskAiSessionRunner g_runner;

TaskAiSessionRunner runner() {
    std::lock_guard lock(g_runner_mutex);
    return g_runner;
}
}  // namespace

std::string ai_task_runs_not_available() {
    return session_constraints::process_msg("AI 会话任务暂不可用：任务 AI 执行器尚未接入",
                                            "AI session tasks are not available yet: the task AI executor is not connected");
}

void set_task_ai_session_runner(TaskAiSessionRunner runner) {
    std::lock_guard lock(g_runner_mutex);
    g_runner = std::move(runner);
}

TaskAiSessionExecutor::TaskAiSessionExecutor(std::shared_ptr<SharedTaskDatabase> database,
                                             std::optional<EventSink> events, std::filesystem::path workspace,
                                             std::weak_ptr<const UnifiedTimerManager> timers)
    : database_(std::move(database)), events_(std::move(events)), workspace_(std::move(workspace)),
      timers_(std::move(timers)) {}

asio::awaitable<util::Result<ExecutionResult>> TaskAiSessionExecutor::execute(ExecutionContext context) {
    if (!is_task_timer(context.timer_id))
        co_return util::fail(fmt::format("Unsupported timer id for task AI session executor: {}", context.timer_id));
    const auto task_id = task_id_of_timer(context.timer_id, context.metadata);
    auto task_call = database_->run("read task", [task_id](task_database::TaskDatabase& db) { return db.get_task(task_id); });
    auto task = co_await std::move(task_call);
    if (!task)
        co_return util::fail(task.error());
    if (task->tags && task->tags->find("animation_story") != std::string::npos)
        co_return util::fail(session_constraints::process_msg(
            "动画故事任务请在「多媒体工具 → 动画故事」中打开，不要从任务列表或定时器执行",
            "Open this animation story from Media Tools → Animation Story instead of running it from the task list or "
            "scheduler"));
    auto claimed_call = database_->run(
        "claim task", [task_id](task_database::TaskDatabase& db) { return db.try_mark_running(task_id); });
    auto claimed = co_await std::move(claimed_call);
    if (!claimed)
        co_return util::fail(claimed.error());
    if (!*claimed) {
        logging::info(log_target, "[TaskAiSessionExecutor] task_id={} already running, skipping this tick", task_id);
        const auto now = Clock::now();
        co_return ExecutionResult{context.timer_id, "Task already running; skipped duplicate trigger", std::nullopt, 0,
                                  now, now, false};
    }
    if (events_ && *events_)
        (*events_)("task-updated", util::Json{{"taskId", task_id}});
    auto run = runner();
    util::Result<task_database::ExecutionResult> outcome = util::fail(ai_task_runs_not_available());
    if (run) {
        TaskAiRunRequest request{*task, workspace_, database_, std::nullopt, events_};
        if (auto timers = timers_.lock())
            request.timers = *timers;
        auto running = run(std::move(request));
        outcome = co_await std::move(running);
    }
    if (!outcome) {
        const auto error = outcome.error();
        logging::error(log_target, "[TaskAiSessionExecutor] execute_task_ai_session failed: task_id={} err={}", task_id,
                       error);
        auto marking = database_->run("mark run failed", [task_id, error](task_database::TaskDatabase& db) {
            return db.mark_latest_running_execution_failed_for_task(task_id, error);
        });
        (void)co_await std::move(marking);
        co_return util::fail(error);
    }
    const auto& row = *outcome;
    auto started = util::parse_rfc3339(row.start_time);
    if (!started)
        co_return util::fail(fmt::format("Failed to parse execution start time: {}", started.error()));
    if (!row.end_time)
        co_return util::fail(std::string("Task AI session execution finished without end_time"));
    auto finished = util::parse_rfc3339(*row.end_time);
    if (!finished)
        co_return util::fail(fmt::format("Failed to parse execution end time: {}", finished.error()));
    ExecutionResult result;
    result.timer_id = context.timer_id;
    result.message = row.final_output ? *row.final_output : row.stdout_text;
    if (row.error_message)
        result.error = row.error_message;
    else if (!row.stderr_text.empty())
        result.error = row.stderr_text;
    result.duration_secs = row.duration.value_or(0);
    result.started_at = *started;
    result.finished_at = *finished;
    result.success = row.status == "success";
    co_return result;
}

asio::awaitable<util::Result<void>> TaskAiSessionExecutor::post_execution(Timer timer) {
    if (!is_task_timer(timer.id))
        co_return util::Result<void>{};
    const auto task_id = task_id_of_timer(timer.id, timer.metadata);
    const auto times = task_run_times(timer);
    auto stored_call = database_->run("store task run times", [=](task_database::TaskDatabase& db) {
        return db.update_task_execution_times(task_id, times.next, times.last);
    });
    auto stored = co_await std::move(stored_call);
    if (!stored)
        co_return util::fail(fmt::format("Failed to update database: {}", stored.error()));
    co_return util::Result<void>{};
}

}  // namespace rudevezivi::unified_timer
