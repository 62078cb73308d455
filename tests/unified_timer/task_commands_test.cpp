#include "commands/task_commands.hpp"

#include "services/session_constraints.hpp"
#include "task_database/time_text.hpp"
#include "temp_home.hpp"
#include "test_support.hpp"
#include "unified_timer/executors/task_ai_session_executor.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace rudevezivi::commands {
namespace {

using namespace std::chrono_literals;
using session_constraints::process_msg;
using unified_timer::testing::EventLog;
using unified_timer::testing::run_until_done;
using unified_timer::testing::write_file;
namespace ut = unified_timer;

class TaskCommandsTest : public ::testing::Test {
protected:
    TaskCommandsTest() {
        std::filesystem::create_directories(workspace_ / ".rudevezivi");
        auto db = task_database::TaskDatabase::open(task_database::TaskDatabase::database_path(workspace_));
        if (!db)
            throw std::runtime_error(db.error().message);
        database_ = ut::SharedTaskDatabase::own(std::move(*db));
        register_task_commands(registry_);
        install(true);
    }
    ~TaskCommandsTest() override {
        timers_.stop_blocking();
        set_task_command_host({});
    }

    void install(bool workspace_open) {
        TaskWorkspace workspace{workspace_, database_, timers_, nullptr};
        TaskCommandHost host;
        host.open_workspace = [workspace, workspace_open]() -> boost::asio::awaitable<TaskWorkspaceLease> {
            if (!workspace_open)
                co_return TaskWorkspaceLease{};
            co_return TaskWorkspaceLease{workspace, nullptr};
        };
        host.running_tokens = tokens_;
        host.publish = [events = events_](std::string name, util::Json payload) { events->add(name, payload); };
        set_task_command_host(std::move(host));
    }

    util::Result<Json> call(const std::string& name, Json args = Json::object()) {
        const auto* entry = registry_.find(name);
        if (!entry || !entry->async)
            return util::fail("no command " + name);
        auto stored = std::make_shared<Json>(std::move(args));
        auto outcome = run_until_done([](const CommandEntry* e, std::string n, std::shared_ptr<Json> a)
                                          -> boost::asio::awaitable<util::Result<Json>> {
            auto pending = e->async(CommandArgs(n, a.get()));
            co_return co_await std::move(pending);
        }(entry, name, stored));
        if (!outcome)
            return util::fail(std::string("hung"));
        return std::move(*outcome);
    }

    static Json script_config(std::string script, std::string type = "immediate") {
        return Json{{"name", "job"}, {"description", ""}, {"type", std::move(type)}, {"script_path", std::move(script)}};
    }
    std::string create(Json config) {
        auto created = call("create_task", Json{{"config", std::move(config)}});
        EXPECT_TRUE(created) << created.error();
        return created ? (*created)["id"].get<std::string>() : std::string();
    }
    std::vector<std::string> timer_ids() {
        std::vector<std::string> ids;
        for (const auto& info : timers_.get_status().timers)
            ids.push_back(info.id);
        return ids;
    }
    task_database::Task read(const std::string& id) {
        return run_until_done(database_->run("read", [id](task_database::TaskDatabase& db) { return db.get_task(id); }))
            .value()
            .value();
    }

