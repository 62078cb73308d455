// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete pair; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "radaviz/core/hook_runner.hpp"

#include "radaviz/core/child_spawn.hpp"

#include "util/spawn.hpp"
#include "util/text.hpp"

#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <variant>
#include <limits>
#include <vector>

extern char** environ;

namespace radaviz::core::hooks {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool open() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

std::optional<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// SIGPIPE from writing to a hook that stopped reading must not end the process: the write
// reports EPIPE instead. The signal is blocked for this thread and any pending one consumed.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~SigpipeGuard() {
        const timespec zero{0, 0};
        while (sigtimedwait(&set_, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t set_{};
    sigset_t old_{};
};

std::vector<std::string> child_environment(const std::filesystem::path& cwd, const HookCommand& command) {
    std::vector<std::string> env;
    constexpr std::string_view project_key = "RUREVO_PROJECT_DIR=";
    constexpr std::string_view plugin_name_key = "RUREVO_PLUGIN_NAME=";
    constexpr std::string_view plugin_root_key = "RUREVO_PLUGIN_ROOT=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with(project_key) && !text.starts_with(plugin_name_key) && !text.starts_with(plugin_root_key))
            env.emplace_back(text);
    }
    env.push_back(std::string(project_key) + cwd.string());
    if (command.plugin_source) {  // hooks contributed by a plugin learn which one and where it lives
        env.push_back(std::string(plugin_name_key) + command.plugin_source->first);
        env.push_back(std::string(plugin_root_key) + command.plugin_source->second);
    }
    return env;
}

struct Spawned {
    pid_t pid = -1;
    Fd stdin_fd;
    Fd stdout_fd;
    Fd stderr_fd;
};

std::variant<Spawned, std::string> spawn_hook(const HookCommand& command, const std::filesystem::path& cwd) {
    auto in = make_pipe();
    auto out = make_pipe();
    auto err = make_pipe();
    if (!in || !out || !err)
        return std::string("could not create pipes: ") + std::strerror(errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    rudevezivi::util::close_inherited_descriptors(actions);

    posix_spawnattr_t attributes;
    core::init_group_leader_attributes(attributes);  // the group dies with its leader

    std::vector<std::string> env = child_environment(cwd, command);
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = "sh";
    std::string flag = "-c";
    std::string text = command.command;
    char* argv[] = {program.data(), flag.data(), text.data(), nullptr};

    pid_t pid = 0;
    const int failed = ::posix_spawnp(&pid, "sh", &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        return std::string(std::strerror(failed));
    Spawned spawned{pid, std::move(in->write), std::move(out->read), std::move(err->read)};
    set_nonblocking(spawned.stdin_fd.get());
    set_nonblocking(spawned.stdout_fd.get());
    set_nonblocking(spawned.stderr_fd.get());
    return spawned;
}

// One running hook, driven on the awaiting coroutine's executor: its pipes and its exit are
// awaited, so a hook that hangs holds no thread. Letting it go while the child still runs
// kills the child's process group.
class HookProcess {
public:
    HookProcess(const asio::any_io_executor& executor, Spawned spawned, std::string_view payload)
        : pid_(spawned.pid), in_(executor), out_(executor), err_(executor), exit_(executor), payload_(payload) {
        in_.assign(std::exchange(spawned.stdin_fd, Fd()).release());
        out_.assign(std::exchange(spawned.stdout_fd, Fd()).release());
        err_.assign(std::exchange(spawned.stderr_fd, Fd()).release());
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd >= 0)
            exit_.assign(pidfd);
    }
    HookProcess(const HookProcess&) = delete;
    HookProcess& operator=(const HookProcess&) = delete;
    ~HookProcess() {
        close_pipes();
        if (pid_ > 0) {
            kill_tree();
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // Payload in, both outputs out, then the exit. Returns early once cancelled.
    asio::awaitable<void> run() {
        using namespace asio::experimental::awaitable_operators;
        // Named first: g++ 12 mishandles awaitable temporaries inside a co_await expression.
        auto writing = write_input();
        auto reading_out = read_capped(out_, stdout_);
        auto reading_err = read_capped(err_, stderr_);
        auto all = std::move(writing) && std::move(reading_out) && std::move(reading_err);
        co_await std::move(all);
        if (!cancelled(co_await asio::this_coro::cancellation_state))
            co_await wait_exit();
    }

    // Waits for the exit without a limit (also after a kill).
    asio::awaitable<void> wait_exit() {
        while (pid_ > 0) {
            int status = 0;
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                pid_ = -1;
                status_ = status;
                co_return;
            }
            if (got < 0 && errno != EINTR) {
                wait_error_ = std::strerror(errno);
                pid_ = -1;
                co_return;
            }
            if (got < 0)
                continue;
            if (cancelled(co_await asio::this_coro::cancellation_state))
                co_return;
            if (exit_.is_open()) {
                if (!co_await wait_ready(exit_, asio::posix::stream_descriptor::wait_read))
                    co_return;
            } else {
                asio::steady_timer tick(exit_.get_executor(), std::chrono::milliseconds(20));
                auto [error] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
                if (error == asio::error::operation_aborted)
                    co_return;
            }
        }
    }

    void kill_tree() const {
        if (pid_ <= 0)
            return;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }
    void close_pipes() {
        boost::system::error_code ignored;
        in_.close(ignored);
        out_.close(ignored);
        err_.close(ignored);
    }

    [[nodiscard]] const std::optional<int>& status() const { return status_; }
    [[nodiscard]] const std::optional<std::string>& wait_error() const { return wait_error_; }
    [[nodiscard]] const std::string& standard_output() const { return stdout_; }
    [[nodiscard]] const std::string& standard_error() const { return stderr_; }

private:
    static bool cancelled(const asio::cancellation_state& state) {
        return state.cancelled() != asio::cancellation_type::none;
    }

    // Writes what the pipe takes at once and waits only when it is full, so a hook that already
    // exited (EPIPE) or reads its input never leaves the writer waiting for a readiness event.
    asio::awaitable<void> write_input() {
        std::size_t written = 0;
        while (in_.is_open() && written < payload_.size()) {
            ssize_t n = 0;
            int write_error = 0;
            {
                SigpipeGuard guard;
                n = ::write(in_.native_handle(), payload_.data() + written, payload_.size() - written);
                write_error = errno;  // before the guard's clean-up overwrites it
            }
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && write_error == EINTR)
                continue;
            if (n < 0 && write_error != EAGAIN && write_error != EWOULDBLOCK)
                break;  // the hook stopped reading
            if (!co_await wait_ready(in_, asio::posix::stream_descriptor::wait_write))
                break;
        }
        boost::system::error_code ignored;
        in_.close(ignored);
    }

    // Waits until `stream` is ready, re-checking at least every 100 ms (a readiness edge that
    // another thread of the executor picked up is then noticed anyway). False once cancelled.
    static asio::awaitable<bool> wait_ready(asio::posix::stream_descriptor& stream,
                                            asio::posix::stream_descriptor::wait_type what) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer tick(stream.get_executor(), std::chrono::milliseconds(100));
        auto ready = stream.async_wait(what, asio::as_tuple(asio::use_awaitable));
        auto ticked = tick.async_wait(asio::as_tuple(asio::use_awaitable));
        auto first = std::move(ready) || std::move(ticked);
        (void)co_await std::move(first);
        co_return !cancelled(co_await asio::this_coro::cancellation_state);
    }

    // Keeps the first `hook_output_cap` bytes and drains the rest, so the hook never blocks on a
    // full pipe; stops at end of stream or on an error, keeping what came before.
    static asio::awaitable<void> read_capped(asio::posix::stream_descriptor& stream, std::string& buffer) {
        std::array<char, 16384> chunk{};
        while (stream.is_open()) {
            auto [error, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            const std::size_t room = hook_output_cap - std::min(hook_output_cap, buffer.size());
            buffer.append(chunk.data(), std::min(room, n));
            if (error)
                break;
        }
        boost::system::error_code ignored;
        stream.close(ignored);
    }

    pid_t pid_;
    asio::posix::stream_descriptor in_;
    asio::posix::stream_descriptor out_;
    asio::posix::stream_descriptor err_;
    asio::posix::stream_descriptor exit_;
    std::string_view payload_;
    std::string stdout_;
    std::string stderr_;
    std::optional<int> status_;
    std::optional<std::string> wait_error_;
};

std::optional<Clock::time_point> deadline_after(std::chrono::seconds timeout) {
    // Beyond a century means never; timers near the end of the clock's range misbehave.
    if (timeout >= std::chrono::hours(24 * 365 * 100))
        return std::nullopt;
    const auto now = Clock::now();
    // Compared in whole seconds: a huge time-out must not overflow on its way to nanoseconds.
    if (timeout.count() >= std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count())
        return std::nullopt;
    return now + timeout;
}

bool is_identifier_list(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '|';
    });
}

