#include "unified_timer/executors/task_ai_session_executor.hpp"

#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "task_database/time_text.hpp"
#include "unified_timer/executors/python_script_executor.hpp"
#include "util/ids.hpp"

#include <fmt/format.h>

namespace rudevezivi::unified_timer {
namespace {
namespace asio = boost::asio;
namespace logging = services::logging;
constexpr std::string_view log_target = "rudevezivi::unified_timer::executors::task_ai_session";
}  // namespace

std::string ai_task_runs_not_available() {
    return session_constraints::process_msg("AI 会话任务暂不可用：任务 AI 执行器尚未接入",
                                            "AI session tasks are not available yet: the task AI executor is not connected");
}

TaskAiSessionExecutor::TaskAiSessionExecutor(std::shared_ptr<SharedTaskDatabase> database, std::optional<EventSink> events)
    : database_(std::move(database)), events_(std::move(events)) {}

asio::awaitable<util::Result<ExecutionResult>> TaskAiSessionExecutor::execute(ExecutionContext context) {
    const auto message = ai_task_runs_not_available();
    if (!is_task_timer(context.timer_id))
        co_return util::fail(message);
    const auto task_id = task_id_of_timer(context.timer_id, context.metadata);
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
    const auto execution_id = util::uuid_v4();
    const auto start = task_database::now_rfc3339();
    auto recorded_call = database_->run("record refused AI run", [=](task_database::TaskDatabase& db)
                                                                         -> task_database::DbResult<void> {
        auto run_no = db.get_next_run_no(task_id);
        auto stub = db.create_execution_stub(execution_id, task_id, run_no ? std::optional(*run_no) : std::nullopt, start);
        if (!stub) {
            (void)db.update_task_status(task_id, "idle");
            return stub;
        }
        return db.mark_task_and_execution_failed(task_id, execution_id, message);
    });
    auto recorded = co_await std::move(recorded_call);
    if (!recorded)
        logging::error(log_target, "[TaskAiSessionExecutor] could not record the refused run of task {}: {}", task_id,
                       recorded.error());
    if (events_ && *events_)
        (*events_)("task-updated", util::Json{{"taskId", task_id}});
    co_return util::fail(message);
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