    test_support::TempHome home_;
    std::filesystem::path workspace_ = home_.make_workspace();
    std::shared_ptr<ut::SharedTaskDatabase> database_;
    std::shared_ptr<ut::RunningTokens> tokens_ = std::make_shared<ut::RunningTokens>();
    std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
    ut::UnifiedTimerManager timers_;
    CommandRegistry registry_;
};

TEST_F(TaskCommandsTest, InputChecksComeBeforeTheWorkspaceCheck) {
    install(false);
    const auto no_workspace = process_msg("数据库未初始化，请先选择工作区", "The database is not initialized; choose a workspace first");
    EXPECT_EQ(call("get_tasks").error(), no_workspace);
    EXPECT_EQ(call("get_timer_system_status").error(), no_workspace);
    auto ai = Json{{"name", "a"}, {"description", "  "}, {"type", "immediate"}, {"execution_mode", "ai_session"},
                   {"script_path", ""}};
    EXPECT_EQ(call("create_task", Json{{"config", ai}}).error(),
              process_msg("任务描述不能为空", "Task description must not be empty"));
    // A camelCase key is unknown, so the task counts as a script task with a blank path.
    auto camel = Json{{"name", "a"}, {"description", "d"}, {"type", "immediate"}, {"executionMode", "ai_session"},
                      {"script_path", " "}};
    EXPECT_EQ(call("create_task", Json{{"config", camel}}).error(),
              process_msg("Python 脚本路径不能为空", "Python script path must not be empty"));
    EXPECT_TRUE(call("create_task", Json::object()).error().starts_with("invalid args `config` for command `create_task`"));
    // Cancelling never fails, even without a workspace.
    EXPECT_EQ(call("cancel_task_execution", Json{{"executionId", "nope"}}).value(), Json(nullptr));
}

TEST_F(TaskCommandsTest, BadSchedulesAreRefusedAndNothingIsStored) {
    struct Case {
        const char* name;
        Json config;
        std::string error;
    };
    auto scheduled = [](Json extra) {
        auto config = script_config("a.py", "scheduled");
        config.update(extra);
        return config;
    };
    const Case cases[] = {
        {"CronValueOutOfRange", scheduled({{"schedule_mode", "crontab"}, {"schedules", {"0 75 * * * *"}}}),
         process_msg("无效的 cron 表达式 \"0 75 * * * *\"：Minutes must be less than 60. ('75' specified.)",
                     "Invalid cron expression \"0 75 * * * *\": Minutes must be less than 60. ('75' specified.)")},
        {"CronBadMonthName", scheduled({{"schedule_mode", "crontab"}, {"schedules", {"0 0 0 * Foo *"}}}),
         process_msg("无效的 cron 表达式 \"0 0 0 * Foo *\"：'Foo' is not a valid month name.",
                     "Invalid cron expression \"0 0 0 * Foo *\": 'Foo' is not a valid month name.")},
        {"FiveFields", scheduled({{"schedule_mode", "crontab"}, {"schedules", {"30 9 * * *"}}}),
         "Invalid cron expression \"30 9 * * *\": expected 6 or 7 space-separated fields (second minute hour "
         "day-of-month month day-of-week [year])"},
        {"ZeroInterval", scheduled({{"schedule_mode", "interval"}, {"interval_seconds", 0}}),
         process_msg("无效的调度：interval 模式要求 interval_seconds > 0",
                     "Invalid schedule: interval mode requires interval_seconds > 0")},
        {"EmptyCrontab", scheduled({{"schedule_mode", "crontab"}}),
         "Invalid schedule: crontab mode requires at least one cron expression in schedules"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto created = call("create_task", Json{{"config", c.config}});
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), c.error);
    }
    EXPECT_EQ(call("get_tasks").value(), Json::array());
    EXPECT_TRUE(timer_ids().empty());
}

TEST_F(TaskCommandsTest, TimersFollowCreatePauseResumeUpdateAndDelete) {
    auto cron = script_config("a.py", "scheduled");
    cron["schedule_mode"] = "crontab";
    cron["schedules"] = {"0 0 12 * * ?", "0 30 9 * * Mon-Fri", "@daily"};
    cron["schedules"][2] = "0 0 0 * * *";
    const auto cron_id = create(cron);
    auto interval = script_config("b.py", "scheduled");
    interval["schedule_mode"] = "interval";
    interval["interval_seconds"] = 600;
    const auto interval_id = create(interval);
    const auto immediate_id = create(script_config("c.py"));
    auto ids = timer_ids();
    std::vector<std::string> want = {"task-" + cron_id + "-0", "task-" + cron_id + "-1", "task-" + cron_id + "-2",
                                     "task-" + interval_id};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
    EXPECT_TRUE(events_->wait_for("task-created " + immediate_id));

    ASSERT_TRUE(call("pause_task", Json{{"taskId", cron_id}}));
    EXPECT_EQ(timer_ids(), std::vector<std::string>{"task-" + interval_id});
    EXPECT_EQ(read(cron_id).status, "paused");
    // Rebuilding every task's timers leaves the paused one out.
    ASSERT_TRUE(call("update_task", Json{{"taskId", interval_id}, {"config", interval}}));
    EXPECT_EQ(timer_ids(), std::vector<std::string>{"task-" + interval_id});
    ASSERT_TRUE(call("resume_task", Json{{"taskId", cron_id}}));
    EXPECT_EQ(timer_ids(), want);
    EXPECT_EQ(read(cron_id).status, "idle");
    EXPECT_EQ(call("resume_task", Json{{"taskId", "missing"}}).error(), "Query returned no rows");

    ASSERT_TRUE(call("delete_task", Json{{"taskId", cron_id}}));
    EXPECT_EQ(timer_ids(), std::vector<std::string>{"task-" + interval_id});
    EXPECT_EQ(call("get_tasks").value().size(), 2u);
    for (auto line : {"task-paused " + cron_id, "task-updated " + interval_id, "task-resumed " + cron_id,
                      "task-deleted " + cron_id})
        EXPECT_EQ(events_->count(line), 1u) << line;

    timers_.start();
    auto status = call("get_timer_system_status").value();
    EXPECT_EQ(status["is_running"], true);
    EXPECT_EQ(status["timer_count"], 1);
    EXPECT_EQ(status["timers"][0]["id"], "task-" + interval_id);
}

