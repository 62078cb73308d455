// Task runs in the built application: real scripts, real timers, the headless shell.
#include "headless_app.hpp"

#include "util/files.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace rudevezivi {
namespace {

using test_support::eventually;
using test_support::HeadlessApp;
using util::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string app_binary = RDZ_APP_BINARY;

// True while `pid` names a process that has not ended (a zombie has ended).
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A script that starts a grandchild, notes both pids in `pid_file`, then sleeps a minute.
std::string sleeper(const fs::path& pid_file) {
    return "import os, subprocess, time\n"
           "child = subprocess.Popen(['sleep', '300'])\n"
           "with open(" + Json(pid_file.string()).dump() + ", 'a') as f:\n"
           "    f.write(f'{os.getpid()} {child.pid}\\n')\n"
           "print('started', flush=True)\n"
           "time.sleep(60)\n"
           "print('finished', flush=True)\n";
}

// The pids the script noted, one pair a line.
std::vector<std::pair<pid_t, pid_t>> noted_pids(const fs::path& pid_file) {
    std::vector<std::pair<pid_t, pid_t>> out;
    std::ifstream in(pid_file);
    pid_t script = 0, child = 0;
    while (in >> script >> child)
        out.emplace_back(script, child);
    return out;
}

class TaskRunsTest : public testing::Test {
protected:
    ~TaskRunsTest() override {
        // Whatever a failed test left running.
        for (auto [script, child] : noted_pids(pid_file_))
            ::kill(script, SIGKILL), ::kill(child, SIGKILL);
    }
    void open_workspace(HeadlessApp& app) { app.ok("set_current_workspace", Json{{"path", workspace_.string()}}); }
    std::string create(HeadlessApp& app, Json config) {
        auto task = app.ok("create_task", Json{{"config", std::move(config)}});
        return task.is_object() ? task["id"].get<std::string>() : std::string();
    }
    Json script_task(Json extra = Json::object()) const {
        Json config{{"name", "sleeper"}, {"description", ""}, {"type", "immediate"}, {"script_path", "sleeper.py"}};
        config.update(extra);
        return config;
    }
    // Waits until the script of run `n` (from 1) has noted its pids.
    std::pair<pid_t, pid_t> wait_started(std::size_t n) {
        EXPECT_TRUE(eventually([&] { return noted_pids(pid_file_).size() >= n; })) << "run " << n << " never started";
        auto pids = noted_pids(pid_file_);
        return pids.size() >= n ? pids[n - 1] : std::pair<pid_t, pid_t>{0, 0};
    }
    void expect_gone(std::pair<pid_t, pid_t> pids) {
        ASSERT_GT(pids.first, 0);
        EXPECT_TRUE(eventually([&] { return !alive(pids.first) && !alive(pids.second); }, 10s))
            << "the script or its child still runs";
    }