// Shell-style wildcard over the whole subject; none when the pattern is malformed.
std::optional<bool> wildcard_matches(std::string_view pattern, std::string_view subject) {
    std::string expression;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '*') {
            expression += ".*";
        } else if (c == '?') {
            expression += ".";
        } else if (c == '[') {
            const std::size_t start = i + 1;
            std::size_t j = start;
            if (j < pattern.size() && pattern[j] == '!')
                ++j;
            if (j < pattern.size() && pattern[j] == ']')
                ++j;
            while (j < pattern.size() && pattern[j] != ']')
                ++j;
            if (j >= pattern.size())
                return std::nullopt;
            std::string_view members = pattern.substr(start, j - start);
            expression += '[';
            if (members.starts_with('!')) {
                expression += '^';
                members.remove_prefix(1);
            }
            for (char m : members) {
                if (m == '\\' || m == '[' || m == ']' || m == '^')
                    expression += '\\';
                expression += m;
            }
            expression += ']';
            i = j;
        } else {
            expression += RE2::QuoteMeta(std::string_view(&pattern[i], 1));
        }
    }
    RE2::Options options;
    options.set_log_errors(false);
    options.set_dot_nl(true);
    RE2 compiled(expression, options);
    if (!compiled.ok())
        return std::nullopt;
    return RE2::FullMatch(subject, compiled);
}