TEST_F(TaskCommandsTest, RunNowRecordsTheRunAndRefusesASecondStart) {
    write_file(workspace_ / "slow.py", "import time, sys\nprint('started', flush=True)\ntime.sleep(float(sys.argv[0] and 30))\n");
    write_file(workspace_ / "ok.py", "print('hi')\n");
    const auto ok_id = create(script_config("ok.py"));
    auto stub = call("execute_task", Json{{"taskId", ok_id}});
    ASSERT_TRUE(stub) << stub.error();
    EXPECT_EQ((*stub)["status"], "running");
    EXPECT_EQ((*stub)["runNo"], 1);
    EXPECT_EQ((*stub)["sessionCode"], nullptr);
    ASSERT_TRUE(events_->wait_for("task-executed " + ok_id + " success"));
    auto history = call("get_execution_history", Json{{"taskId", ok_id}}).value();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["stdout"], "hi\n");
    EXPECT_EQ(read(ok_id).status, "idle");

    const auto slow_id = create(script_config("slow.py"));
    auto running = call("execute_task", Json{{"taskId", slow_id}});
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ(call("execute_task", Json{{"taskId", slow_id}}).error(), "Task is already running");
    const auto execution_id = (*running)["id"].get<std::string>();
    EXPECT_EQ(call("delete_task_execution", Json{{"executionId", execution_id}}).error(),
              process_msg("执行进行中，请等待结束后再删除", "The execution is still running; delete it after it finishes"));
    ASSERT_TRUE(call("cancel_task_execution", Json{{"executionId", execution_id}}));
    ASSERT_TRUE(events_->wait_for("task-executed " + slow_id + " failure"));
    auto row = call("get_execution_detail", Json{{"executionId", execution_id}}).value();
    EXPECT_EQ(row["execution"]["status"], "failure");
    EXPECT_EQ(row["execution"]["errorMessage"],
              process_msg("用户手动终止了任务执行", "The user manually terminated the task execution"));
    EXPECT_EQ(row["session"], nullptr);
    EXPECT_FALSE(tokens_->find(execution_id));
    EXPECT_EQ(read(slow_id).status, "idle");
}

TEST_F(TaskCommandsTest, FailedStartsAreRecordedAsFailures) {
    const auto missing_id = create(script_config("missing.py"));
    ASSERT_TRUE(call("execute_task", Json{{"taskId", missing_id}}));
    ASSERT_TRUE(events_->wait_for("task-executed " + missing_id + " failure"));
    auto history = call("get_execution_history", Json{{"taskId", missing_id}}).value();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["status"], "failure");
    EXPECT_TRUE(history[0]["errorMessage"].get<std::string>().starts_with("Script not found: "));

    auto ai = Json{{"name", "ai"}, {"description", "summarise"}, {"type", "immediate"}, {"execution_mode", "ai_session"},
                   {"script_path", ""}};
    const auto ai_id = create(ai);
    // Without an AI provider the preparation refuses before any run row is written.
    EXPECT_EQ(call("execute_task", Json{{"taskId", ai_id}}).error(),
              process_msg("AI Provider 未配置，请在设置中配置 AI Provider 或登录账号",
                          "AI provider is not configured. Configure an AI provider in Settings or sign in."));
    auto task = read(ai_id);
    EXPECT_EQ(task.status, "idle");
    EXPECT_EQ(task.failure_count, 0);
    EXPECT_EQ(task.success_count, 0);
    EXPECT_EQ(call("get_execution_history", Json{{"taskId", ai_id}}).value(), Json::array());
    EXPECT_EQ(call("execute_task", Json{{"taskId", "nope"}}).error(), "Query returned no rows");
}