    test_support::TempHome home_;
    fs::path workspace_ = home_.make_workspace();
    fs::path pid_file_ = home_.path() / "pids.txt";
};

TEST_F(TaskRunsTest, CancelAndDeleteStopTheRunningScriptAndCountItOnce) {
    ASSERT_TRUE(util::write_file_atomic(workspace_ / "sleeper.py", sleeper(pid_file_)));
    HeadlessApp app(app_binary, home_);
    open_workspace(app);
    const auto task_id = create(app, script_task());
    ASSERT_FALSE(task_id.empty());

    auto stub = app.ok("execute_task", Json{{"taskId", task_id}});
    ASSERT_EQ(stub["status"], "running");
    const auto run = wait_started(1);
    ASSERT_TRUE(app.ok("cancel_task_execution", Json{{"executionId", stub["id"]}}).is_null());
    ASSERT_TRUE(app.wait_event("task-executed", [&](const Json& p) { return p["taskId"] == task_id; }))
        << app.process().stderr_text();
    expect_gone(run);

    auto detail = app.ok("get_task_detail", Json{{"taskId", task_id}});
    EXPECT_EQ(detail["task"]["status"], "idle");
    EXPECT_EQ(detail["statistics"]["totalExecutions"], 1);
    EXPECT_EQ(detail["statistics"]["failureCount"], 1);
    EXPECT_EQ(detail["statistics"]["successCount"], 0);
    ASSERT_EQ(detail["history"].size(), 1u);
    EXPECT_EQ(detail["history"][0]["status"], "failure");
    EXPECT_EQ(detail["history"][0]["errorMessage"], "The user manually terminated the task execution");

    // Deleting the task while it runs stops the run too.
    auto second = app.ok("execute_task", Json{{"taskId", task_id}});
    ASSERT_EQ(second["status"], "running");
    const auto run2 = wait_started(2);
    ASSERT_TRUE(app.ok("delete_task", Json{{"taskId", task_id}}).is_null());
    expect_gone(run2);
    EXPECT_EQ(app.ok("get_tasks"), Json::array());
    app.process().close_stdin();
    EXPECT_EQ(app.process().wait(), 0);
}

TEST_F(TaskRunsTest, ScheduledRunOverItsTimeLimitEndsFailedAndTheNextFiringRuns) {
    ASSERT_TRUE(util::write_file_atomic(workspace_ / "sleeper.py", sleeper(pid_file_)));
    HeadlessApp app(app_binary, home_);
    open_workspace(app);
    const auto task_id = create(app, script_task(Json{{"type", "scheduled"},
                                                      {"schedule_mode", "interval"},
                                                      {"interval_seconds", 2},
                                                      {"timeout", 1}}));
    ASSERT_FALSE(task_id.empty());
    const auto first = wait_started(1);
    expect_gone(first);
    const auto second = wait_started(2);
    expect_gone(second);

    Json history;
    ASSERT_TRUE(eventually([&] {
        history = app.ok("get_execution_history", Json{{"taskId", task_id}});
        int closed = 0;
        for (const auto& row : history)
            closed += row["status"] != "running";
        return closed >= 2;
    })) << history.dump();
    for (const auto& row : history) {
        if (row["status"] == "running")
            continue;  // a later firing
        EXPECT_EQ(row["status"], "failed");
        EXPECT_EQ(row["errorMessage"], "Task execution timeout (1s)");
        EXPECT_EQ(row["exitCode"], 1);
    }
    ASSERT_TRUE(app.ok("pause_task", Json{{"taskId", task_id}}).is_null());
    // Counts match the closed rows once the last run is closed.
    ASSERT_TRUE(eventually([&] {
        auto detail = app.ok("get_task_detail", Json{{"taskId", task_id}});
        const auto& rows = detail["history"];
        const bool all_closed =
            std::none_of(rows.begin(), rows.end(), [](const Json& r) { return r["status"] == "running"; });
        return all_closed && detail["statistics"]["totalExecutions"] == rows.size() &&
               detail["statistics"]["failureCount"] == rows.size();
    }));
}

TEST_F(TaskRunsTest, RunsLeftRunningByAKilledAppAreClosedAtTheNextStart) {
    ASSERT_TRUE(util::write_file_atomic(workspace_ / "sleeper.py", sleeper(pid_file_)));
    std::string task_id;
    std::string execution_id;
    {
        HeadlessApp app(app_binary, home_);
        open_workspace(app);
        task_id = create(app, script_task());
        auto stub = app.ok("execute_task", Json{{"taskId", task_id}});
        execution_id = stub["id"].get<std::string>();
        auto run = wait_started(1);
        ::kill(app.process().pid(), SIGKILL);
        app.process().wait();
        ::kill(run.first, SIGKILL), ::kill(run.second, SIGKILL);
    }
    HeadlessApp app(app_binary, home_);
    open_workspace(app);
    auto detail = app.ok("get_execution_detail", Json{{"executionId", execution_id}});
    EXPECT_EQ(detail["execution"]["status"], "failure");
    EXPECT_EQ(detail["execution"]["errorMessage"], "Recovered interrupted running execution on startup after app restart");
    auto task = app.ok("get_task_detail", Json{{"taskId", task_id}});
    EXPECT_EQ(task["task"]["status"], "idle");
    EXPECT_EQ(task["statistics"]["failureCount"], 1);
    // The task can run again.
    auto again = app.ok("execute_task", Json{{"taskId", task_id}});
    EXPECT_EQ(again["status"], "running");
    ASSERT_TRUE(app.ok("cancel_task_execution", Json{{"executionId", again["id"]}}).is_null());
}

TEST_F(TaskRunsTest, ScheduleErrorsAreTheParsersTexts) {
    HeadlessApp app(app_binary, home_);
    open_workspace(app);
    struct Case {
        const char* schedule;
        const char* error;
    };
    const Case cases[] = {
        {"*/61 * * * * *", "Seconds must be between 1 and 59. ('61' specified.)"},
        {"0 0 */25 * * *", "Hours must be between 1 and 23. ('25' specified.)"},
        {"0 0 0 ? * Tue/2", "Invalid cron expression."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schedule);
        auto answer = app.call("create_task", Json{{"config", script_task(Json{{"type", "scheduled"},
                                                                                {"schedule_mode", "crontab"},
                                                                                {"schedules", {c.schedule}}})}});
        ASSERT_TRUE(answer.contains("err")) << answer.dump();
        EXPECT_THAT(answer["err"].get<std::string>(), testing::HasSubstr(c.error));
    }
    EXPECT_EQ(app.ok("get_tasks"), Json::array());
}

TEST_F(TaskRunsTest, OpenFromTheApplicationMenuSwitchesTheWindowsWorkspace) {
    HeadlessApp app(app_binary, home_);
    const auto other = home_.make_workspace("other");
    // Cancelling the picker changes nothing.
    ASSERT_TRUE(app.send(Json{{"menu", "open"}, {"window", "main"}}));
    auto cancelled = app.wait_dialog();
    ASSERT_TRUE(cancelled) << app.process().stderr_text();
    EXPECT_EQ((*cancelled)["title"], "Open Folder");
    EXPECT_EQ((*cancelled)["directory"], true);
    ASSERT_TRUE(app.send(Json{{"dialog", (*cancelled)["dialog"]}, {"pick", nullptr}}));

    ASSERT_TRUE(app.send(Json{{"menu", "open"}, {"window", "main"}}));
    auto picker = app.wait_dialog();
    ASSERT_TRUE(picker);
    ASSERT_TRUE(app.send(Json{{"dialog", (*picker)["dialog"]}, {"pick", other.string()}}));
    auto changed = app.wait_event("workspace-changed");
    ASSERT_TRUE(changed) << app.process().stderr_text();
    EXPECT_EQ(*changed, other.string());
    EXPECT_EQ(app.ok("get_current_workspace"), other.string());
    EXPECT_TRUE(fs::exists(other / ".rudevezivi")) << "the folder was opened as a workspace";
    std::size_t changes = 0;
    for (const auto& event : app.events())
        changes += event.value("event", "") == "workspace-changed";
    EXPECT_EQ(changes, 1u) << "the cancelled pick sent nothing";
}

TEST_F(TaskRunsTest, EachModuleLogsUnderItsOwnTarget) {
    {
        HeadlessApp app(app_binary, home_);
        open_workspace(app);
        app.process().close_stdin();
        ASSERT_EQ(app.process().wait(), 0);
    }
    auto log = util::read_file(home_.data_dir() / "logs" / "app.log");
    ASSERT_TRUE(log) << log.error();
    struct Case {
        const char* target;
        const char* message;  // the start of a message that module writes
    };
    const Case cases[] = {
        {"rudevezivi::runtime_lock", "[runtime-lock] acquired"},
        {"rudevezivi::services::resource_installer", "["},
        {"rudevezivi::services::local_bridge::startup", "["},
        {"rudevezivi::task_database", "["},
        {"rudevezivi::services::python_checker", "[python_checker]"},
        {"rudevezivi::workspace_context", "[WorkspaceContext]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_THAT(*log, testing::HasSubstr(fmt::format("[{}] {}", c.target, c.message)));
    }
    for (const char* moved : {"[runtime-lock]", "[python_checker]", "[WS]"})
        EXPECT_THAT(*log, testing::Not(testing::HasSubstr(fmt::format("[rudevezivi] {}", moved))));
}

TEST(InterfaceLanguage, EveryTextOfTheAppFollowsTheOneResolvedLanguage) {
    struct Case {
        const char* forced;  // RUDEVEZIVI_LANGUAGE; empty: unset
        const char* refused;   // text in the dispatcher's refusal
        const char* answered;  // text in a command's own error
    };
    // The user's preference says Chinese; a forced language wins over it, for every text alike.
    const Case cases[] = {
        {"en-US", "is not available yet", "choose a workspace first"},
        {"", "暂不可用", "请先选择工作区"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.forced);
        test_support::TempHome home;
        HeadlessApp app(app_binary, home, {{"RUDEVEZIVI_LANGUAGE", c.forced}, {"LANG", "en_US.UTF-8"}});
        auto preferences = app.ok("get_preferences");
        ASSERT_TRUE(preferences.is_object());
        preferences["language"] = "zh-CN";
        ASSERT_TRUE(app.ok("save_preferences", Json{{"preferences", preferences}}).is_null());
        auto refused = app.call("get_feishu_bridge_status");
        auto answered = app.call("get_tasks");
        ASSERT_TRUE(refused.contains("err") && answered.contains("err")) << refused.dump() << answered.dump();
        EXPECT_THAT(refused["err"].get<std::string>(), testing::HasSubstr(c.refused));
        EXPECT_THAT(answered["err"].get<std::string>(), testing::HasSubstr(c.answered));
    }
}

}  // namespace
}  // namespace rudevezivi
