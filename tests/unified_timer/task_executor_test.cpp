#include "unified_timer/task_executor.hpp"

#include "temp_home.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace rudevezivi::unified_timer {
namespace {

using namespace std::chrono_literals;
using testing::run_until_done;
using testing::write_file;

class TaskExecutorTest : public ::testing::Test {
protected:
    task_database::Task task(std::string script_path, std::optional<std::int64_t> timeout = std::nullopt) {
        task_database::Task t;
        t.id = "t1";
        t.name = "demo";
        t.script_path = std::move(script_path);
        t.timeout = timeout;
        return t;
    }
    util::Result<task_database::ExecutionResult> run(const task_database::Task& t,
                                                     std::optional<runtime::CancellationToken> cancel = std::nullopt,
                                                     TaskExecutorOptions options = {}) {
        if (options.output_limit == 4 * 1024 * 1024)
            options.output_limit = 64 * 1024;
        TaskExecutor executor(std::move(options));
        auto result = run_until_done(executor.execute_task_with_execution(t, workspace_, "e1", 3, "2026-01-01T00:00:00Z",
                                                                          std::move(cancel)));
        if (!result)
            return util::fail(std::string("hung"));
        return std::move(*result);
    }

    test_support::TempHome home_;
    std::filesystem::path workspace_ = home_.make_workspace();
};

TEST_F(TaskExecutorTest, RunsTheScriptInItsFolderWithTheScriptingEnvironment) {
    write_file(workspace_ / "jobs" / "a.py",
               "import os, sys\n"
               "print(os.getcwd())\n"
               "print(os.environ['PYTHONPATH'])\n"
               "print(os.environ['PYTHONUTF8'], os.environ['PYTHONIOENCODING'], sys.stdin.read() == '')\n"
               "print('warn', file=sys.stderr)\n");
    auto row = run(task("  jobs/a.py  "));
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->status, "success");
    EXPECT_EQ(row->exit_code, 0);
    EXPECT_EQ(row->run_no, 3);
    EXPECT_EQ(row->stderr_text, "warn\n");
    EXPECT_FALSE(row->error_message) << "a successful run keeps stderr out of the error message";
    const auto hesprin = (home_.path() / ".rudevezivi" / "hesprin").string();
    const auto folder = std::filesystem::canonical(workspace_ / "jobs").string();
    EXPECT_EQ(row->stdout_text.substr(0, row->stdout_text.find('\n')), folder);
    EXPECT_NE(row->stdout_text.find("\n" + hesprin), std::string::npos);
    EXPECT_NE(row->stdout_text.find("1 utf-8 True"), std::string::npos);
    auto metadata = util::Json::parse(*row->metadata);
    std::vector<std::string> keys;
    for (auto& [key, value] : metadata.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"command", "scriptPath", "workingDirectory"}));
    EXPECT_EQ(metadata["scriptPath"], (workspace_ / "jobs" / "a.py").string());
}