TEST_F(TaskCommandsTest, CancelRepairsARunLeftRunning) {
    const auto id = create(script_config("a.py"));
    ASSERT_TRUE(run_until_done(database_->run("leftover", [id](task_database::TaskDatabase& db) -> task_database::DbResult<void> {
                    if (auto claimed = db.try_mark_running(id); !claimed)
                        return std::unexpected(claimed.error());
                    return db.create_execution_stub("left-1", id, 1, task_database::now_rfc3339());
                })).value());
    ASSERT_TRUE(call("cancel_task_ai_execution", Json{{"executionId", "left-1"}}));
    EXPECT_EQ(events_->count("task-executed " + id + " failure"), 1u);
    auto row = call("get_execution_detail", Json{{"executionId", "left-1"}}).value()["execution"];
    EXPECT_EQ(row["status"], "failure");
    EXPECT_EQ(row["errorMessage"], process_msg("用户终止了任务执行 (清理残留的执行状态)",
                                               "The user stopped the task (cleaning up the leftover execution state)"));
    EXPECT_EQ(read(id).status, "idle");
    // A second cancel finds the row finished and changes nothing.
    ASSERT_TRUE(call("cancel_task_execution", Json{{"executionId", "left-1"}}));
    EXPECT_EQ(events_->count("task-executed " + id + " failure"), 1u);
}

TEST_F(TaskCommandsTest, DetailFlattensTheLastRunAndRoundsStatistics) {
    const auto id = create(script_config("a.py"));
    struct Run {
        const char* id;
        const char* status;
        double duration;
        std::optional<std::string> metadata;
    };
    const Run runs[] = {{"r1", "success", 2.0, std::nullopt},
                        {"r2", "failure", 2.0, "not json"},
                        {"r3", "success", 2.75, R"({"command":"cd x","scriptPath":"/w/a.py","workingDirectory":7})"}};
    int minute = 0;
    for (const auto& run : runs) {
        const auto start = task_database::format_rfc3339(ut::Clock::now() - std::chrono::minutes(10 - minute++));
        auto stored = run_until_done(database_->run("run", [&](task_database::TaskDatabase& db) -> task_database::DbResult<void> {
            if (auto stub = db.create_execution_stub(run.id, id, minute, start); !stub)
                return stub;
            task_database::ExecutionResult row;
            row.id = run.id;
            row.task_id = id;
            row.run_no = minute;
            row.start_time = start;
            row.end_time = start;
            row.duration = run.duration;
            row.status = run.status;
            row.stdout_text = "out";
            row.error_message = "";
            row.stderr_text = "err";
            row.metadata = run.metadata;
            return db.finalize_execution(row);
        }));
        ASSERT_TRUE(stored && *stored);
    }
    auto detail = call("get_task_detail", Json{{"taskId", id}});
    ASSERT_TRUE(detail) << detail.error();
    const auto& stats = (*detail)["statistics"];
    EXPECT_EQ(stats["totalExecutions"], 3);
    EXPECT_EQ(stats["successRate"], 67.0);
    EXPECT_EQ(stats["averageDuration"], 2.3);  // mean 2.25
    const auto& last = (*detail)["task"]["lastExecution"];
    EXPECT_EQ(last["id"], "r3");
    EXPECT_EQ(last["output"], "out");
    EXPECT_EQ(last["error"], "err") << "an empty error message counts as absent";
    EXPECT_EQ(last["command"], "cd x");
    EXPECT_EQ(last["scriptPath"], "/w/a.py");
    EXPECT_EQ(last["workingDirectory"], nullptr);
    EXPECT_FALSE(last.contains("runNo"));
    EXPECT_EQ((*detail)["history"].size(), 3u);
    EXPECT_EQ(call("get_execution_history", Json{{"taskId", id}, {"limit", 0}}).value().size(), 0u);

    ASSERT_TRUE(call("delete_task_execution", Json{{"executionId", "r3"}}));
    EXPECT_EQ(read(id).total_executions, 2);
    ASSERT_TRUE(call("clear_task_execution_history", Json{{"taskId", id}}));
    EXPECT_EQ(call("get_execution_history", Json{{"taskId", id}}).value(), Json::array());
    EXPECT_EQ(events_->count("task-updated " + id), 2u);
    EXPECT_EQ(call("get_task_detail", Json{{"taskId", "nope"}}).error(), "Query returned no rows");
}

}  // namespace
}  // namespace rudevezivi::commands
