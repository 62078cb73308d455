#include "fixture.hpp"
#include "util/time.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

namespace rudevezivi::task_database::testing {
namespace {

using ::testing::HasSubstr;

TaskConfigInput scheduled(std::string mode, std::vector<std::string> schedules, std::optional<std::int64_t> interval) {
    TaskConfigInput in;
    in.name = "job";
    in.description = "does things";
    in.type = "scheduled";
    in.script_path = "scripts/job.py";
    in.schedule_mode = std::move(mode);
    in.schedules = std::move(schedules);
    in.interval_seconds = interval;
    return in;
}

TaskConfigInput immediate() {
    TaskConfigInput in;
    in.name = "now";
    in.description = "";
    in.type = "immediate";
    in.script_path = "run.py";
    return in;
}

struct ScheduleCase {
    const char* name;
    std::vector<std::string> schedules;
    const char* type;
    std::optional<std::string> mode;
    std::optional<std::int64_t> interval;
    std::optional<const char*> error;  // nullopt: accepted
};

const ScheduleCase schedule_cases[] = {
    {"SixFields", {"0 0 9 * * *"}, "scheduled", "crontab", {}, {}},
    {"SevenFieldsWithYear", {"0 0 9 * * * 2030"}, "scheduled", "crontab", {}, {}},
    {"FiveFields", {"0 9 * * *"}, "scheduled", "crontab", {}, "expected 6 or 7 space-separated fields"},
    {"EightFields", {"0 0 9 * * * 2030 1"}, "scheduled", "crontab", {}, "expected 6 or 7 space-separated fields"},
    {"Duplicate", {"0 0 9 * * *", "0 0 9 * * *"}, "scheduled", "crontab", {}, "Duplicate schedule expression: 0 0 9 * * *"},
    {"MissingMode", {"0 0 9 * * *"}, "scheduled", std::nullopt, {}, "Invalid schedule_mode: missing"},
    {"EmptyMode", {"0 0 9 * * *"}, "scheduled", "", {}, "Invalid schedule_mode: empty string"},
    {"FixedTimeRefused", {"0 0 9 * * *"}, "scheduled", "fixed_time", {}, "Invalid schedule_mode: fixed_time (expected"},
    {"CrontabWithoutEntries", {}, "scheduled", "crontab", {}, "crontab mode requires at least one cron expression"},
    {"IntervalNotPositive", {}, "scheduled", "interval", 0, "interval mode requires interval_seconds > 0"},
    {"UnparsableEntry", {"0 0 25 * * *"}, "scheduled", "crontab", {}, "Hours must be less than 24. ('25' specified.)"},
    {"ImmediateIgnoresMode", {"0 0 9 * * *"}, "immediate", "weekly", {}, {}},
};

class TaskScheduleInputTest : public WorkspaceTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(TaskScheduleInputTest, CreateValidatesBeforeWriting) {
    const auto& c = GetParam();
    auto db = open_db();
    auto in = scheduled(c.mode.value_or(""), c.schedules, c.interval);
    in.schedule_mode = c.mode;
    in.type = c.type;
    auto task = db.create_task(in);
    if (!c.error) {
        ASSERT_TRUE(task.has_value()) << task.error().message;
        return;
    }
    ASSERT_FALSE(task.has_value());
    EXPECT_EQ(task.error().kind, DbErrorKind::Input);
    EXPECT_THAT(task.error().message, HasSubstr(*c.error));
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
}

INSTANTIATE_TEST_SUITE_P(All, TaskScheduleInputTest, ::testing::ValuesIn(schedule_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class TasksTest : public WorkspaceTest {};

TEST_F(TasksTest, ImmediateTaskStoresNoModeOrNextRunButKeepsItsFields) {
    auto db = open_db();
    auto in = immediate();
    in.schedule_mode = "interval";
    in.interval_seconds = 60;
    in.schedules = {"0 0 9 * * *"};
    auto task = db.create_task(in).value();
    EXPECT_EQ(task.schedule_mode, std::nullopt);
    EXPECT_EQ(task.next_execution_time, std::nullopt);
    EXPECT_EQ(task.schedules, in.schedules);
    EXPECT_EQ(task.interval_seconds, 60);
    EXPECT_EQ(task.status, "idle");
    EXPECT_EQ(task.id.size(), 36u);
}

TEST_F(TasksTest, IntervalTaskRunsIntervalAfterCreation) {
    auto db = open_db();
    auto task = db.create_task(scheduled("interval", {}, 300)).value();
    ASSERT_TRUE(task.next_execution_time);
    auto next = util::parse_rfc3339(*task.next_execution_time);
    auto created = util::parse_rfc3339(task.created_at);
    ASSERT_TRUE(next && created);
    EXPECT_EQ(*next - *created, std::chrono::seconds(300));
    EXPECT_TRUE(task.next_execution_time->ends_with("+00:00"));
}

TEST_F(TasksTest, PermissionModeFollowsExecutionMode) {
    auto db = open_db();
    auto script = immediate();
    script.permission_mode = TaskPermissionMode::FullAccess;
    auto stored_script = db.create_task(script).value();
    EXPECT_EQ(stored_script.permission_mode, std::nullopt);
    EXPECT_FALSE(util::Json(stored_script).contains("permissionMode"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE permission_mode IS NULL"), 1);

    auto agent = immediate();
    agent.execution_mode = "ai_session";
    auto stored_agent = db.create_task(agent).value();
    EXPECT_EQ(stored_agent.permission_mode, TaskPermissionMode::WorkspaceFullAccess);
    EXPECT_EQ(util::Json(stored_agent)["permissionMode"], "workspace_full_access");

    raw().exec("UPDATE tasks SET permission_mode = 'FULL_ACCESS', schedules = 'not json' WHERE id = '" +
               stored_agent.id + "'");
    auto reread = db.get_task(stored_agent.id).value();
    EXPECT_EQ(reread.permission_mode, TaskPermissionMode::WorkspaceFullAccess);
    EXPECT_TRUE(reread.schedules.empty());
}

TEST_F(TasksTest, TableChecksRefuseUnknownTypeAndExecutionMode) {
    auto db = open_db();
    auto bad_type = immediate();
    bad_type.type = "weekly";
    auto bad_mode = immediate();
    bad_mode.execution_mode = "shell";
    for (const auto& in : {bad_type, bad_mode}) {
        auto task = db.create_task(in);
        ASSERT_FALSE(task.has_value());
        EXPECT_EQ(task.error().kind, DbErrorKind::Sqlite);
        EXPECT_THAT(task.error().message, HasSubstr("CHECK constraint failed"));
    }
}

TEST_F(TasksTest, UpdateRecomputesNextRunOnlyWhenTheScheduleChanges) {
    auto db = open_db();
    auto in = scheduled("crontab", {"0 0 9 * * *"}, std::nullopt);
    in.tags = std::vector<std::string>{"a"};
    auto task = db.create_task(in).value();
    raw().exec("UPDATE tasks SET next_execution_time = '2099-01-01T00:00:00+00:00' WHERE id = '" + task.id + "'");

    in.name = "renamed";
    in.tags.reset();
    ASSERT_TRUE(db.update_task(task.id, in));
    auto renamed = db.get_task(task.id).value();
    EXPECT_EQ(renamed.name, "renamed");
    EXPECT_EQ(renamed.next_execution_time, "2099-01-01T00:00:00+00:00");
    EXPECT_EQ(renamed.tags, std::nullopt);

    in.schedule_mode = "interval";
    in.interval_seconds = 60;
    ASSERT_TRUE(db.update_task(task.id, in));
    EXPECT_NE(db.get_task(task.id)->next_execution_time, "2099-01-01T00:00:00+00:00");

    auto missing = db.update_task("no-such-task", in);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, DbErrorKind::NoRows);
}

TEST_F(TasksTest, RunClaimIsWonOnceUntilTheTaskIsIdleAgain) {
    auto db = open_db();
    auto task = db.create_task(immediate()).value();
    EXPECT_TRUE(db.try_mark_running(task.id).value());
    EXPECT_FALSE(db.try_mark_running(task.id).value());
    ASSERT_TRUE(db.update_task_status(task.id, "idle"));
    EXPECT_TRUE(db.try_mark_running(task.id).value());
    EXPECT_FALSE(db.try_mark_running("missing").value());
    EXPECT_FALSE(db.update_task_status(task.id, "sleeping").has_value());
}

TEST_F(TasksTest, ConcurrentClaimsFromSeparateHandlesHaveOneWinner) {
    const auto id = open_db().create_task(immediate()).value().id;
    std::vector<TaskDatabase> handles;
    for (int i = 0; i < 4; ++i)
        handles.push_back(open_db());
    std::atomic<int> winners = 0;
    std::vector<std::thread> threads;
    for (auto& handle : handles)
        threads.emplace_back([&handle, &id, &winners] {
            if (handle.try_mark_running(id).value_or(false))
                ++winners;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(winners.load(), 1);
}

TEST_F(TasksTest, ListsNewestFirstAndWritesTagsAsText) {
    auto db = open_db();
    EXPECT_TRUE(db.get_all_tasks()->empty());
    auto first = immediate();
    first.tags = std::vector<std::string>{"a"};
    auto older = db.create_task(first).value();
    auto newer = db.create_task(immediate()).value();
    auto all = db.get_all_tasks().value();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, newer.id);
    EXPECT_EQ(all[1].id, older.id);
    util::Json json = older;
    EXPECT_EQ(json["tags"], "[\"a\"]");
    EXPECT_EQ(json.begin().key(), "id");
    EXPECT_TRUE(json["description"].is_string());
    EXPECT_TRUE(json["scriptContent"].is_null());
}

TEST_F(TasksTest, MissingTaskIsANoRowError) {
    auto db = open_db();
    auto task = db.get_task("nope");
    ASSERT_FALSE(task.has_value());
    EXPECT_EQ(task.error().message, "Query returned no rows");
}

TEST_F(TasksTest, StartupRecalculationMovesOnlyPastRunsOfEnabledScheduledTasks) {
    auto db = open_db();
    auto past = db.create_task(scheduled("crontab", {"0 0 25 * * * bad", "0 0 9 * * *"}, {}));
    ASSERT_FALSE(past.has_value());  // the strict computation refuses the unparsable entry
    auto mixed = db.create_task(scheduled("crontab", {"0 0 9 * * *"}, {})).value();
    auto ahead = db.create_task(scheduled("interval", {}, 3600)).value();
    auto disabled = db.create_task(scheduled("interval", {}, 60)).value();
    auto conn = raw();
    conn.exec("UPDATE tasks SET schedules = '[\"0 0 99 * * *\", \"0 0 9 * * *\"]', next_execution_time = "
              "'2000-01-01T00:00:00+00:00' WHERE id = '" + mixed.id + "'");
    conn.exec("UPDATE tasks SET enabled = 0, next_execution_time = '2000-01-01T00:00:00+00:00' WHERE id = '" +
              disabled.id + "'");
    const auto ahead_updated = db.get_task(ahead.id)->updated_at;

    ASSERT_TRUE(db.recalculate_missed_executions());
    auto moved = db.get_task(mixed.id).value();
    ASSERT_TRUE(moved.next_execution_time);
    EXPECT_GT(*util::parse_rfc3339(*moved.next_execution_time), Clock::now());
    EXPECT_EQ(db.get_task(ahead.id)->next_execution_time, ahead.next_execution_time);
    EXPECT_EQ(db.get_task(ahead.id)->updated_at, ahead_updated);
    EXPECT_EQ(db.get_task(disabled.id)->next_execution_time, "2000-01-01T00:00:00+00:00");

    conn.exec("UPDATE tasks SET schedule_mode = 'weekly' WHERE id = '" + mixed.id + "'");
    ASSERT_TRUE(db.recalculate_missed_executions());  // its next time is ahead now: skipped
    conn.exec("UPDATE tasks SET next_execution_time = '2000-01-01T00:00:00+00:00' WHERE id = '" + mixed.id + "'");
    auto failed = db.recalculate_missed_executions();
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().message, HasSubstr("Invalid schedule_mode: Some(\"weekly\")"));
}

TEST_F(TasksTest, NextRunOfAnImmediateTaskCannotBeComputed) {
    auto db = open_db();
    auto task = db.create_task(immediate()).value();
    auto result = db.update_next_execution_time(task);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Invalid schedule_mode: None (expected \"crontab\" or \"interval\")");
}

TEST_F(TasksTest, HugeIntervalIsRefusedNotOverflowed) {
    auto db = open_db();
    auto task = db.create_task(scheduled("interval", {}, std::numeric_limits<std::int64_t>::max()));
    ASSERT_FALSE(task.has_value());
    EXPECT_EQ(task.error().kind, DbErrorKind::Input);
}

TEST(TaskConfigInputTest, ReadsSnakeCaseKeysAndNamesTheBadOne) {
    auto ok = read_task_config_input(util::Json::parse(
        R"({"name":"n","description":"d","type":"scheduled","script_path":"p","schedules":["0 0 9 * * *"],
            "schedule_mode":"crontab","permission_mode":"full_access","tags":null,"extra":1})"));
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->permission_mode, TaskPermissionMode::FullAccess);
    EXPECT_EQ(ok->tags, std::nullopt);
    for (const auto& [text, key] : std::vector<std::pair<const char*, const char*>>{
             {R"({"description":"d","type":"t","script_path":"p"})", "name"},
             {R"({"name":"n","description":"d","type":"t","script_path":"p","schedules":null})", "schedules"},
             {R"({"name":"n","description":"d","type":"t","script_path":"p","permission_mode":"root"})",
              "permission_mode"}}) {
        auto bad = read_task_config_input(util::Json::parse(text));
        ASSERT_FALSE(bad.has_value()) << text;
        EXPECT_THAT(bad.error(), ::testing::StartsWith(key));
    }
}

}  // namespace
}  // namespace rudevezivi::task_database::testing
