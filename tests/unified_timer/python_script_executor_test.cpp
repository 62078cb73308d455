#include "unified_timer/executors/python_script_executor.hpp"
#include "unified_timer/task_support.hpp"
#include "unified_timer/task_timers.hpp"
#include "unified_timer/unified_timer_manager.hpp"
#include "util/time.hpp"

#include "temp_home.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace rudevezivi::unified_timer {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::run_until_done;
using testing::write_file;

class PythonScriptExecutorTest : public ::testing::Test {
protected:
    PythonScriptExecutorTest() {
        std::filesystem::create_directories(workspace_ / ".rudevezivi");
        auto db = task_database::TaskDatabase::open(task_database::TaskDatabase::database_path(workspace_));
        if (!db)
            throw std::runtime_error(db.error().message);
        database_ = SharedTaskDatabase::own(std::move(*db));
        manager_.register_executor("python_script",
                                   std::make_shared<PythonScriptExecutor>(workspace_, database_, sink()));
        manager_.start();
    }
    ~PythonScriptExecutorTest() override { manager_.stop_blocking(); }

    EventSink sink() {
        return [events = events_](std::string name, util::Json payload) { events->add(name, payload); };
    }
    task_database::Task create_task(const std::string& script, std::optional<std::int64_t> timeout = std::nullopt) {
        task_database::TaskConfigInput input;
        input.name = "job";
        input.type = "scheduled";
        input.script_path = script;
        input.schedule_mode = "interval";
        input.interval_seconds = 3600;
        input.timeout = timeout;
        auto created = run_until_done(database_->run("create", [input](task_database::TaskDatabase& db) {
            return db.create_task(input);
        }));
        return created.value().value();
    }
    // Fires the task's timer now.
    void fire(const task_database::Task& task) {
        auto timers = build_task_timers(task, StoredNextRun::MoveMissedForward);
        ASSERT_TRUE(timers) << timers.error();
        auto timer = timers->front();
        timer.next_execution = Clock::now();
        ASSERT_TRUE(manager_.register_timer(timer));
    }
    std::vector<task_database::ExecutionResult> history(const std::string& task_id) {
        return run_until_done(database_->run("history", [task_id](task_database::TaskDatabase& db) {
                   return db.get_execution_history(task_id, 10);
               }))
            .value()
            .value();
    }
    task_database::Task read(const std::string& task_id) {
        return run_until_done(database_->run("read", [task_id](task_database::TaskDatabase& db) {
                   return db.get_task(task_id);
               }))
            .value()
            .value();
    }

    test_support::TempHome home_;
    std::filesystem::path workspace_ = home_.make_workspace();
    std::shared_ptr<SharedTaskDatabase> database_;
    std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
    UnifiedTimerManager manager_{sink()};
};

TEST_F(PythonScriptExecutorTest, TimerRunRecordsTheRunAndStoresTheNextTime) {
    write_file(workspace_ / "jobs" / "ok.py", "import sys\nprint('hi')\nprint('note', file=sys.stderr)\n");
    auto task = create_task("jobs/ok.py");
    fire(task);
    ASSERT_TRUE(events_->wait_for("task-executed " + task.id + " success"));
    ASSERT_TRUE(manager_.coordinator()->wait_idle(testing::deadline));
    auto runs = history(task.id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "success");
    EXPECT_EQ(runs[0].run_no, 1);
    EXPECT_EQ(runs[0].stdout_text, "hi\n");
    EXPECT_EQ(runs[0].error_message, "note\n");
    auto stored = read(task.id);
    EXPECT_EQ(stored.status, "idle");
    EXPECT_EQ(stored.success_count, 1);
    ASSERT_TRUE(stored.next_execution_time);
    auto timer = manager_.get_timer("task-" + task.id);
    ASSERT_TRUE(timer && timer->next_execution);
    EXPECT_EQ(util::parse_rfc3339(*stored.next_execution_time), *timer->next_execution);
    EXPECT_EQ(events_->count("task-updated " + task.id), 1u);
}

