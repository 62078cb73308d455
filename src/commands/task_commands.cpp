#include "commands/task_commands.hpp"

#include "agent_tools/create_task_tool.hpp"

#include "runtime/runtime.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "task_ai_executor/task_ai_executor.hpp"
#include "task_database/cron_expression.hpp"
#include "task_database/task_database.hpp"
#include "task_database/time_text.hpp"
#include "unified_timer/executors/task_ai_session_executor.hpp"
#include "unified_timer/task_timers.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

namespace rudevezivi::commands {
namespace {

namespace asio = boost::asio;
namespace logging = services::logging;
namespace ut = unified_timer;
using session_constraints::process_msg;
using task_database::Task;
using task_database::TaskDatabase;

constexpr std::string_view log_target = "rudevezivi::task_commands";
constexpr std::string_view lifecycle = "task.lifecycle";
constexpr std::string_view execute_source = "task.execute";

std::mutex g_host_mutex;
TaskCommandHost g_host;

TaskCommandHost host() {
    TaskCommandHost current;
    {
        std::lock_guard lock(g_host_mutex);
        current = g_host;
    }
    if (!current.running_tokens && current.running_tokens_source)
        current.running_tokens = current.running_tokens_source();
    return current;
}

std::string no_workspace() {
    return process_msg("数据库未初始化，请先选择工作区", "The database is not initialized; choose a workspace first");
}

std::string not_connected() {
    return process_msg("任务功能暂不可用：工作区运行时尚未接入",
                       "Tasks are not available yet: the workspace runtime is not connected");
}

void publish(const ut::EventSink& sink, std::string name, Json payload) {
    if (!sink)
        return;
    try {
        sink(std::move(name), std::move(payload));
    } catch (const std::exception& error) {
        logging::warn(log_target, "[task_commands] publishing an event failed: {}", error.what());
    }
}

void publish_task(const ut::EventSink& sink, std::string name, const std::string& task_id) {
    publish(sink, std::move(name), Json{{"taskId", task_id}});
}

void publish_executed(const ut::EventSink& sink, const std::string& task_id, const std::string& status) {
    publish(sink, "task-executed",
            Json{{"taskId", task_id}, {"status", status}, {"finishedAt", util::format_rfc3339_utc(util::Clock::now())}});
}

void task_log(const TaskWorkspace& workspace, std::string_view message, std::string_view detail, bool error = false,
              std::string_view source = lifecycle) {
    ut::write_task_log(workspace.path, error, source, message, detail);
}

// The open workspace with its slot held, or the text to answer.
struct Opened {
    TaskWorkspaceLease lease;
    TaskCommandHost host;
    TaskWorkspace& workspace() { return *lease.workspace; }
};

asio::awaitable<util::Result<Opened>> open_workspace() {
    auto h = host();
    if (!h.open_workspace)
        co_return util::fail(not_connected());
    auto lease_call = h.open_workspace();
    auto lease = co_await std::move(lease_call);
    if (!lease.workspace || !lease.workspace->database)
        co_return util::fail(no_workspace());
    co_return Opened{std::move(lease), std::move(h)};
}

template <class F>
auto db_call(const TaskWorkspace& workspace, std::string name, F fn) {
    return workspace.database->run(std::move(name), std::move(fn));
}

// Opens the workspace, runs one database read and answers its result as JSON.
template <class F>
asio::awaitable<util::Result<Json>> read_as_json(std::string name, F read) {
    auto opened_call = open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto read_call = db_call(opened->workspace(), std::move(name), std::move(read));
    auto result = co_await std::move(read_call);
    if (!result)
        co_return util::fail(result.error());
    co_return Json(*result);
}

// ---- create / update -------------------------------------------------------------------------

util::Result<task_database::TaskConfigInput> read_config(const CommandArgs& args) {
    auto config = RDZ_TRY(args.required<Json>("config"));
    auto input = task_database::read_task_config_input(config);
    if (!input)
        return util::fail(args.invalid("config", input.error()));
    return std::move(*input);
}

// The checks made before anything is touched: a blank AI prompt or script path, a cron
// expression that does not parse and a non-positive interval.
util::Result<void> check_config(const task_database::TaskConfigInput& config) {
    const auto mode = config.execution_mode.value_or("script");
    if (mode == "ai_session" && util::trim(config.description).empty())
        return util::fail(process_msg("任务描述不能为空", "Task description must not be empty"));
    if (mode == "script" && util::trim(config.script_path).empty())
        return util::fail(process_msg("Python 脚本路径不能为空", "Python script path must not be empty"));
    for (const auto& expression : config.schedules) {
        const auto fields = task_database::CronExpression::count_fields(expression);
        if (fields != 6 && fields != 7)
            continue;  // the database layer names the expected field count
        if (auto parsed = task_database::CronExpression::parse(expression); !parsed)
            return util::fail(process_msg(fmt::format("无效的 cron 表达式 \"{}\"：{}", expression, parsed.error()),
                                          fmt::format("Invalid cron expression \"{}\": {}", expression, parsed.error())));
    }
    if (config.type == "scheduled" && config.schedule_mode && *config.schedule_mode == "interval" &&
        config.interval_seconds && *config.interval_seconds <= 0)
        return util::fail(process_msg("无效的调度：interval 模式要求 interval_seconds > 0",
                                      "Invalid schedule: interval mode requires interval_seconds > 0"));
    return {};
}

// Registers the timers of one task; the first failing registration is the answer.
util::Result<void> register_task_timers(const TaskWorkspace& workspace, const Task& task, std::string_view command) {
    if (!workspace.timers)
        return {};
    auto timers = ut::build_task_timers(task, ut::StoredNextRun::MoveMissedForward);
    if (!timers) {
        logging::error(log_target, "[{}] Error building timers for task {}: {}", command, task.name, timers.error());
        return {};
    }
    for (auto& timer : *timers) {
        if (command == "create_task")
            logging::info(log_target, "[create_task] Registering timer for new task: {}", task.name);
        RDZ_TRY_VOID(workspace.timers->register_timer(std::move(timer)));
    }
    return {};
}

asio::awaitable<util::Result<Json>> create_task(CommandArgs args) {
    auto config = read_config(args);
    if (!config)
        co_return util::fail(config.error());
    logging::info(log_target,
                  "[create_task] Command called: name={}, type={}, execution_mode={}, script_path={:?}, description_len={}",
                  config->name, config->type, config->execution_mode.value_or("script"), config->script_path,
                  util::trim(config->description).size());
    if (auto checked = check_config(*config); !checked)
        co_return util::fail(checked.error());
    auto opened_result_call = open_workspace();
    auto opened_result = co_await std::move(opened_result_call);
    if (!opened_result)
        co_return util::fail(opened_result.error());
    auto& opened = *opened_result;
    auto& workspace = opened.workspace();
    logging::info(log_target, "[create_task] Creating task in database");
    auto created_call = db_call(workspace, "create task",
                                    [input = *config](TaskDatabase& db) { return db.create_task(input); });
    auto created = co_await std::move(created_call);
    if (!created) {
        logging::error(log_target, "[create_task] Database create_task failed: {}", created.error());
        co_return util::fail(created.error());
    }
    const Task& task = *created;
    logging::info(log_target, "[create_task] Task created with ID: {}", task.id);
    task_log(workspace, "Created task",
             fmt::format("task_id={} name={} execution_mode={} task_type={}", task.id, task.name, task.execution_mode,
                         task.type));
    if (task.enabled && task.type == "scheduled")
        if (auto registered = register_task_timers(workspace, task, "create_task"); !registered)
            co_return util::fail(registered.error());
    logging::info(log_target, "[create_task] Task creation completed successfully");
    publish_task(opened.host.publish, "task-created", task.id);
    co_return Json(task);
}

asio::awaitable<util::Result<Json>> update_task(CommandArgs args) {
    auto task_id = args.required<std::string>("taskId");
    if (!task_id)
        co_return util::fail(task_id.error());
    auto config = read_config(args);
    if (!config)
        co_return util::fail(config.error());
    logging::info(log_target,
                  "[update_task] Command called: task_id={}, name={}, type={}, execution_mode={}, script_path={:?}, "
                  "description_len={}",
                  *task_id, config->name, config->type, config->execution_mode.value_or("script"), config->script_path,
                  util::trim(config->description).size());
    if (auto checked = check_config(*config); !checked)
        co_return util::fail(checked.error());
    auto opened_result_call = open_workspace();
    auto opened_result = co_await std::move(opened_result_call);
    if (!opened_result)
        co_return util::fail(opened_result.error());
    auto& opened = *opened_result;
    auto& workspace = opened.workspace();
    auto updated_call = db_call(workspace, "update task", [id = *task_id, input = *config](TaskDatabase& db) {
        return db.update_task(id, input);
    });
    auto updated = co_await std::move(updated_call);
    if (!updated)
        co_return util::fail(updated.error());
    task_log(workspace, "Updated task", fmt::format("task_id={}", *task_id));
    if (workspace.timers) {
        workspace.timers->clear_task_timers();
        auto tasks_call = db_call(workspace, "list tasks", [](TaskDatabase& db) { return db.get_all_tasks(); });
        auto tasks = co_await std::move(tasks_call);
        if (!tasks)
            co_return util::fail(tasks.error());
        for (const auto& task : *tasks) {
            if (!task.enabled || task.type != "scheduled" || task.status == "paused")
                continue;
            if (auto registered = register_task_timers(workspace, task, "update_task"); !registered)
                co_return util::fail(registered.error());
        }
    }
    publish_task(opened.host.publish, "task-updated", *task_id);
    co_return Json(nullptr);
}

// ---- list / pause / resume / delete ----------------------------------------------------------

asio::awaitable<util::Result<Json>> get_tasks(CommandArgs) {
    logging::info(log_target, "[get_tasks] Command called");
    auto opened_call = open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    logging::info(log_target, "[get_tasks] Database acquired, fetching tasks");
    auto tasks_call = db_call(opened->workspace(), "list tasks", [](TaskDatabase& db) { return db.get_all_tasks(); });
    auto tasks = co_await std::move(tasks_call);
    if (!tasks)
        co_return util::fail(tasks.error());
    logging::info(log_target, "[get_tasks] Fetched {} tasks", tasks->size());
    co_return Json(*tasks);
}

void remove_task_timers(const TaskWorkspace& workspace, const std::string& task_id) {
    if (workspace.timers)
        workspace.timers->remove_task_timers(task_id);
}

asio::awaitable<util::Result<Json>> pause_task(CommandArgs args) {
    auto task_id = args.required<std::string>("taskId");
    if (!task_id)
        co_return util::fail(task_id.error());
    auto opened_call = open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto paused_call = pause_task_with_reason(opened->workspace(), opened->host.publish, *task_id,
                                                  "Paused task (manual)", std::nullopt);
    auto paused = co_await std::move(paused_call);
    if (!paused)
        co_return util::fail(paused.error());
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> resume_task(CommandArgs args) {
    auto task_id_result = args.required<std::string>("taskId");
    if (!task_id_result)
        co_return util::fail(task_id_result.error());
    const auto task_id = *task_id_result;
    auto opened_call = open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto& workspace = opened->workspace();
    auto idle_call = db_call(workspace, "resume task",
                                 [task_id](TaskDatabase& db) { return db.update_task_status(task_id, "idle"); });
    auto idle = co_await std::move(idle_call);
    if (!idle)
        co_return util::fail(idle.error());
    auto cleared_call = db_call(workspace, "clear pause reason", [task_id](TaskDatabase& db) {
        return db.update_task_pause_reason(task_id, std::nullopt);
    });
    auto cleared = co_await std::move(cleared_call);
    if (!cleared)
        logging::warn(log_target, "[resume_task] Failed to clear pause_reason for task {}: {}", task_id, cleared.error());
    else
        logging::info(log_target, "[resume_task] Cleared pause_reason for task {}", task_id);
    task_log(workspace, "Resumed task", fmt::format("task_id={}", task_id));
    auto task_call = db_call(workspace, "read task", [task_id](TaskDatabase& db) { return db.get_task(task_id); });
    auto task = co_await std::move(task_call);
    if (!task)
        co_return util::fail(task.error());
    if (task->enabled && task->type == "scheduled") {
        remove_task_timers(workspace, task_id);
        auto recomputed_call = db_call(workspace, "next run time",
                                           [copy = *task](TaskDatabase& db) { return db.update_next_execution_time(copy); });
        auto recomputed = co_await std::move(recomputed_call);
        if (!recomputed)
            logging::warn(log_target, "[resume_task] Failed to update next_execution_time: {}", recomputed.error());
        auto reread_call = db_call(workspace, "read task", [task_id](TaskDatabase& db) { return db.get_task(task_id); });
        auto reread = co_await std::move(reread_call);
        const Task& current = reread ? *reread : *task;
        if (current.next_execution_time)
            logging::info(log_target, "[resume_task] Updated next_execution_time to: {}", *current.next_execution_time);
        if (auto registered = register_task_timers(workspace, current, "resume_task"); !registered)
            co_return util::fail(registered.error());
    }
    publish_task(opened->host.publish, "task-resumed", task_id);
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> delete_task(CommandArgs args) {
    auto task_id_result = args.required<std::string>("taskId");
    if (!task_id_result)
        co_return util::fail(task_id_result.error());
    const auto task_id = *task_id_result;
    auto opened_call = open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto& workspace = opened->workspace();
    auto running_call = db_call(workspace, "running runs", [task_id](TaskDatabase& db) {
        return db.get_running_execution_ids_for_task(task_id);
    });
    auto running = co_await std::move(running_call);
    if (running && opened->host.running_tokens)
        for (const auto& execution_id : *running)
            if (auto token = opened->host.running_tokens->find(execution_id)) {
                logging::info(log_target, "[delete_task] Cancelling in-flight AI execution {} for deleted task {}",
                              execution_id, task_id);
                token->cancel();
            }
    auto deleted_call = db_call(workspace, "delete task", [task_id](TaskDatabase& db) -> task_database::DbResult<void> {
        if (auto cleared = db.clear_task_execution_history(task_id); !cleared)
            return cleared;
        if (auto removed = db.delete_task(task_id); !removed)
            return std::unexpected(removed.error());
        return {};
    });
    auto deleted = co_await std::move(deleted_call);
    if (!deleted)
        co_return util::fail(deleted.error());
    task_log(workspace, "Deleted task", fmt::format("task_id={}", task_id));
    remove_task_timers(workspace, task_id);
    publish_task(opened->host.publish, "task-deleted", task_id);
    co_return Json(nullptr);
}

// ---- run now ---------------------------------------------------------------------------------

// After a successful manual run of a scheduled task: store its next run time and, for an interval
// task, move its registered timer to match.
asio::awaitable<void> reschedule_after_manual_run(TaskWorkspace workspace, TaskCommandHost h, std::string task_id) {
    auto task_call = db_call(workspace, "read task", [task_id](TaskDatabase& db) { return db.get_task(task_id); });
    auto task = co_await std::move(task_call);
    if (!task) {
        logging::error(log_target, "[execute_task/bg] Failed to reload task {} for next execution update", task_id);
        co_return;
    }
    auto updated_call = db_call(workspace, "next run time",
                                    [copy = *task](TaskDatabase& db) { return db.update_next_execution_time(copy); });
    auto updated = co_await std::move(updated_call);
    if (!updated) {
        logging::error(log_target, "[execute_task/bg] Failed to update next execution time: {}", updated.error());
        co_return;
    }
    auto reread_call = db_call(workspace, "read task", [task_id](TaskDatabase& db) { return db.get_task(task_id); });
    auto reread = co_await std::move(reread_call);
    if (!reread || !h.open_workspace)
        co_return;
    auto lease_call = h.open_workspace();
    auto lease = co_await std::move(lease_call);
    if (!lease.workspace) {
        logging::warn(log_target, "[execute_task/bg] No workspace context, skipping timer sync for task {}", task_id);
        co_return;
    }
    auto timers = lease.workspace->timers;
    lease.hold.reset();
    if (!timers || reread->schedule_mode.value_or("") != "interval")
        co_return;
    auto built = ut::build_task_timers(*reread, ut::StoredNextRun::MoveMissedForward);
    if (!built) {
        logging::error(log_target, "[execute_task/bg] Failed to build timers for task {}: {}", task_id, built.error());
        co_return;
    }
    for (auto& timer : *built)
        timers->refresh_timer_if_registered(std::move(timer));
}

struct ScriptJob {
    TaskWorkspace workspace;
    TaskCommandHost host;
    Task task;
    std::string execution_id;
    std::optional<std::int64_t> run_no;
    std::string start_time;
    runtime::CancellationToken token;
    bool was_paused = false;
};

std::shared_ptr<ut::TaskExecutor> default_runner() {
    static auto runner = std::make_shared<ut::TaskExecutor>();
    return runner;
}

asio::awaitable<void> run_script_job(std::shared_ptr<ScriptJob> job) {
    ut::TokenCleanupGuard cleanup(job->host.running_tokens, job->execution_id);
    auto& workspace = job->workspace;
    const auto task_id = job->task.id;
    auto runner = workspace.script_runner ? workspace.script_runner : default_runner();
    auto result_call = runner->execute_task_with_execution(job->task, workspace.path, job->execution_id, job->run_no,
                                                              job->start_time, job->token);
    auto result = co_await std::move(result_call);
    std::string status = "failure";
    if (result) {
        status = result->status;
        task_log(workspace, "Completed script task execution",
                 fmt::format("task_id={} execution_id={} status={} exit_code={}", task_id, job->execution_id,
                             result->status,
                             result->exit_code ? fmt::format("Some({})", *result->exit_code) : std::string("None")),
                 false, execute_source);
        auto stored_call = db_call(workspace, "finalize run",
                                       [row = *result](TaskDatabase& db) { return db.finalize_running_execution(row); });
        auto stored = co_await std::move(stored_call);
        const bool closed_meanwhile = stored && !*stored;
        if (!stored)
            logging::error(log_target, "[execute_task/bg] Failed to finalize script execution: {}", stored.error());
        if (closed_meanwhile) {
            // Stopped or deleted while it ran: its row (if any) already holds the end.
            logging::info(log_target, "[execute_task/bg] Execution {} was closed meanwhile; its outcome is dropped",
                          job->execution_id);
            status = "failure";
        }
        if (!closed_meanwhile && job->task.type == "scheduled" && result->status == "success" && !job->was_paused) {
            auto rescheduling = reschedule_after_manual_run(workspace, job->host, task_id);
            co_await std::move(rescheduling);
        }
    } else {
        logging::error(log_target, "[execute_task/bg] Script execution failed: {}", result.error());
        task_log(workspace, "Script task execution failed",
                 fmt::format("task_id={} execution_id={} error={}", task_id, job->execution_id, result.error()), true,
                 execute_source);
        auto marking_failed = db_call(workspace, "mark run failed", [=, error = result.error()](TaskDatabase& db) {
            return db.mark_task_and_execution_failed(task_id, job->execution_id, error);
        });
        (void)co_await std::move(marking_failed);
    }
    if (job->was_paused) {
        auto restored_call = db_call(workspace, "restore paused",
                                         [task_id](TaskDatabase& db) { return db.update_task_status(task_id, "paused"); });
        auto restored = co_await std::move(restored_call);
        if (!restored)
            logging::error(log_target, "[execute_task/bg] Failed to restore paused status after script execution: {}",
                           restored.error());
    }
    publish_executed(job->host.publish, task_id, status);
}

struct AiJob {
    TaskWorkspace workspace;
    TaskCommandHost host;
    task_ai_executor::PreparedTaskAiExecution prepared;
    bool was_paused = false;
};

task_ai_executor::TaskAiEnv ai_env(const TaskWorkspace& workspace, const TaskCommandHost& h) {
    return task_ai_executor::TaskAiEnv{workspace.path, workspace.database, workspace.timers, h.publish,
                                       h.running_tokens};
}

asio::awaitable<void> restore_paused(const TaskWorkspace& workspace, const std::string& task_id,
                                     std::string_view failure_log) {
    auto restored_call = db_call(workspace, "restore paused",
                                 [task_id](TaskDatabase& db) { return db.update_task_status(task_id, "paused"); });
    auto restored = co_await std::move(restored_call);
    if (!restored)
        logging::error(log_target, "{}{}", failure_log, restored.error());
}

asio::awaitable<void> run_ai_job(std::shared_ptr<AiJob> job) {
    auto& workspace = job->workspace;
    const auto task_id = job->prepared.task.id;
    const auto task_type = job->prepared.task.type;
    const auto execution_id = job->prepared.execution_id;
    auto running = task_ai_executor::run_prepared_task_ai_execution(job->prepared, ai_env(workspace, job->host));
    auto result = co_await std::move(running);
    if (result) {
        task_log(workspace, "Completed AI task execution",
                 fmt::format("task_id={} execution_id={} status={}", task_id, execution_id, result->status), false,
                 execute_source);
        if (task_type == "scheduled" && result->status == "success" && !job->was_paused) {
            auto rescheduling = reschedule_after_manual_run(workspace, job->host, task_id);
            co_await std::move(rescheduling);
        }
        if (job->was_paused) {
            auto restoring = restore_paused(workspace, task_id, "[execute_task/bg] Failed to restore paused status: ");
            co_await std::move(restoring);
        }
        publish_executed(job->host.publish, task_id, result->status);
        co_return;
    }
    logging::error(log_target, "[execute_task/bg] AI execution failed: {}", result.error());
    task_log(workspace, "AI task execution failed", fmt::format("task_id={} error={}", task_id, result.error()), true,
             execute_source);
    auto marking = db_call(workspace, "mark run failed", [task_id, error = result.error()](TaskDatabase& db) {
        return db.mark_latest_running_execution_failed_for_task(task_id, error);
    });
    (void)co_await std::move(marking);
    if (job->was_paused) {
        auto restoring =
            restore_paused(workspace, task_id, "[execute_task/bg] Failed to restore paused status after AI failure: ");
        co_await std::move(restoring);
    }
    publish_executed(job->host.publish, task_id, "failure");
}

// The AI branch of "execute_task" once the task is claimed: prepare, start the run, answer the stub.
asio::awaitable<util::Result<Json>> start_ai_run(TaskWorkspace workspace, TaskCommandHost h, Task task,
                                                 bool was_paused) {
    const auto task_id = task.id;
    if (!h.running_tokens)
        h.running_tokens = std::make_shared<ut::RunningTokens>();
    auto preparing = task_ai_executor::prepare_task_ai_execution(std::nullopt, task, ai_env(workspace, h));
    auto prepared = co_await std::move(preparing);
    if (!prepared && prepared.error() == task_ai_executor::kAccountsUnavailable) {
        task_log(workspace, "Skipped AI task execution: all target accounts are no longer managed",
                 fmt::format("task_id={}", task_id), false, execute_source);
        co_return util::fail(process_msg(
            "目标账号已全部移出管理，任务已自动暂停。重新纳入任意一个目标账号后，再手动恢复任务。",
            "All target accounts are no longer managed, so the task was paused automatically. Add one back to "
            "management, then resume the task manually."));
    }
    if (!prepared) {
        task_log(workspace, "Failed to prepare AI task execution",
                 fmt::format("task_id={} error={}", task_id, prepared.error()), true, execute_source);
        auto restoring = db_call(workspace, "restore status", [task_id, was_paused](TaskDatabase& db) {
            return db.update_task_status(task_id, was_paused ? "paused" : "idle");
        });
        auto restored = co_await std::move(restoring);
        co_return util::fail(restored ? prepared.error() : restored.error());
    }
    auto stub = prepared->execution;
    auto job = std::make_shared<AiJob>(AiJob{workspace, h, std::move(*prepared), was_paused});
    auto spawned = runtime::global().spawn(fmt::format("execute_task {}", stub.id), [job]() -> asio::awaitable<void> {
        auto running = run_ai_job(job);
        co_await std::move(running);
    });
    if (!spawned) {
        auto marking_failed = db_call(workspace, "mark run failed", [=, error = spawned.error()](TaskDatabase& db) {
            return db.mark_task_and_execution_failed(task_id, stub.id, error);
        });
        (void)co_await std::move(marking_failed);
        co_return util::fail(spawned.error());
    }
    logging::info(log_target, "[execute_task] Returning running execution stub to frontend");
    co_return Json(stub);
}

asio::awaitable<util::Result<Json>> execute_task(CommandArgs args) {
    auto task_id_result = args.required<std::string>("taskId");
    if (!task_id_result)
        co_return util::fail(task_id_result.error());
    const auto task_id = *task_id_result;
    logging::info(log_target, "🚀 execute_task called with task_id: {}", task_id);
    auto opened_call = open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto& workspace = opened->workspace();
    auto task_call = db_call(workspace, "read task", [task_id](TaskDatabase& db) { return db.get_task(task_id); });
    auto task = co_await std::move(task_call);
    if (!task)
        co_return util::fail(task.error());
    if (task->tags && task->tags->find("animation_story") != std::string::npos)
        co_return util::fail(process_msg(
            "动画故事任务请在「多媒体工具 → 动画故事」中打开，不要从任务列表或定时器执行",
            "Open this animation story from Media Tools → Animation Story instead of running it from the task list or "
            "scheduler"));
    task_log(workspace, "Starting task execution",
             fmt::format("task_id={} name={} execution_mode={} task_type={}", task->id, task->name, task->execution_mode,
                         task->type),
             false, execute_source);
    const bool was_paused = task->status == "paused";
    auto claimed_call = db_call(workspace, "claim task", [task_id](TaskDatabase& db) { return db.try_mark_running(task_id); });
    auto claimed = co_await std::move(claimed_call);
    if (!claimed)
        co_return util::fail(claimed.error());
    if (!*claimed) {
        task_log(workspace, "Rejected duplicate task execution", fmt::format("task_id={} status=running (cas-lost)", task_id),
                 true, execute_source);
        co_return util::fail(std::string("Task is already running"));
    }
    const auto restore_status = [&, was_paused]() {
        return db_call(workspace, "restore status", [task_id, was_paused](TaskDatabase& db) {
            return db.update_task_status(task_id, was_paused ? "paused" : "idle");
        });
    };

    if (task->execution_mode == "ai_session") {
        auto started = start_ai_run(workspace, opened->host, *task, was_paused);
        co_return co_await std::move(started);
    }

    const auto start_time = task_database::now_rfc3339();
    const auto execution_id = util::uuid_v4();
    auto run_no_call = db_call(workspace, "next run number",
                                   [task_id](TaskDatabase& db) { return db.get_next_run_no(task_id); });
    auto run_no = co_await std::move(run_no_call);
    util::Result<void> stub = util::fail(run_no ? std::string() : run_no.error());
    if (run_no) {
        auto inserting = db_call(workspace, "create run row", [=, n = *run_no](TaskDatabase& db) {
            return db.create_execution_stub(execution_id, task_id, n, start_time);
        });
        stub = co_await std::move(inserting);
    }
    if (!stub) {
        auto restored_call = restore_status();
        auto restored = co_await std::move(restored_call);
        co_return util::fail(restored ? stub.error() : restored.error());
    }

    task_database::ExecutionResult row;
    row.id = execution_id;
    row.task_id = task_id;
    row.run_no = *run_no;
    row.start_time = start_time;
    row.status = "running";
    task_log(workspace, "Created script execution stub",
             fmt::format("task_id={} execution_id={} run_no={}", task_id, execution_id, *run_no), false, execute_source);

    auto job = std::make_shared<ScriptJob>(ScriptJob{workspace, opened->host, *task, execution_id, *run_no, start_time,
                                                     runtime::CancellationToken(), was_paused});
    if (!job->host.running_tokens)
        job->host.running_tokens = std::make_shared<ut::RunningTokens>();
    job->host.running_tokens->insert(execution_id, job->token);
    auto spawned = runtime::global().spawn(fmt::format("execute_task {}", execution_id),
                                           [job]() -> asio::awaitable<void> {
                                               auto running = run_script_job(job);
                                               co_await std::move(running);
                                           });
    if (!spawned) {
        job->host.running_tokens->remove(execution_id);
        auto marking_failed = db_call(workspace, "mark run failed", [=, error = spawned.error()](TaskDatabase& db) {
            return db.mark_task_and_execution_failed(task_id, execution_id, error);
        });
        (void)co_await std::move(marking_failed);
        co_return util::fail(spawned.error());
    }
    logging::info(log_target, "[execute_task] Returning running execution stub to frontend");
    co_return Json(row);
}

// ---- cancel ----------------------------------------------------------------------------------

asio::awaitable<util::Result<Json>> cancel_task_ai_execution(CommandArgs args) {
    auto execution_id_result = args.required<std::string>("executionId");
    if (!execution_id_result)
        co_return util::fail(execution_id_result.error());
    const auto execution_id = *execution_id_result;
    logging::info(log_target, "[cancel_task_ai_execution] Request to cancel AI task execution: {}", execution_id);
    auto h = host();
    if (h.running_tokens)
        if (auto token = h.running_tokens->find(execution_id)) {
            logging::info(log_target, "[cancel_task_ai_execution] Found running task execution token, triggering cancel");
            token->cancel();
            co_return Json(nullptr);
        }
    logging::warn(log_target,
                  "[cancel_task_ai_execution] Task execution {} not found in running tokens map (already finished or "
                  "invalid ID).",
                  execution_id);
    auto opened_call = open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return Json(nullptr);
    auto& workspace = opened->workspace();
    auto row_call = db_call(workspace, "read run",
                                [execution_id](TaskDatabase& db) { return db.get_execution_by_id(execution_id); });
    auto row = co_await std::move(row_call);
    if (!row || row->status != "running")
        co_return Json(nullptr);
    logging::info(log_target, "[cancel_task_ai_execution] Execution is marked as 'running' in DB, marking failed");
    const auto message = process_msg("用户终止了任务执行 (清理残留的执行状态)",
                                     "The user stopped the task (cleaning up the leftover execution state)");
    auto marking_failed = db_call(workspace, "mark run failed", [=, task_id = row->task_id](TaskDatabase& db) {
        return db.mark_task_and_execution_failed(task_id, execution_id, message);
    });
    (void)co_await std::move(marking_failed);
    publish_executed(opened->host.publish, row->task_id, "failure");
    co_return Json(nullptr);
}

// ---- detail and history ----------------------------------------------------------------------

Json metadata_text(const std::optional<std::string>& metadata, const char* key) {
    if (!metadata || util::json_depth_overflow(*metadata))
        return nullptr;
    auto parsed = Json::parse(*metadata, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return nullptr;
    auto it = parsed.find(key);
    if (it == parsed.end() || !it->is_string())
        return nullptr;
    return *it;
}

template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json flatten_execution(const task_database::ExecutionResult& run) {
    const bool has_output = run.final_output && !run.final_output->empty();
    const bool has_error = run.error_message && !run.error_message->empty();
    return Json{{"id", run.id},
                {"taskId", run.task_id},
                {"startTime", run.start_time},
                {"endTime", or_null(run.end_time)},
                {"duration", or_null(run.duration)},
                {"status", run.status},
                {"exitCode", or_null(run.exit_code)},
                {"output", has_output ? *run.final_output : run.stdout_text},
                {"error", has_error ? *run.error_message : run.stderr_text},
                {"taskSessionId", or_null(run.task_session_id)},
                {"sessionCode", or_null(run.session_code)},
                {"stdout", run.stdout_text},
                {"stderr", run.stderr_text},
                {"finalOutput", or_null(run.final_output)},
                {"errorMessage", or_null(run.error_message)},
                {"metadata", or_null(run.metadata)},
                {"command", metadata_text(run.metadata, "command")},
                {"workingDirectory", metadata_text(run.metadata, "workingDirectory")},
                {"scriptPath", metadata_text(run.metadata, "scriptPath")}};
}

asio::awaitable<util::Result<Json>> get_task_detail(CommandArgs args) {
    auto task_id_result = args.required<std::string>("taskId");
    if (!task_id_result)
        co_return util::fail(task_id_result.error());
    const auto task_id = *task_id_result;
    auto opened_call = open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto& workspace = opened->workspace();
    auto task_call = db_call(workspace, "read task", [task_id](TaskDatabase& db) { return db.get_task(task_id); });
    auto task = co_await std::move(task_call);
    if (!task)
        co_return util::fail(task.error());
    auto history_call = db_call(workspace, "read runs",
                                    [task_id](TaskDatabase& db) { return db.get_execution_history(task_id, 50); });
    auto history = co_await std::move(history_call);
    if (!history)
        co_return util::fail(history.error());
    auto average_call = db_call(workspace, "average duration",
                                    [task_id](TaskDatabase& db) { return db.compute_average_duration(task_id); });
    auto average = co_await std::move(average_call);
    if (!average)
        co_return util::fail(average.error());
    const double success_rate =
        task->total_executions > 0
            ? std::round(static_cast<double>(task->success_count) / static_cast<double>(task->total_executions) * 100.0)
            : 0.0;
    Json task_json = *task;
    task_json["lastExecution"] = history->empty() ? Json(nullptr) : flatten_execution(history->front());
    co_return Json{{"task", std::move(task_json)},
                   {"statistics",
                    Json{{"totalExecutions", task->total_executions},
                         {"successCount", task->success_count},
                         {"failureCount", task->failure_count},
                         {"successRate", success_rate},
                         {"averageDuration", std::round(*average * 10.0) / 10.0}}},
                   {"history", Json(*history)}};
}

asio::awaitable<util::Result<Json>> get_execution_history(CommandArgs args) {
    auto task_id = args.required<std::string>("taskId");
    if (!task_id)
        co_return util::fail(task_id.error());
    auto limit = args.optional<std::int64_t>("limit");
    if (!limit)
        co_return util::fail(limit.error());
    auto read = [id = *task_id, n = limit->value_or(50)](TaskDatabase& db) { return db.get_execution_history(id, n); };
    auto reply = read_as_json("read runs", std::move(read));
    co_return co_await std::move(reply);
}

asio::awaitable<util::Result<Json>> get_execution_detail(CommandArgs args) {
    auto execution_id = args.required<std::string>("executionId");
    if (!execution_id)
        co_return util::fail(execution_id.error());
    auto read = [id = *execution_id](TaskDatabase& db) { return db.get_execution_detail(id); };
    auto reply = read_as_json("read run detail", std::move(read));
    co_return co_await std::move(reply);
}

asio::awaitable<util::Result<Json>> get_task_ai_session(CommandArgs args) {
    auto session_id = args.required<std::string>("sessionId");
    if (!session_id)
        co_return util::fail(session_id.error());
    auto read = [id = *session_id](TaskDatabase& db) { return db.load_task_ai_session(id); };
    auto reply = read_as_json("read transcript", std::move(read));
    co_return co_await std::move(reply);
}

asio::awaitable<util::Result<Json>> delete_task_execution(CommandArgs args) {
    auto execution_id_result = args.required<std::string>("executionId");
    if (!execution_id_result)
        co_return util::fail(execution_id_result.error());
    const auto execution_id = *execution_id_result;
    auto opened_call = open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto& workspace = opened->workspace();
    auto row_call = db_call(workspace, "read run",
                                [execution_id](TaskDatabase& db) { return db.get_execution_by_id(execution_id); });
    auto row = co_await std::move(row_call);
    if (!row)
        co_return util::fail(row.error());
    if (row->status == "running" || row->status == "pending")
        co_return util::fail(process_msg("执行进行中，请等待结束后再删除",
                                         "The execution is still running; delete it after it finishes"));
    auto task_id_call = db_call(workspace, "delete run",
                                    [execution_id](TaskDatabase& db) { return db.delete_execution(execution_id); });
    auto task_id = co_await std::move(task_id_call);
    if (!task_id)
        co_return util::fail(task_id.error());
    if (*task_id) {
        task_log(workspace, "Deleted task execution", fmt::format("task_id={} execution_id={}", **task_id, execution_id));
        publish_task(opened->host.publish, "task-updated", **task_id);
    }
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> clear_task_execution_history(CommandArgs args) {
    auto task_id_result = args.required<std::string>("taskId");
    if (!task_id_result)
        co_return util::fail(task_id_result.error());
    const auto task_id = *task_id_result;
    auto opened_call = open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto& workspace = opened->workspace();
    auto cleared_call = db_call(workspace, "clear runs",
                                    [task_id](TaskDatabase& db) { return db.clear_task_execution_history(task_id); });
    auto cleared = co_await std::move(cleared_call);
    if (!cleared)
        co_return util::fail(cleared.error());
    task_log(workspace, "Cleared task execution history", fmt::format("task_id={}", task_id));
    publish_task(opened->host.publish, "task-updated", task_id);
    co_return Json(nullptr);
}

// ---- scheduler status ------------------------------------------------------------------------

asio::awaitable<util::Result<Json>> get_timer_system_status(CommandArgs) {
    auto opened_call = open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto timers = opened->workspace().timers;
    opened->lease.hold.reset();  // the status is read without the workspace slot
    if (!timers)
        co_return util::fail(process_msg("定时器系统暂不可用：当前工作区未启动调度器",
                                         "The timer system is not available yet: this workspace runs no scheduler"));
    co_return ut::to_json(timers->get_status());
}

}  // namespace

namespace {

// A task the agent stored itself: the windows hear of it, and a scheduled task gets its timers
// when it was stored in the workspace that is open (a detached job; failures reach the log only).
void announce_agent_task(const Task& task, const std::filesystem::path& stored_in) {
    publish_task(host().publish, "task-created", task.id);
    if (task.type != "scheduled" || !task.enabled)
        return;
    auto job = [task, stored_in]() -> asio::awaitable<void> {
        auto opened_call = open_workspace();
        auto opened = co_await std::move(opened_call);
        std::error_code same_error;
        if (!opened || !std::filesystem::equivalent(opened->workspace().path, stored_in, same_error)) {
            logging::warn(log_target,
                          "[CreateTask] WorkspaceContext not initialized; timer for task {} will register on next app "
                          "startup",
                          task.id);
            co_return;
        }
        auto& workspace = opened->workspace();
        if (!workspace.timers)
            co_return;
        auto timers = ut::build_task_timers(task, ut::StoredNextRun::MoveMissedForward);
        if (!timers) {
            logging::error(log_target, "[CreateTask] Error building timers for task {}: {}", task.name, timers.error());
            co_return;
        }
        for (auto& timer : *timers) {
            logging::info(log_target, "[CreateTask] Registering timer for new task: {} ({})", task.name, task.id);
            if (auto registered = workspace.timers->register_timer(std::move(timer)); !registered)
                logging::error(log_target, "[CreateTask] Failed to register timer for task {}: {}", task.id,
                               registered.error());
        }
    };
    if (auto spawned = runtime::global().spawn("agent task timers", std::move(job)); !spawned)
        logging::error(log_target, "[CreateTask] Failed to start the timer registration: {}", spawned.error());
}

}  // namespace

TaskCommandHost task_command_host() {
    return host();
}

void set_task_command_host(TaskCommandHost new_host) {
    agent_tools::set_task_created_handler(announce_agent_task);
    std::lock_guard lock(g_host_mutex);
    g_host = std::move(new_host);
}

asio::awaitable<util::Result<void>> pause_task_with_reason(const TaskWorkspace& workspace, const ut::EventSink& sink,
                                                           std::string task_id, std::string log_message,
                                                           std::optional<std::string> reason) {
    auto paused_call = db_call(workspace, "pause task",
                                   [task_id](TaskDatabase& db) { return db.update_task_status(task_id, "paused"); });
    auto paused = co_await std::move(paused_call);
    if (!paused)
        co_return util::fail(paused.error());
    auto stored_call = db_call(workspace, "store pause reason", [task_id, reason](TaskDatabase& db) {
        return db.update_task_pause_reason(task_id, reason);
    });
    auto stored = co_await std::move(stored_call);
    if (!stored)
        logging::warn(log_target, "[pause_task_with_reason] Failed to set pause_reason for task {}: {}", task_id,
                      stored.error());
    task_log(workspace, log_message,
             fmt::format("task_id={} pause_reason={}", task_id,
                         reason ? fmt::format("Some(\"{}\")", *reason) : std::string("None")));
    remove_task_timers(workspace, task_id);
    publish_task(sink, "task-paused", task_id);
    co_return util::Result<void>{};
}

asio::awaitable<util::Result<task_database::ExecutionResult>> run_timer_ai_task(ut::TaskAiRunRequest request) {
    auto tokens = host().running_tokens;
    task_ai_executor::TaskAiEnv env{request.workspace, request.database, request.timers,
                                    request.events.value_or(ut::EventSink{}), tokens};
    auto running = task_ai_executor::execute_task_ai_session(std::move(request.task), std::move(env));
    auto result = co_await std::move(running);
    co_return result;
}

void register_task_commands(CommandRegistry& registry) {
    // Timer firings of AI tasks run through the task AI executor, like "execute_task".
    ut::set_task_ai_session_runner(run_timer_ai_task);
    registry.add_async("get_timer_system_status", get_timer_system_status);
    registry.add_async("create_task", create_task);
    registry.add_async("update_task", update_task);
    registry.add_async("get_tasks", get_tasks);
    registry.add_async("pause_task", pause_task);
    registry.add_async("resume_task", resume_task);
    registry.add_async("delete_task", delete_task);
    registry.add_async("execute_task", execute_task);
    registry.add_async("cancel_task_execution", cancel_task_ai_execution);
    registry.add_async("cancel_task_ai_execution", cancel_task_ai_execution);
    registry.add_async("get_task_detail", get_task_detail);
    registry.add_async("get_execution_history", get_execution_history);
    registry.add_async("get_execution_detail", get_execution_detail);
    registry.add_async("get_task_ai_session", get_task_ai_session);
    registry.add_async("delete_task_execution", delete_task_execution);
    registry.add_async("clear_task_execution_history", clear_task_execution_history);
}

}  // namespace rudevezivi::commands