std::string exit_code_field(int status) {
    if (WIFEXITED(status))
        return std::to_string(WEXITSTATUS(status));
    return "none";
}

}  // namespace

bool matcher_matches(const std::optional<std::string>& matcher, const std::optional<std::string>& subject) {
    const std::string_view trimmed = matcher ? rudevezivi::util::trim(*matcher) : std::string_view{};
    if (trimmed.empty() || !subject || trimmed == "*")
        return true;
    if (is_identifier_list(trimmed)) {
        const auto pieces = rudevezivi::util::split(trimmed, "|");
        return std::find(pieces.begin(), pieces.end(), *subject) != pieces.end();
    }
    RE2::Options options;
    options.set_log_errors(false);
    RE2 expression(trimmed, options);
    if (expression.ok())
        return RE2::PartialMatch(*subject, expression);
    return wildcard_matches(trimmed, *subject).value_or(false);
}

bool has_hooks(const HookMap& hooks, HookEvent event) {
    const auto found = hooks.find(event);
    if (found == hooks.end())
        return false;
    return std::any_of(found->second.begin(), found->second.end(),
                       [](const HookMatcher& group) { return !group.hooks.empty(); });
}

namespace {

std::chrono::seconds effective_timeout(const HookCommand& command) {
    if (!command.timeout || *command.timeout == 0)
        return default_hook_timeout;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::min<std::uint64_t>(*command.timeout, std::numeric_limits<std::int64_t>::max())));
}

HookVerdict judge(const HookCommand& command, HookEvent event, int status, const std::string& out,
                  const std::string& err) {
    const std::string stdout_text = rudevezivi::util::to_valid_utf8(out);
    const std::string stderr_text = rudevezivi::util::to_valid_utf8(err);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return parse_stdout(event, command.command, stdout_text);
    if (WIFEXITED(status) && WEXITSTATUS(status) == blocking_exit_status) {
        const std::string_view reason = rudevezivi::util::trim(stderr_text);
        HookVerdict verdict;
        verdict.decision = HookDecision::Deny;
        verdict.reason = reason.empty() ? fmt::format("blocked by hook `{}`", command.command) : std::string(reason);
        return verdict;
    }
    spdlog::warn("Hook failed (non-blocking) command={:?} event={} exit_code={} stderr={:?}", command.command,
                 event.name(), exit_code_field(status), rudevezivi::util::trim(stderr_text));
    return {};
}

// Runs `task` to its end on a private io_context: the blocking forms of the runner.
template <class T>
T run_here(asio::awaitable<T> task) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return result.get();
}

}  // namespace