TEST_F(TaskExecutorTest, FileNamesNeverReachAShell) {
    const auto script = workspace_ / "odd dir$(touch pwned)" / "x;touch pwned2 `id`.py";
    write_file(script, "print('ran')\n");
    auto row = run(task(script.string()));
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->status, "success");
    EXPECT_EQ(row->stdout_text, "ran\n");
    EXPECT_FALSE(std::filesystem::exists(workspace_ / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(script.parent_path() / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(script.parent_path() / "pwned2"));
}

TEST_F(TaskExecutorTest, FailuresBecomeFailedRows) {
    struct Case {
        const char* name;
        const char* script;
        int exit_code;
        const char* stderr_text;
    };
    const Case cases[] = {
        {"NonZeroExitWithoutStderr", "import sys\nsys.exit(2)\n", 2, ""},
        {"Crash", "raise RuntimeError('boom')\n", 1, nullptr},
        {"KilledBySignal", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(workspace_ / "f.py", c.script);
        auto row = run(task("f.py"));
        ASSERT_TRUE(row) << row.error();
        EXPECT_EQ(row->status, "failure");
        EXPECT_EQ(row->exit_code, c.exit_code);
        if (c.stderr_text) {
            EXPECT_EQ(row->stderr_text, c.stderr_text);
            EXPECT_FALSE(row->error_message);
        } else {
            EXPECT_NE(row->stderr_text.find("RuntimeError: boom"), std::string::npos);
            EXPECT_EQ(row->error_message, row->stderr_text);
        }
    }
}

TEST_F(TaskExecutorTest, TimeoutKillsTheWholeProcessGroup) {
    write_file(workspace_ / "hang.py",
               "import subprocess, sys, time\n"
               "child = subprocess.Popen(['sleep', '60'])\n"
               "open('child.pid', 'w').write(str(child.pid))\n"
               "print('a', flush=True)\n"
               "time.sleep(60)\n");
    auto row = run(task("hang.py", 1));
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->status, "failure");
    EXPECT_EQ(row->exit_code, 1);
    EXPECT_EQ(row->stdout_text, "");
    EXPECT_EQ(row->stderr_text, "Task execution timeout (1s)");
    EXPECT_EQ(row->error_message, row->stderr_text);
    std::ifstream pid_file(workspace_ / "child.pid");
    pid_t child = 0;
    ASSERT_TRUE(pid_file >> child);
    // The grandchild got SIGKILL with its group: gone, or a zombie waiting for its reaper.
    const auto stat_path = std::filesystem::path("/proc") / std::to_string(child) / "stat";
    std::string state = "gone";
    for (int i = 0; i < 200 && std::filesystem::exists(stat_path); ++i) {
        std::ifstream stat(stat_path);
        std::string pid_text, comm;
        stat >> pid_text >> comm >> state;
        if (state == "Z")
            break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(state == "gone" || state == "Z") << state;
}

TEST_F(TaskExecutorTest, LargeOutputIsBoundedAndNeverStallsTheScript) {
    write_file(workspace_ / "loud.py", "import sys\nsys.stdout.write('x' * (8 * 1024 * 1024))\nprint('end', file=sys.stderr)\n");
    auto row = run(task("loud.py", 60));
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->status, "success");
    EXPECT_EQ(row->stdout_text.substr(0, 64 * 1024), std::string(64 * 1024, 'x'));
    EXPECT_NE(row->stdout_text.find("bytes omitted]"), std::string::npos);
    EXPECT_LT(row->stdout_text.size(), 65 * 1024u);
    EXPECT_EQ(row->stderr_text, "end\n");
}

TEST_F(TaskExecutorTest, CancellationKillsTheRunAndSaysSo) {
    write_file(workspace_ / "slow.py", "import time\nprint('x', flush=True)\ntime.sleep(60)\n");
    runtime::CancellationToken token;
    std::thread canceller([token] {
        std::this_thread::sleep_for(200ms);
        token.cancel();
    });
    auto row = run(task("slow.py"), token);
    canceller.join();
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->status, "failure");
    EXPECT_EQ(row->exit_code, 1);
    EXPECT_EQ(row->stdout_text, "");
    EXPECT_TRUE(row->stderr_text == "The user manually terminated the task execution" ||
                row->stderr_text == "用户手动终止了任务执行")
        << row->stderr_text;
}

TEST_F(TaskExecutorTest, RunsThatCannotStartAnswerAnError) {
    std::filesystem::create_directories(workspace_ / "folder");
    struct Case {
        const char* name;
        std::string script_path;
        std::string error;
        TaskExecutorOptions options;
    };
    Case cases[] = {
        {"Blank", "   ", "Task t1 has empty script_path in database. Recreate or update the task before running it.", {}},
        {"Missing", "nope.py", "Script not found: " + (workspace_ / "nope.py").string(), {}},
        {"Folder", "folder", "Script path is not a file: " + (workspace_ / "folder").string(), {}},
        {"NoPython", "folder", "Python 3 is not installed or not in PATH.\n\nInstall via Homebrew: brew install python3",
         TaskExecutorOptions{.python_available = [] { return false; }}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = run(task(c.script_path), std::nullopt, c.options);
        ASSERT_FALSE(row);
        EXPECT_EQ(row.error(), c.error);
    }
    write_file(workspace_ / "ok.py", "pass\n");
    auto missing_interpreter = run(task("ok.py"), std::nullopt,
                                   TaskExecutorOptions{.python_executable = "/nonexistent/python3",
                                                       .python_available = [] { return true; }});
    ASSERT_FALSE(missing_interpreter);
    EXPECT_TRUE(missing_interpreter.error().starts_with("Failed to spawn script process: "))
        << missing_interpreter.error();
}

}  // namespace
}  // namespace rudevezivi::unified_timer