TEST_F(PythonScriptExecutorTest, HangingScriptTimesOutAndKeepsItsOutput) {
    write_file(workspace_ / "hang.py", "import time\nprint('a', flush=True)\ntime.sleep(60)\n");
    auto task = create_task("hang.py", 1);
    fire(task);
    ASSERT_TRUE(events_->wait_for("task-executed " + task.id + " failed"));
    ASSERT_TRUE(manager_.coordinator()->wait_idle(testing::deadline));
    auto runs = history(task.id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "failed");
    EXPECT_EQ(runs[0].exit_code, 1);
    EXPECT_EQ(runs[0].stdout_text, "a\n");
    EXPECT_EQ(runs[0].error_message, "Task execution timeout (1s)");
    EXPECT_EQ(read(task.id).status, "idle");
}

TEST_F(PythonScriptExecutorTest, MissingScriptAndRunningTaskWriteNoRun) {
    auto missing = create_task("gone.py");
    fire(missing);
    ASSERT_TRUE(events_->wait_for("task-executed " + missing.id + " failed"));
    write_file(workspace_ / "ok.py", "print('x')\n");
    auto busy = create_task("ok.py");
    ASSERT_TRUE(run_until_done(database_->run("claim", [id = busy.id](task_database::TaskDatabase& db) {
                    return db.try_mark_running(id);
                })).value().value());
    fire(busy);
    ASSERT_TRUE(events_->wait_for("task-executed " + busy.id + " failed"));
    ASSERT_TRUE(manager_.coordinator()->wait_idle(testing::deadline));
    EXPECT_TRUE(history(missing.id).empty());
    EXPECT_TRUE(history(busy.id).empty());
    EXPECT_EQ(read(missing.id).status, "idle");
}

TEST_F(PythonScriptExecutorTest, MetadataRulesForPathAndTimeout) {
    PythonScriptExecutor executor(workspace_, database_, std::nullopt);
    write_file(workspace_ / "ok.py", "print('fine')\n");
    struct Case {
        const char* name;
        util::Json metadata;
        std::string error;  // empty: must succeed
    };
    const Case cases[] = {
        {"NoPath", util::Json{{"timeout", 5}}, "Missing script_path in config"},
        {"NumberPath", util::Json{{"script_path", 5}}, "Missing script_path in config"},
        {"EmptyPathIsTheWorkspace", util::Json{{"script_path", ""}},
         "Script path is not a file: " + (workspace_ / "").string()},
        {"StringTimeoutFallsBack", util::Json{{"script_path", "ok.py"}, {"timeout", "60"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_until_done(executor.execute(ExecutionContext{"system-job", c.metadata})).value();
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_TRUE(result->success);
            EXPECT_EQ(result->message, "fine\n");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(TaskRecoveryTest, InterruptedRunsAreClosedAndMissedRunsAreNotInvented) {
    test_support::TempHome home;
    auto workspace = home.make_workspace();
    std::filesystem::create_directories(workspace / ".rudevezivi");
    auto db = task_database::TaskDatabase::open(task_database::TaskDatabase::database_path(workspace)).value();
    task_database::TaskConfigInput input;
    input.name = "job";
    input.type = "scheduled";
    input.script_path = "a.py";
    input.schedule_mode = "interval";
    input.interval_seconds = 600;
    auto task = db.create_task(input).value();
    ASSERT_TRUE(db.try_mark_running(task.id).value());
    ASSERT_TRUE(db.create_execution_stub("run-1", task.id, 1, task_database::now_rfc3339()));
    const auto long_ago = task_database::format_rfc3339(Clock::now() - 48h);
    ASSERT_TRUE(db.update_task_execution_times(task.id, long_ago, long_ago));

    auto closed = recover_interrupted_runs(db, "interrupted");
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(*closed, std::vector<std::string>{"run-1"});
    auto run = db.get_execution_by_id("run-1").value();
    EXPECT_EQ(run.status, "failure");
    auto stored = db.get_task(task.id).value();
    EXPECT_EQ(stored.status, "idle");
    auto timers = build_task_timers(stored, StoredNextRun::MoveMissedForward).value();
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_GT(*timers[0].next_execution, Clock::now()) << "a run missed while closed must not fire at once";
}

}  // namespace
}  // namespace rudevezivi::unified_timer
