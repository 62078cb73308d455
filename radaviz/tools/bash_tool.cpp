// The shell tool. What it does beyond the tool table's identity (name, level, self-gating, session
// shell state, spilling, background registry, classifier) is chosen here:
// - runs `bash -c` (else `sh -c`) on a pseudo-terminal with output post-processing off, stdin from
//   /dev/null, TERM=dumb and NO_COLOR=1, as the leader of a new session and process group;
// - time-out in milliseconds, 2 minutes by default and at most 10 minutes; past it the group is killed;
// - a critical-risk command is refused in every mode; others ask the gate with the command line as
//   the request's path and the risk level as details;
// - the working directory and exported variables a command leaves behind carry over to the next
//   command of the session;
// - a non-zero exit code makes the result an error and is stated after the output;
// - a background run registers a task, answers at once with its id and, when it ends, hands a
//   "<bash-notification>" notice to the session's completion notifier.
// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete pair; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "radaviz/tools/bash_tool.hpp"

#include "radaviz/core/bash_classifier.hpp"
#include "radaviz/core/paths.hpp"
#include "radaviz/core/tasks.hpp"
#include "radaviz/core/truncate.hpp"
#include "radaviz/tools/context.hpp"
#include "radaviz/tools/input_records.hpp"
#include "radaviz/tools/output_spill.hpp"
#include "runtime/runtime.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

extern char** environ;

namespace radaviz::tools {

namespace fs = std::filesystem;
using rudevezivi::runtime::CancellationToken;

namespace bash_tool {

namespace {

std::string shell_program() {
    if (::access("/bin/bash", X_OK) == 0)
        return "/bin/bash";
    return "/bin/sh";
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text = *entry;
        const auto eq = text.find('=');
        if (eq != std::string_view::npos)
            merged[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
    }
    for (const auto& [name, value] : overrides)
        merged[name] = value;
    merged["TERM"] = "dumb";
    merged["NO_COLOR"] = "1";
    merged["PAGER"] = "cat";
    merged["GIT_PAGER"] = "cat";
    std::vector<std::string> out;
    for (const auto& [name, value] : merged)
        out.push_back(name + "=" + value);
    return out;
}

std::string wrapped_command(const RunOptions& options) {
    if (!options.state_file)
        return options.command;
    // The state is written only when the command finishes without `exit`.
    const std::string file = options.state_file->string();
    std::string quoted = "'";
    for (char c : file) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return options.command + "\n__rdz_status=$?; { pwd -P; env -0; } > " + quoted +
           " 2>/dev/null; exit $__rdz_status";
}

}  // namespace

RunOutcome run_command(const RunOptions& options, const CancellationToken& cancel,
                       const std::function<void(std::string_view)>& on_output,
                       const std::function<void(std::uint32_t)>& on_started) {
    RunOutcome outcome;
    const std::string program = shell_program();
    const std::string script = wrapped_command(options);
    std::vector<std::string> env = child_environment(options.env);
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string cwd = options.cwd.string();

    const std::string chdir_failure = "cannot enter the working directory " + cwd + "\n";
    struct termios settings {};
    ::cfmakeraw(&settings);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, &settings, nullptr);
    if (pid < 0) {
        outcome.text = fmt::format("Failed to start the shell: {}", std::strerror(errno));
        return outcome;
    }
    if (pid == 0) {
        // Child: a new session made by forkpty, so its own process group.
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::close(null_fd);
        }
        ::signal(SIGPIPE, SIG_DFL);
        // Only async-signal-safe calls between fork and exec: the message was built before the fork.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            (void)::write(2, chdir_failure.data(), chdir_failure.size());
            ::_exit(1);
        }
        const char* argv[] = {program.c_str(), "-c", script.c_str(), nullptr};
        ::execve(program.c_str(), const_cast<char* const*>(argv), envp.data());
        ::_exit(127);
    }
    outcome.pid = static_cast<std::uint32_t>(pid);
    if (on_started)
        on_started(static_cast<std::uint32_t>(pid));

    OutputAccumulator accumulator(OutputAccumulator::shell_head_limit, OutputAccumulator::shell_tail_limit,
                                  options.spill_path);
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    std::array<char, 65536> buffer{};
    bool exited = false;
    int status = 0;
    std::optional<std::chrono::steady_clock::time_point> drain_until;
    for (;;) {
        if (!exited) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                exited = true;
                // Whatever the shell left running keeps the terminal open: read what is there, briefly.
                drain_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (!exited && (now >= deadline || cancel.is_cancelled())) {
            outcome.timed_out = !cancel.is_cancelled();
            outcome.cancelled = cancel.is_cancelled();
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            exited = true;
            drain_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        }
        if (drain_until && now >= *drain_until)
            break;
        struct pollfd watch {master, POLLIN, 0};
        const int ready = ::poll(&watch, 1, exited ? 20 : 50);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0) {
            if (exited)
                break;
            continue;
        }
        const ssize_t n = ::read(master, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (!exited) {
                // The terminal closed (EIO) before the shell was reaped: wait for it.
                if (::waitpid(pid, &status, 0) == pid)
                    exited = true;
            }
            break;
        }
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        accumulator.push(chunk);
        if (on_output)
            on_output(chunk);
    }
    ::close(master);
    if (!outcome.timed_out && !outcome.cancelled) {
        if (WIFEXITED(status))
            outcome.exit_code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            outcome.exit_code = 128 + WTERMSIG(status);
    }

    Captured captured = accumulator.finish();
    const std::string_view label = outcome.timed_out || outcome.cancelled ? "Partial output" : "Full output";
    std::optional<fs::path> spilled;
    std::string shown;
    if (captured.truncated) {
        spilled = finish_spill(std::move(captured.spill), captured.tail);
        const std::string joined = captured.head + fmt::format("\n\n[... {} bytes omitted ...]\n\n", captured.omitted) +
                                   captured.tail;
        shown = core::truncate::truncate_tool_output(joined, answer_limit);
    } else if (captured.head.size() > answer_limit) {
        spilled = spill_bytes(options.spill_path, captured.head);
        shown = core::truncate::truncate_tool_output(captured.head, answer_limit);
    } else {
        shown = std::move(captured.head);
    }
    outcome.spill_path = spilled;
    outcome.text = with_output_trailer(std::move(shown), spilled, label);
    return outcome;
}

}  // namespace bash_tool

