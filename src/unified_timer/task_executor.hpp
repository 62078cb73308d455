#pragma once

#include "runtime/cancellation.hpp"
#include "task_database/task_types.hpp"
#include "unified_timer/child_process.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace rudevezivi::unified_timer {

// The limit of a script run whose task sets none.
inline constexpr std::int64_t default_script_timeout_seconds = 3600;

// What a script run is started with, resolved from a task's script path.
struct ScriptRunPlan {
    std::filesystem::path script_path;
    std::string script_path_text;  // invalid UTF-8 replaced
    std::filesystem::path working_directory;
    std::filesystem::path hesprin_root;
    ChildProcessOptions process;  // the interpreter with the script as its only argument
};

// Resolves `script_path` (relative to `workspace`), checks that it is a regular file and builds
// the run: no shell, the script's folder as working directory, PYTHONPATH led by the scripting
// home, PYTHONUTF8=1 and PYTHONIOENCODING=utf-8. Errors: "Script not found: {}", "Script path is
// not a file: {}", "Cannot resolve script directory for {}", the home-folder error, "Failed to
// build PYTHONPATH: {}".
[[nodiscard]] util::Result<ScriptRunPlan> plan_script_run(const std::string& python_executable,
                                                          const std::filesystem::path& workspace,
                                                          const std::string& script_path);

// The readable line stored in a run's metadata and logs; it is never executed.
[[nodiscard]] std::string describe_script_command(const ScriptRunPlan& plan, const std::string& python_executable);
// {"command", "scriptPath", "workingDirectory"} as compact JSON.
[[nodiscard]] std::string build_script_metadata(const std::string& script_path, const std::string& working_directory,
                                                const std::string& command);

struct TaskExecutorOptions {
    // The interpreter; empty: python3 from PATH when found, else the bare name "python3".
    std::string python_executable;
    // Asked before every run; empty: python3 must be on PATH.
    std::function<bool()> python_available;
    std::size_t output_limit = 4 * 1024 * 1024;  // bytes kept per stream
};

// Runs one script task by hand and returns its finished execution row; writes nothing to the
// database. Shared by the workspace, usable from several coroutines at once.
class TaskExecutor {
public:
    explicit TaskExecutor(TaskExecutorOptions options = {});

    // Errors are texts for the caller to record as a failed run: Python missing, blank or bad
    // script path, spawn failure. A time-out (the task's, or 3,600 s when it has none), a
    // cancellation through `cancel` or a failing script give a row with status "failure".
    boost::asio::awaitable<util::Result<task_database::ExecutionResult>> execute_task_with_execution(
        task_database::Task task, std::filesystem::path workspace, std::string execution_id,
        std::optional<std::int64_t> run_no, std::string start_time, std::optional<runtime::CancellationToken> cancel);

    [[nodiscard]] const std::string& python_executable() const { return options_.python_executable; }

private:
    TaskExecutorOptions options_;
};

// The interpreter an executor starts: python3 from PATH, or the bare name.
[[nodiscard]] std::string default_python_executable();

}  // namespace rudevezivi::unified_timer
