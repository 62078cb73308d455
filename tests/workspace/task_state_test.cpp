#include "workspace/task_state.hpp"

#include "util/files.hpp"
#include "workspace/task_timers.hpp"
#include "workspace/workspace_files.hpp"
#include "workspace_fixture.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>

#include <atomic>

namespace rudevezivi::workspace {
namespace {

using ::testing::HasSubstr;
using testing::run;
using testing::WorkspaceTest;

// Records what the workspace runtime asks of the timer.
struct TimerLog {
    std::mutex mutex;
    std::vector<std::string> events;  // "start <ws>", "stop <ws>", "register <id>"
    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
};

class FakeTimerManager : public WorkspaceTimerManager {
public:
    FakeTimerManager(std::shared_ptr<TimerLog> log, std::string workspace)
        : log_(std::move(log)), workspace_(std::move(workspace)) {}
    boost::asio::awaitable<void> start() override {
        log_->add("start " + workspace_);
        co_return;
    }
    boost::asio::awaitable<void> stop() override {
        log_->add("stop " + workspace_);
        co_return;
    }
    boost::asio::awaitable<std::vector<std::string>> timer_ids() override { co_return ids_; }
    boost::asio::awaitable<util::Result<void>> register_timer(unified_timer::Timer timer) override {
        if (std::find(ids_.begin(), ids_.end(), timer.id) != ids_.end())
            co_return util::fail(fmt::format("Timer with id {} already exists", timer.id));
        log_->add("register " + timer.id);
        ids_.push_back(timer.id);
        co_return util::Result<void>{};
    }

private:
    std::shared_ptr<TimerLog> log_;
    std::string workspace_;
    std::vector<std::string> ids_;
};

class TaskStateTest : public WorkspaceTest {
protected:
    TaskStateTest() {
        reset_hooks_for_tests();
        set_timer_manager_factory([log = log_](const std::string& workspace, std::shared_ptr<SharedTaskDatabase>) {
            return std::make_unique<FakeTimerManager>(log, workspace);
        });
    }
    ~TaskStateTest() override { reset_hooks_for_tests(); }

    util::Result<void> open(const std::string& window, const fs::path& folder) {
        return run(set_current_workspace_for_window_label(tasks_, windows_, window, folder.string()));
    }
    std::optional<std::string> open_path() {
        return run([this]() -> boost::asio::awaitable<std::optional<std::string>> {
            auto guard = co_await tasks_.get_context();
            if (!guard)
                co_return std::nullopt;
            co_return guard->workspace_path();
        }());
    }
    std::vector<std::string> events() {
        std::lock_guard lock(log_->mutex);
        return log_->events;
    }

    std::shared_ptr<TimerLog> log_ = std::make_shared<TimerLog>();
    TaskState tasks_;
};

TEST_F(TaskStateTest, OpenSwitchAndClear) {
    auto second = home_.make_workspace("second");
    ASSERT_TRUE(open("main", workspace_));
    EXPECT_TRUE(fs::exists(workspace_ / ".rudevezivi" / "rudevezivi.db"));
    EXPECT_TRUE(fs::exists(workspace_ / ".rudevezivi.json"));
    ASSERT_TRUE(open("other", second));
    EXPECT_EQ(open_path(), second.string());
    // The old context's timers stop before the new one's start.
    EXPECT_THAT(events(), ::testing::ElementsAre("start " + workspace_.string(), "stop " + workspace_.string(),
                                                 "start " + second.string()));
    EXPECT_EQ(windows_.get_current_workspace("main"), workspace_.string());
    EXPECT_EQ(windows_.get_current_workspace("other"), second.string());
    EXPECT_EQ((*read_recent_workspaces())[0].path, second.string());

    auto blank = open("main", "   ");
    EXPECT_THAT(blank.error(), HasSubstr("The workspace directory cannot be empty"));
    EXPECT_EQ(open_path(), second.string());

    run(clear_current_workspace(tasks_, windows_, nullptr, "main"));
    EXPECT_EQ(open_path(), std::nullopt);
    EXPECT_EQ(windows_.get_current_workspace("main"), std::nullopt);
    EXPECT_EQ(events().back(), "stop " + second.string());
    auto log = util::read_file(workspace_ / ".rudevezivi" / "logs" / "workspace.log");
    EXPECT_THAT(*log, HasSubstr("Clearing current workspace detail=window=main"));
}

TEST_F(TaskStateTest, ReopenAfterCrashClosesRunsAndRegistersTaskTimers) {
    {
        fs::create_directories(workspace_ / ".rudevezivi");
        auto db = task_database::TaskDatabase::open(task_database::TaskDatabase::database_path(workspace_));
        ASSERT_TRUE(db);
        task_database::TaskConfigInput input;
        input.name = "Hourly";
        input.type = "scheduled";
        input.schedule_mode = "interval";
        input.interval_seconds = 3600;
        auto task = db->create_task(input);
        ASSERT_TRUE(task) << task.error().message;
        ASSERT_TRUE(db->create_execution_stub("run-1", task->id, 1, "2025-01-01T00:00:00+00:00"));
        ASSERT_TRUE(db->create_execution_stub("run-2", task->id, 2, "2025-01-01T00:00:00+00:00"));
        input.name = "Claimed";
        auto claimed = db->create_task(input);
        ASSERT_TRUE(claimed);
        ASSERT_TRUE(db->try_mark_running(claimed->id).value());  // exit before its run row
    }  // the process "crashed" with both runs still marked running
    ASSERT_TRUE(open("main", workspace_));
    SQLite::Database check(task_database::TaskDatabase::database_path(workspace_).string());
    EXPECT_EQ(check.execAndGet("SELECT COUNT(*) FROM executions WHERE status = 'running'").getInt(), 0);
    EXPECT_EQ(check.execAndGet("SELECT COUNT(*) FROM executions WHERE status = 'failure' AND error_message = "
                               "'Recovered interrupted running execution on startup after app restart'")
                  .getInt(),
              2);
    EXPECT_EQ(check.execAndGet("SELECT COUNT(*) FROM tasks WHERE status = 'running'").getInt(), 0);
    EXPECT_EQ(check.execAndGet("SELECT value FROM app_meta WHERE key = 'last_app_version'").getString(), "0.12.8");
    auto registered = events();
    EXPECT_EQ(std::count_if(registered.begin(), registered.end(),
                            [](const std::string& e) { return e.starts_with("register task-"); }),
              2);
}

TEST_F(TaskStateTest, FailedTimerStartLeavesNoWorkspaceOpen) {
    add_timer_startup_hook("broken", [](WorkspaceContext&) -> boost::asio::awaitable<util::Result<void>> {
        co_return util::fail("executor refused");
    });
    auto result = open("main", workspace_);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), HasSubstr("Failed to start the workspace timer: executor refused"));
    EXPECT_EQ(open_path(), std::nullopt);
    EXPECT_EQ(events().back(), "stop " + workspace_.string());
}