std::string_view PtyBashTool::description() const {
    return "Executes a shell command with bash and returns its combined output. The working directory and exported "
           "variables carry over between calls of a session. Commands time out after 2 minutes by default (timeout "
           "in milliseconds, at most 600000); set run_in_background for long-running work and you will be notified "
           "when it ends. Long output is cut and saved to a file whose path is given. Write `description` as a short "
           "question the user can approve.";
}

nlohmann::json PtyBashTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", {"command"}},
        {"properties",
         {{"command", {{"type", "string"}, {"description", "The command to execute"}}},
          {"timeout", {{"type", "number"}, {"description", "Optional timeout in milliseconds (max 600000)"}}},
          {"description",
           {{"type", "string"},
            {"description", "A short question shown to the user to approve the command, e.g. \"Run the tests?\""}}},
          {"run_in_background",
           {{"type", "boolean"},
            {"description", "Run the command in the background and get a notice when it finishes"}}}}},
    };
}

namespace {

// Applies what the command left in `state_file` to the session's shell state.
void absorb_state(const fs::path& state_file, ShellState& state, const std::map<std::string, std::string>& before) {
    auto text = rudevezivi::util::read_file(state_file);
    std::error_code ec;
    fs::remove(state_file, ec);
    if (!text || text->empty())
        return;
    const auto newline = text->find('\n');
    if (newline == std::string::npos)
        return;
    std::map<std::string, std::string> after;
    std::string_view rest = std::string_view(*text).substr(newline + 1);
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos)
            after[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    static const std::set<std::string, std::less<>> volatile_names = {"_", "SHLVL", "PWD", "OLDPWD", "__rdz_status"};
    std::lock_guard lock(state.mutex);
    state.cwd = fs::path(text->substr(0, newline));
    for (const auto& [name, value] : after) {
        if (volatile_names.contains(name))
            continue;
        auto found = before.find(name);
        if (found == before.end() || found->second != value)
            state.env[name] = value;
    }
    for (const auto& [name, value] : before) {
        if (!volatile_names.contains(name) && !after.contains(name))
            state.env.erase(name);
    }
}

std::map<std::string, std::string> environment_with(const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text = *entry;
        const auto eq = text.find('=');
        if (eq != std::string_view::npos)
            merged[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
    }
    for (const auto& [name, value] : overrides)
        merged[name] = value;
    merged["TERM"] = "dumb";
    merged["NO_COLOR"] = "1";
    merged["PAGER"] = "cat";
    merged["GIT_PAGER"] = "cat";
    return merged;
}

// The output, then one empty line and how the command ended when that is worth saying.
std::string answer_text(const bash_tool::RunOutcome& outcome, std::uint64_t timeout_ms) {
    std::string note;
    if (outcome.timed_out)
        note = fmt::format("Command timed out after {} ms and was stopped.", timeout_ms);
    else if (outcome.cancelled)
        note = "Command was cancelled.";
    else if (outcome.exit_code && *outcome.exit_code != 0)
        note = fmt::format("Exit code: {}", *outcome.exit_code);
    std::string text = outcome.text;
    if (note.empty())
        return text;
    if (!text.empty())
        text += text.ends_with('\n') ? "\n" : "\n\n";
    return text + note;
}

}  // namespace

