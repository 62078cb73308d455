#include "unified_timer/task_timers.hpp"

#include "util/time.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace rudevezivi::unified_timer {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const StoredNextRun both_options[] = {StoredNextRun::Keep, StoredNextRun::MoveMissedForward};

task_database::Task stored_task() {
    task_database::Task task;
    task.id = "t1";
    task.name = "Daily";
    task.script_path = "run.py";
    task.schedules = {"0 0 8 * * *", "0 0 20 * * *"};
    task.last_execution_time = "2025-03-01T08:00:00+08:00";
    task.next_execution_time = "2025-03-01T08:00:00+08:00";
    return task;
}

TEST(TaskTimersTest, BuildsTimersOfAStoredTask) {
    auto task = stored_task();
    struct Case {
        std::optional<std::string> mode;
        std::optional<std::int64_t> interval;
        std::string execution_mode;
        std::vector<std::string> ids;
        util::Json metadata;
    };
    const Case cases[] = {
        {"crontab", std::nullopt, "script", {"task-t1-0", "task-t1-1"},
         util::Json{{"script_path", "run.py"}, {"task_id", "t1"}, {"timeout", 3600}}},
        {"interval", 60, "ai_session", {"task-t1"}, util::Json{{"task_id", "t1"}}},
        {"interval", std::nullopt, "script", {}, {}},
        {"interval", 0, "script", {}, {}},
        {"interval", -5, "script", {}, {}},
    };
    for (const auto option : both_options) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.ids.empty() ? "no timers" : c.ids.front());
            task.schedule_mode = c.mode;
            task.interval_seconds = c.interval;
            task.execution_mode = c.execution_mode;
            auto timers = build_task_timers(task, option);
            ASSERT_TRUE(timers) << timers.error();
            std::vector<std::string> ids;
            for (const auto& timer : *timers) {
                ids.push_back(timer.id);
                EXPECT_EQ(timer.name, "Daily");
                EXPECT_EQ(timer.executor, c.execution_mode == "ai_session" ? "task_ai_session" : "python_script");
                EXPECT_EQ(timer.metadata, c.metadata);
                EXPECT_EQ(timer.last_execution, Clock::from_time_t(1740787200));  // 2025-03-01T00:00Z
                EXPECT_TRUE(timer.enabled);
                EXPECT_EQ(timer.priority, 50);
                if (c.mode == "crontab") {
                    EXPECT_EQ(timer.next_execution, std::nullopt) << "the registry computes a cron timer's next run";
                }
            }
            EXPECT_EQ(ids, c.ids);
        }
        task.schedule_mode = "Interval";
        EXPECT_EQ(build_task_timers(task, option).error(),
                  "Invalid schedule_mode for task t1: Some(\"Interval\") (expected \"crontab\" or \"interval\")");
        task.schedule_mode.reset();
        EXPECT_THAT(build_task_timers(task, option).error(), HasSubstr(": None ("));
    }
}

// The stored next run of an interval task, by option: kept as stored, or moved past now when it
// is missing or already past.
TEST(TaskTimersTest, StoredNextRunOfAnIntervalTimer) {
    const auto now = Clock::now();
    const auto past = util::format_rfc3339_utc(now - 48h);
    const auto future = util::format_rfc3339_utc(now + 30min);
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        StoredNextRun option;
        enum { Stored, None, AfterNow } want;
    };
    const Case cases[] = {
        {"KeepsAPastRun", past, StoredNextRun::Keep, Case::Stored},
        {"KeepsAFutureRun", future, StoredNextRun::Keep, Case::Stored},
        {"KeepsNoRun", std::nullopt, StoredNextRun::Keep, Case::None},
        {"UnparsableIsNoRun", "yesterday", StoredNextRun::Keep, Case::None},
        {"MovesAPastRunForward", past, StoredNextRun::MoveMissedForward, Case::AfterNow},
        {"LeavesAFutureRun", future, StoredNextRun::MoveMissedForward, Case::Stored},
        {"FillsAMissingRun", std::nullopt, StoredNextRun::MoveMissedForward, Case::AfterNow},
        {"FillsAnUnparsableRun", "yesterday", StoredNextRun::MoveMissedForward, Case::AfterNow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = stored_task();
        task.schedule_mode = "interval";
        task.interval_seconds = 3600;
        task.next_execution_time = c.stored;
        auto timers = build_task_timers(task, c.option);
        ASSERT_TRUE(timers) << timers.error();
        ASSERT_EQ(timers->size(), 1u);
        const auto& next = timers->front().next_execution;
        switch (c.want) {
        case Case::Stored:
            EXPECT_EQ(next, util::parse_rfc3339(*c.stored).value());
            break;
        case Case::None:
            EXPECT_EQ(next, std::nullopt);
            break;
        case Case::AfterNow:
            ASSERT_TRUE(next);
            EXPECT_GT(*next, now);
            EXPECT_LE(*next, Clock::now() + 1h);
            break;
        }
    }
}

}  // namespace
}  // namespace rudevezivi::unified_timer
