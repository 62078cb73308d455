#include "unified_timer/executors/python_script_executor.hpp"

#include "runtime/runtime.hpp"
#include "services/logging.hpp"
#include "task_database/time_text.hpp"
#include "unified_timer/task_executor.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

namespace rudevezivi::unified_timer {
namespace {

namespace asio = boost::asio;
namespace logging = services::logging;
constexpr std::string_view log_target = "rudevezivi::unified_timer::executors::python_script";
constexpr std::int64_t default_timeout_seconds = default_script_timeout_seconds;

std::int64_t timeout_from(const util::Json& metadata) {
    if (!metadata.is_object())
        return default_timeout_seconds;
    auto it = metadata.find("timeout");
    if (it == metadata.end())
        return default_timeout_seconds;
    if (it->is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT32_MAX));
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return it->get<std::int64_t>();
    return default_timeout_seconds;
}

}  // namespace

bool is_task_timer(std::string_view timer_id) {
    return timer_id.size() >= 5 && timer_id.starts_with("task-");
}

std::string task_id_of_timer(std::string_view timer_id, const util::Json& metadata) {
    if (metadata.is_object()) {
        auto it = metadata.find("task_id");
        if (it != metadata.end() && it->is_string())
            return it->get<std::string>();
    }
    return std::string(timer_id.substr(std::min<std::size_t>(5, timer_id.size())));
}

TaskRunTimes task_run_times(const Timer& timer) {
    TaskRunTimes times;
    if (timer.next_execution)
        times.next = task_database::format_rfc3339(*timer.next_execution);
    if (timer.last_execution)
        times.last = task_database::format_rfc3339(*timer.last_execution);
    return times;
}

PythonScriptExecutor::PythonScriptExecutor(std::filesystem::path workspace_path,
                                           std::shared_ptr<SharedTaskDatabase> database,
                                           std::optional<EventSink> events, std::string python_executable,
                                           std::size_t output_limit)
    : workspace_path_(std::move(workspace_path)),
      database_(std::move(database)),
      events_(std::move(events)),
      python_executable_(python_executable.empty() ? default_python_executable() : std::move(python_executable)),
      output_limit_(output_limit) {}

asio::awaitable<void> PythonScriptExecutor::finalize_stub_failed(std::string execution_id, std::string task_id,
                                                                 std::optional<std::int64_t> run_no,
                                                                 TimePoint start_time, std::string error) {
    const auto now = Clock::now();
    task_database::ExecutionResult row;
    row.id = execution_id;
    row.task_id = task_id;
    row.run_no = run_no;
    row.start_time = task_database::format_rfc3339(start_time);
    row.end_time = task_database::format_rfc3339(now);
    row.duration = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_time).count()) /
                   1000.0;
    row.status = "failed";
    row.exit_code = 1;
    row.error_message = std::move(error);
    auto stored_call = database_->run(
        "finalize failed run", [row](task_database::TaskDatabase& db) { return db.finalize_running_execution(row); });
    auto stored = co_await std::move(stored_call);
    if (stored && !*stored)
        logging::info(log_target, "[PythonScriptExecutor] Run eid={} of task {} was closed meanwhile; left as it is",
                      execution_id, task_id);
    else if (stored)
        logging::info(log_target, "[PythonScriptExecutor] Finalized stub as failed task_id={} eid={}", task_id,
                      execution_id);
    else
        logging::error(log_target, "[PythonScriptExecutor] Failed to finalize stub task_id={} eid={} reason=\"{}\"",
                       task_id, execution_id, stored.error());
}