TEST_F(TaskStateTest, FailedRecoveryHookFailsTheOpen) {
    add_recovery_hook("post-sync recovery", [](task_database::TaskDatabase&, const std::string&) -> util::Result<void> {
        return util::fail("disk I/O error");
    });
    EXPECT_EQ(open("main", workspace_).error(), "disk I/O error");
    EXPECT_TRUE(events().empty());
}

TEST(TaskTimersTest, RestoredNextRunAndMonetizeInterval) {
    const auto now = unified_timer::Clock::from_time_t(1'000'000);
    const auto before = now - std::chrono::seconds(10);
    const auto after = now + std::chrono::seconds(10);
    EXPECT_EQ(restored_next_execution(after, std::nullopt, 60, now), after);
    EXPECT_EQ(restored_next_execution(before, now, 3600, now), now);  // pending wins over last run
    EXPECT_EQ(restored_next_execution(std::nullopt, before, 60, now), before + std::chrono::seconds(60));
    EXPECT_EQ(restored_next_execution(std::nullopt, before, 5, now), now);
    EXPECT_EQ(restored_next_execution(std::nullopt, std::nullopt, 5, now), now);
    EXPECT_EQ(monetize_interval_seconds(util::Json{{"intervalSeconds", 90}}), 90u);
    for (auto bad : {util::Json("90"), util::Json(-1), util::Json(1.5)})
        EXPECT_EQ(monetize_interval_seconds(util::Json{{"intervalSeconds", bad}}), 43200u);
}

}  // namespace
}  // namespace rudevezivi::workspace

namespace rudevezivi::workspace {
namespace {

TEST_F(WorkspaceTest, MonetizeProgressGivesTheFirstParsableLastRun) {
    const auto folder = workspace_ / ".rudevezivi" / "monetize" / "m1";
    write(folder / "progress.md",
          "# Progress\r\n* last_run: 2020-01-01T00:00:00Z\n- last_run : 2021-01-01T00:00:00Z\n"
          "\t - last_run: not a time\n   - last_run:  2025-03-01T08:00:00+08:00  \r\n- last_run: 2026-01-01T00:00:00Z\n");
    EXPECT_EQ(read_monetize_last_run(workspace_.string(), "m1"), unified_timer::Clock::from_time_t(1740787200));
    EXPECT_EQ(read_monetize_last_run(workspace_.string(), "missing"), std::nullopt);
    write(folder / "schedule.json", R"({"nextRunAt": 1740787200000})");
    EXPECT_EQ(read_pending_next_run(workspace_.string(), "m1"), unified_timer::Clock::from_time_t(1740787200));
    write(folder / "schedule.json", R"({"nextRunAt": 0})");
    EXPECT_EQ(read_pending_next_run(workspace_.string(), "m1"), std::nullopt);
}

}  // namespace
}  // namespace rudevezivi::workspace