asio::awaitable<HookVerdict> run_command_async(const HookCommand& command, std::string_view payload_json,
                                               HookEvent event, const std::filesystem::path& cwd) {
    auto spawned_or_error = spawn_hook(command, cwd);
    if (auto* error = std::get_if<std::string>(&spawned_or_error)) {
        spdlog::warn("Failed to spawn hook command={:?} error={:?}", command.command, *error);
        co_return HookVerdict{};
    }
    const auto timeout = effective_timeout(command);
    const auto deadline = deadline_after(timeout);
    const auto executor = co_await asio::this_coro::executor;
    HookProcess process(executor, std::move(std::get<Spawned>(spawned_or_error)), payload_json);

    bool finished = true;
    if (deadline) {
        asio::steady_timer timer(executor);
        timer.expires_at(*deadline);
        using namespace asio::experimental::awaitable_operators;
        auto running = process.run();
        auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto first = std::move(running) || std::move(expired);
        finished = (co_await std::move(first)).index() == 0;
    } else {
        co_await process.run();
    }
    if (finished) {
        if (process.status())
            co_return judge(command, event, *process.status(), process.standard_output(), process.standard_error());
        if (process.wait_error()) {
            spdlog::warn("Hook wait failed command={:?} error={:?}", command.command, *process.wait_error());
            co_return HookVerdict{};
        }
    }
    process.close_pipes();
    process.kill_tree();
    co_await process.wait_exit();
    spdlog::warn("Hook timed out and was killed command={:?} event={} timeout_secs={}", command.command, event.name(),
                 timeout.count());
    co_return HookVerdict{};
}

HookVerdict run_command(const HookCommand& command, std::string_view payload_json, HookEvent event,
                        const std::filesystem::path& cwd) {
    return run_here(run_command_async(command, payload_json, event, cwd));
}

namespace {

// The commands of the payload's event whose matcher fits, in group and list order.
std::vector<const HookCommand*> select_commands(const HookMap& hooks, const HookPayload& payload) {
    const auto subject = payload.match_subject();
    std::vector<const HookCommand*> commands;
    if (const auto found = hooks.find(payload.hook_event_name); found != hooks.end()) {
        for (const auto& group : found->second) {
            if (!matcher_matches(group.matcher, subject))
                continue;
            for (const auto& command : group.hooks)
                commands.push_back(&command);
        }
    }
    return commands;
}

}  // namespace

asio::awaitable<HookResult> run_hooks(const HookMap& hooks, const HookPayload& payload) {
    const HookEvent event = payload.hook_event_name;
    const auto commands = select_commands(hooks, payload);
    if (commands.empty())
        co_return HookResult{};
    auto payload_json = payload.to_json_text();
    if (!payload_json) {
        spdlog::warn("Failed to serialize hook payload event={} error={:?}", event.name(), payload_json.error());
        co_return HookResult{};
    }
    HookResult result;
    for (const auto* command : commands) {
        spdlog::debug("Running hook command={:?} event={}", command->command, event.name());
        result.absorb(co_await run_command_async(*command, *payload_json, event, payload.cwd));
    }
    co_return result;
}

HookResult run_hooks_blocking(const HookMap& hooks, const HookPayload& payload) {
    return run_here(run_hooks(hooks, payload));
}

namespace {

asio::awaitable<void> notify_task(HookMap hooks, HookPayload payload) {
    (void)co_await run_hooks(hooks, payload);
}

}  // namespace

void notify(const HookMap& hooks, std::string session_id, std::filesystem::path cwd, std::string message) {
    if (!has_hooks(hooks, HookEvent::Notification))
        return;
    if (!rudevezivi::runtime::is_io_thread())
        return;  // outside the run time nothing is started
    notify_on(rudevezivi::runtime::Runtime::global().executor(), hooks, std::move(session_id), std::move(cwd),
              std::move(message));
}

void notify_on(const asio::any_io_executor& executor, const HookMap& hooks, std::string session_id,
               std::filesystem::path cwd, std::string message) {
    if (!has_hooks(hooks, HookEvent::Notification))
        return;
    HookMap only_notification;
    only_notification.emplace(HookEvent::Notification, hooks.at(HookEvent::Notification));
    HookPayload payload{std::move(session_id), std::move(cwd), HookEvent::Notification,
                        payload::Notification{std::move(message)}};
    asio::co_spawn(executor, notify_task(std::move(only_notification), std::move(payload)), asio::detached);
}

}  // namespace radaviz::core::hooks