boost::asio::awaitable<ToolResult> PtyBashTool::execute(nlohmann::json input, const ToolContext& context) const {
    auto record = read_bash_input(input);
    if (!record)
        co_return ToolResult::error("Invalid input: " + record.error());
    if (record->command.find_first_not_of(" \t\r\n") == std::string::npos)
        co_return ToolResult::error("command must not be empty");
    using core::bash_classifier::BashRiskLevel;
    const BashRiskLevel risk = core::bash_classifier::classify_bash_command(record->command);
    if (risk == BashRiskLevel::Critical)
        co_return ToolResult::error(fmt::format(
            "Permission denied: this command is rated critical risk and is refused in every mode: {}", record->command));
    const std::string description = record->description ? *record->description : record->command;
    auto request = context.build_permission_request(
        "Bash", description, record->command,
        fmt::format("Risk: {}", core::bash_classifier::to_string(risk)), false);
    auto grant = co_await context.request_permission_inner(std::move(request));
    if (!grant)
        co_return ToolResult::error(grant.error().to_string());

    auto state = session_shell_state(context.session_id);
    bash_tool::RunOptions options;
    options.command = record->command;
    {
        std::lock_guard lock(state->mutex);
        options.cwd = state->cwd.value_or(context.working_dir);
        options.env = state->env;
    }
    const std::uint64_t timeout_ms = std::min(record->timeout.value_or(bash_tool::default_timeout_ms),
                                              bash_tool::max_timeout_ms);
    options.timeout = std::chrono::milliseconds(timeout_ms);
    const fs::path output_dir = core::paths::tool_output_dir();

    if (record->run_in_background) {
        auto task = core::BackgroundTask::create(description);
        // The job outlives the turn that started it; TaskStop and shutdown end it.
        rudevezivi::runtime::CancellationToken token;
        task.cancel_token = token;
        const std::string id = core::tasks::global_registry().register_task(std::move(task));
        options.spill_path = output_dir / (id + ".txt");
        std::optional<CompletionNotifier> notifier = context.completion_notifier;
        auto job = [options = std::move(options), token, id, notifier, timeout_ms](const rudevezivi::runtime::CancellationToken& shutdown) {
            auto stop_on_shutdown = shutdown.on_cancel([token] { token.cancel(); });
            auto& registry = core::tasks::global_registry();
            // The task record keeps whole lines: a line split across reads is joined first.
            std::string partial;
            auto on_output = [&](std::string_view chunk) {
                for (;;) {
                    const auto feed = chunk.find('\n');
                    if (feed == std::string_view::npos) {
                        partial.append(chunk);
                        return;
                    }
                    partial.append(chunk.substr(0, feed));
                    registry.append_output(id, partial);
                    partial.clear();
                    chunk.remove_prefix(feed + 1);
                }
            };
            auto outcome = bash_tool::run_command(options, token, on_output,
                                                  [&](std::uint32_t pid) { registry.set_pid(id, pid); });
            if (!partial.empty())
                registry.append_output(id, partial);
            if (outcome.spill_path)
                registry.set_output_file(id, *outcome.spill_path, outcome.timed_out || outcome.cancelled);
            std::string status;
            if (outcome.cancelled) {
                registry.cancel(id);
                status = "cancelled";
            } else if (outcome.timed_out) {
                registry.update_status(id, core::TaskStatus::failed("timed out"));
                status = "timed_out";
            } else if (outcome.exit_code && *outcome.exit_code == 0) {
                registry.complete(id);
                status = "completed";
            } else {
                registry.update_status(
                    id, core::TaskStatus::failed(fmt::format("exit code {}", outcome.exit_code.value_or(-1))));
                status = "failed";
            }
            const std::string exit_code = outcome.exit_code ? std::to_string(*outcome.exit_code) : "";
            if (notifier)
                notifier->notify(completion_notice("bash-notification",
                                                   {{"id", id}, {"status", status}, {"exit_code", exit_code}},
                                                   answer_text(outcome, timeout_ms)));
        };
        auto posted = rudevezivi::runtime::global().post_blocking("background shell " + id, std::move(job));
        if (!posted) {
            core::tasks::global_registry().update_status(id, core::TaskStatus::failed(posted.error()));
            co_return ToolResult::error("Failed to start the background command: " + posted.error());
        }
        co_return ToolResult::success(fmt::format(
            "Command running in background with ID: {}. You will be notified when it finishes; its output "
            "accumulates in the task's record.",
            id));
    }

    options.spill_path = output_dir / (rudevezivi::util::uuid_v4() + ".txt");
    const auto before = environment_with(options.env);
    options.state_file = fs::temp_directory_path() / ("rdz-shell-state-" + rudevezivi::util::uuid_v4());
    // Owner-only before the shell writes the environment into it.
    if (const int fd = ::open(options.state_file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0)
        ::close(fd);
    else
        options.state_file.reset();
    const CancellationToken cancel = context.cancel_token;
    auto job = [&options, cancel] { return bash_tool::run_command(options, cancel); };
    auto ran = co_await rudevezivi::runtime::spawn_blocking("shell command", std::move(job));
    if (!ran) {
        std::error_code ec;
        if (options.state_file)
            fs::remove(*options.state_file, ec);
        co_return ToolResult::error("Failed to run the command: " + ran.error());
    }
    if (options.state_file)
        absorb_state(*options.state_file, *state, before);
    const bool failed = ran->timed_out || ran->cancelled || !ran->exit_code || *ran->exit_code != 0;
    std::string text = answer_text(*ran, timeout_ms);
    co_return failed ? ToolResult::error(std::move(text)) : ToolResult::success(std::move(text));
}

}  // namespace radaviz::tools