asio::awaitable<util::Result<ExecutionResult>> PythonScriptExecutor::execute(ExecutionContext context) {
    const auto started_at = Clock::now();
    const auto clock_start = std::chrono::steady_clock::now();
    const auto& metadata = context.metadata;
    if (!metadata.is_object() || !metadata.contains("script_path") || !metadata["script_path"].is_string())
        co_return util::fail(std::string("Missing script_path in config"));
    const auto script_path = metadata["script_path"].get<std::string>();
    const auto timeout_seconds = timeout_from(metadata);

    auto plan = plan_script_run(python_executable_, workspace_path_, script_path);
    if (!plan)
        co_return util::fail(plan.error());
    plan->process.output_limit = output_limit_;
    plan->process.timeout = std::chrono::seconds(timeout_seconds);
    logging::info(log_target, "[PythonScriptExecutor] Using Hesprin PYTHONPATH root: {}", plan->hesprin_root.string());
    logging::info(log_target, "[PythonScriptExecutor] Using script working directory: {}",
                  plan->working_directory.string());

    const bool task_timer = is_task_timer(context.timer_id);
    std::string task_id;
    std::string execution_id;
    std::optional<std::int64_t> run_no;
    if (task_timer) {
        task_id = task_id_of_timer(context.timer_id, metadata);
        auto claimed_call = database_->run(
            "claim task", [task_id](task_database::TaskDatabase& db) { return db.try_mark_running(task_id); });
        auto claimed = co_await std::move(claimed_call);
        if (!claimed)
            co_return util::fail(claimed.error());
        if (!*claimed) {
            logging::info(log_target, "[PythonScriptExecutor] task_id={} already running, skipping this tick", task_id);
            const auto now = Clock::now();
            co_return ExecutionResult{context.timer_id, "Task already running; skipped duplicate trigger", std::nullopt,
                                      0, now, now, false};
        }
        execution_id = util::uuid_v4();
        auto next_run_call = database_->run(
            "next run number", [task_id](task_database::TaskDatabase& db) { return db.get_next_run_no(task_id); });
        auto next_run = co_await std::move(next_run_call);
        if (next_run)
            run_no = *next_run;
        const auto start_text = task_database::format_rfc3339(started_at);
        auto stub_call = database_->run("create run row", [=](task_database::TaskDatabase& db) {
            return db.create_execution_stub(execution_id, task_id, run_no, start_text);
        });
        auto stub = co_await std::move(stub_call);
        if (!stub) {
            logging::warn(log_target, "[PythonScriptExecutor] Failed to create running stub task_id={} reason=\"{}\"",
                          task_id, stub.error());
            auto resetting = database_->run(
                "reset task status", [task_id](task_database::TaskDatabase& db) { return db.update_task_status(task_id, "idle"); });
            (void)co_await std::move(resetting);
            co_return util::fail(fmt::format("Failed to create execution stub: {}", stub.error()));
        }
        logging::info(log_target, "[PythonScriptExecutor] Created running stub execution_id={} task_id={} run_no={}",
                      execution_id, task_id, run_no ? fmt::format("Some({})", *run_no) : std::string("None"));
        if (events_ && *events_)
            (*events_)("task-updated", util::Json{{"taskId", task_id}});
    }

    auto process = std::make_shared<ChildProcessOptions>(plan->process);
    auto ran_call = runtime::global().spawn_blocking(
        "scheduled script run", [process](const runtime::CancellationToken& job) { return run_child_process(*process, &job); });
    auto ran = co_await std::move(ran_call);
    if (!ran) {
        auto error = fmt::format("Failed to spawn script process: {}", ran.error());
        if (task_timer) {
            auto finalizing = finalize_stub_failed(execution_id, task_id, run_no, started_at, error);
            co_await std::move(finalizing);
        }
        co_return util::fail(error);
    }
    const bool timed_out = ran->end == ChildEnd::TimedOut;
    const bool cancelled = ran->end == ChildEnd::Cancelled;
    const int exit_code = ran->end == ChildEnd::Exited ? ran->exit_code : 1;
    if (timed_out)
        logging::warn(log_target, "[PythonScriptExecutor] Script timed out after {}s, killing child process",
                      timeout_seconds);
    const auto stdout_text = with_drop_note(util::to_valid_utf8(ran->stdout_bytes), ran->stdout_dropped);
    const auto stderr_text = with_drop_note(util::to_valid_utf8(ran->stderr_bytes), ran->stderr_dropped);
    const auto finished_at = Clock::now();
    const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count();
    const auto timeout_text = fmt::format("Task execution timeout ({}s)", timeout_seconds);
    const auto cancelled_text = std::string("Script run was cancelled before it finished");

    if (task_timer) {
        task_database::ExecutionResult row;
        row.id = execution_id;
        row.task_id = task_id;
        row.run_no = run_no;
        row.start_time = task_database::format_rfc3339(started_at);
        row.end_time = task_database::format_rfc3339(finished_at);
        row.duration = duration;
        row.status = exit_code == 0 && !timed_out && !cancelled ? "success" : "failed";
        row.exit_code = exit_code;
        row.stdout_text = stdout_text;
        row.stderr_text = stderr_text;
        if (timed_out)
            row.error_message = timeout_text;
        else if (cancelled)
            row.error_message = cancelled_text;
        else if (!stderr_text.empty())
            row.error_message = stderr_text;
        auto stored_call = database_->run(
            "finalize run", [row](task_database::TaskDatabase& db) { return db.finalize_running_execution(row); });
        auto stored = co_await std::move(stored_call);
        if (stored && !*stored)
            logging::info(log_target, "[PythonScriptExecutor] Run eid={} of task {} was closed meanwhile; left as it is",
                          execution_id, task_id);
        else if (stored)
            logging::info(log_target, "[PythonScriptExecutor] Finalized execution task_id={} status={}", task_id,
                          row.status);
        else
            logging::error(log_target, "[PythonScriptExecutor] Failed to finalize execution task_id={} reason=\"{}\"",
                           task_id, stored.error());
    }
    if (timed_out)
        co_return util::fail(timeout_text);
    if (cancelled)
        co_return util::fail(cancelled_text);
    ExecutionResult result{context.timer_id, stdout_text, std::nullopt, duration, started_at, finished_at, exit_code == 0};
    if (exit_code != 0)
        result.error = stderr_text;
    co_return result;
}

asio::awaitable<util::Result<void>> PythonScriptExecutor::post_execution(Timer timer) {
    if (!is_task_timer(timer.id))
        co_return util::Result<void>{};
    const auto task_id = task_id_of_timer(timer.id, timer.metadata);
    const auto times = task_run_times(timer);
    logging::info(log_target, "[PythonScriptExecutor] Updating task {} in database: next_execution={}", task_id,
                  times.next ? fmt::format("Some(\"{}\")", *times.next) : std::string("None"));
    auto stored_call = database_->run("store task run times", [=](task_database::TaskDatabase& db) {
        return db.update_task_execution_times(task_id, times.next, times.last);
    });
    auto stored = co_await std::move(stored_call);
    if (!stored) {
        logging::error(log_target, "[PythonScriptExecutor] Failed to update task {} in database: {}", task_id,
                       stored.error());
        co_return util::fail(fmt::format("Failed to update database: {}", stored.error()));
    }
    logging::info(log_target, "[PythonScriptExecutor] Successfully updated task {} in database", task_id);
    co_return util::Result<void>{};
}

}  // namespace rudevezivi::unified_timer
