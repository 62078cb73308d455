#include "unified_timer/task_executor.hpp"

#include "runtime/runtime.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "task_database/time_text.hpp"
#include "unified_timer/task_support.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

namespace rudevezivi::unified_timer {
namespace {

namespace asio = boost::asio;
namespace logging = services::logging;
constexpr std::string_view log_target = "rudevezivi::task_executor";
constexpr std::string_view task_source = "task.execute";

std::string some_or_none(const std::optional<std::int64_t>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string decode(const std::string& bytes, std::size_t dropped) {
    return with_drop_note(util::to_valid_utf8(bytes), dropped);
}

}  // namespace

std::string default_python_executable() {
    if (auto found = find_python3())
        return found->string();
    return "python3";
}

util::Result<ScriptRunPlan> plan_script_run(const std::string& python_executable, const std::filesystem::path& workspace,
                                            const std::string& script_path) {
    ScriptRunPlan plan;
    std::filesystem::path path(script_path);
    plan.script_path = path.is_absolute() ? path : workspace / path;
    plan.script_path_text = util::to_valid_utf8(plan.script_path.string());
    struct stat info {};
    if (::stat(plan.script_path.c_str(), &info) != 0)
        return util::fail(fmt::format("Script not found: {}", plan.script_path_text));
    if (!S_ISREG(info.st_mode))
        return util::fail(fmt::format("Script path is not a file: {}", plan.script_path_text));
    plan.working_directory = plan.script_path.parent_path();
    if (plan.working_directory.empty())
        return util::fail(fmt::format("Cannot resolve script directory for {}", plan.script_path_text));
    plan.hesprin_root = RDZ_TRY(hesprin_python_root());
    auto python_path = RDZ_TRY(build_python_path(plan.hesprin_root));
    plan.process.program = python_executable;
    // The script path travels as one argument: no shell ever sees it.
    plan.process.arguments = {plan.script_path.string()};
    plan.process.working_directory = plan.working_directory;
    plan.process.environment_overrides = {
        {"PYTHONPATH", std::move(python_path)}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
    return plan;
}

std::string describe_script_command(const ScriptRunPlan& plan, const std::string& python_executable) {
    return fmt::format("cd \"{}\" && PYTHONPATH=\"{}\" \"{}\" \"{}\"", util::to_valid_utf8(plan.working_directory.string()),
                       util::to_valid_utf8(plan.hesprin_root.string()), python_executable, plan.script_path_text);
}

std::string build_script_metadata(const std::string& script_path, const std::string& working_directory,
                                  const std::string& command) {
    return util::Json{{"command", command}, {"scriptPath", script_path}, {"workingDirectory", working_directory}}.dump();
}

TaskExecutor::TaskExecutor(TaskExecutorOptions options) : options_(std::move(options)) {
    if (options_.python_executable.empty())
        options_.python_executable = default_python_executable();
    if (!options_.python_available)
        options_.python_available = [] { return find_python3().has_value(); };
}

asio::awaitable<util::Result<task_database::ExecutionResult>> TaskExecutor::execute_task_with_execution(
    task_database::Task task, std::filesystem::path workspace, std::string execution_id,
    std::optional<std::int64_t> run_no, std::string start_time, std::optional<runtime::CancellationToken> cancel) {
    const auto d1 = fmt::format("task_id={} execution_id={}", task.id, execution_id);
    logging::info(log_target, "[TaskExecutor] Starting execution for task: {} ({})", task.name, task.id);
    write_task_log(workspace, false, task_source, "Starting script task execution",
                   fmt::format("{} run_no={}", d1, some_or_none(run_no)));
    const auto clock_start = std::chrono::steady_clock::now();

    if (!options_.python_available()) {
        write_task_log(workspace, true, task_source, "Task execution blocked: Python 3 not available", d1);
        co_return util::fail(std::string(
            "Python 3 is not installed or not in PATH.\n\nInstall via Homebrew: brew install python3"));
    }
    logging::info(log_target, "[TaskExecutor] Python 3 check passed - proceeding with task execution");
    write_task_log(workspace, false, task_source, "Python 3 environment verified", d1);

    const std::string script_path(util::trim(task.script_path));
    if (script_path.empty()) {
        write_task_log(workspace, true, task_source, "Rejected script task execution with empty script path", d1);
        co_return util::fail(fmt::format(
            "Task {} has empty script_path in database. Recreate or update the task before running it.", task.id));
    }
    auto plan = plan_script_run(options_.python_executable, workspace, script_path);
    if (!plan) {
        if (plan.error().starts_with("Script not found"))
            write_task_log(workspace, true, task_source, "Script task execution failed because script was missing",
                           fmt::format("{} script_path={}", d1, script_path));
        else if (plan.error().starts_with("Script path is not a file"))
            write_task_log(workspace, true, task_source, "Script task execution failed because script path was not a file",
                           fmt::format("{} script_path={}", d1, script_path));
        co_return util::fail(plan.error());
    }
    plan->process.output_limit = options_.output_limit;
    // A run without a usable time-out gets the scheduled runs' limit, so a hanging script
    // always ends with a failed row.
    const std::chrono::seconds timeout(task.timeout && *task.timeout >= 0 ? *task.timeout : default_script_timeout_seconds);
    plan->process.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);

    const auto working_directory = util::to_valid_utf8(plan->working_directory.string());
    const auto command = describe_script_command(*plan, options_.python_executable);
    const auto metadata = build_script_metadata(plan->script_path_text, working_directory, command);
    logging::info(log_target, "[TaskExecutor] Script path: {}", plan->script_path_text);
    logging::info(log_target, "[TaskExecutor] Using script working directory: {}", working_directory);
    logging::info(log_target, "[TaskExecutor] Using Hesprin PYTHONPATH root: {}", plan->hesprin_root.string());
    logging::info(log_target, "[TaskExecutor] Executing command: {}", command);
    write_task_log(workspace, false, task_source, "Prepared script task command",
                   fmt::format("{} script_path={} working_directory={} timeout_secs={}", d1, plan->script_path_text,
                               working_directory, some_or_none(task.timeout)));

    auto process = std::make_shared<ChildProcessOptions>(plan->process);
    auto user_token = cancel;
    auto ran_call = runtime::global().spawn_blocking(
        "script task run", [process, user_token](const runtime::CancellationToken& job) -> util::Result<ChildOutcome> {
            runtime::CancellationToken merged;
            auto from_job = job.on_cancel([merged] { merged.cancel(); });
            runtime::CancellationRegistration from_user;
            if (user_token)
                from_user = user_token->on_cancel([merged] { merged.cancel(); });
            return run_child_process(*process, &merged);
        });
    auto ran = co_await std::move(ran_call);
    if (!ran) {
        logging::error(log_target, "[TaskExecutor] Failed to spawn script process: {}", ran.error());
        write_task_log(workspace, true, task_source, "Failed to spawn script task process",
                       fmt::format("{} error={}", d1, ran.error()));
        co_return util::fail(fmt::format("Failed to spawn script process: {}", ran.error()));
    }

    task_database::ExecutionResult row;
    row.id = execution_id;
    row.task_id = task.id;
    row.run_no = run_no;
    row.start_time = start_time;
    row.metadata = metadata;
    switch (ran->end) {
    case ChildEnd::Exited:
        row.exit_code = ran->exit_code;
        row.stdout_text = decode(ran->stdout_bytes, ran->stdout_dropped);
        row.stderr_text = decode(ran->stderr_bytes, ran->stderr_dropped);
        break;
    case ChildEnd::Signaled:
        row.exit_code = -1;
        row.stdout_text = decode(ran->stdout_bytes, ran->stdout_dropped);
        row.stderr_text = decode(ran->stderr_bytes, ran->stderr_dropped);
        break;
    case ChildEnd::TimedOut:
        logging::error(log_target, "[TaskExecutor] Task execution timeout");
        write_task_log(workspace, true, task_source, "Script task execution timed out",
                       fmt::format("{} timeout_secs=Some({})", d1, timeout.count()));
        row.exit_code = 1;
        row.stderr_text = fmt::format("Task execution timeout ({}s)", timeout.count());
        break;
    case ChildEnd::Cancelled:
        if (user_token && user_token->is_cancelled()) {
            logging::warn(log_target, "[TaskExecutor] Script task execution cancelled by user, killing process");
            write_task_log(workspace, true, task_source, "Script task execution cancelled by user", d1);
            row.stderr_text = session_constraints::process_msg("用户手动终止了任务执行",
                                                               "The user manually terminated the task execution");
        } else {
            row.stderr_text = session_constraints::process_msg("任务执行被中断（应用正在关闭）",
                                                               "The task execution was interrupted (the application is shutting down)");
        }
        row.exit_code = 1;
        break;
    }
    const bool success = ran->end == ChildEnd::Exited && ran->exit_code == 0;
    row.status = success ? "success" : "failure";
    if (!success && !row.stderr_text.empty())
        row.error_message = row.stderr_text;
    const double duration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count();
    row.duration = duration;
    row.end_time = task_database::now_rfc3339();

    logging::info(log_target, "[TaskExecutor] Execution completed: status={}, exit_code={}, duration={:.2f}s", row.status,
                  *row.exit_code, duration);
    logging::info(log_target, "[TaskExecutor] stdout: {} bytes, stderr: {} bytes", row.stdout_text.size(),
                  row.stderr_text.size());
    write_task_log(workspace, !success, task_source,
                   success ? "Completed script task execution" : "Script task execution finished with failure",
                   fmt::format("{} status={} exit_code={} duration_secs={:.3f}", d1, row.status, *row.exit_code, duration));
    co_return row;
}

}  // namespace rudevezivi::unified_timer
