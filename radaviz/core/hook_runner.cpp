#include "radaviz/core/hook_runner.hpp"

#include "radaviz/core/child_spawn.hpp"

#include "util/spawn.hpp"
#include "util/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <algorithm>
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

// Hooks run shell commands for up to a minute each; they get threads of their own. The pool is
// never destroyed, so a Notification hook still running at exit does not hold the process.
asio::thread_pool& hook_pool() {
    static auto* pool = new asio::thread_pool(4);
    return *pool;
}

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

// Collects up to the cap and then drains the rest, so the hook never blocks on a full pipe.
struct CappedReader {
    Fd fd;
    std::string buffer;
    bool done = false;

    void read_available() {
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
            if (n > 0) {
                const std::size_t room = hook_output_cap - std::min(hook_output_cap, buffer.size());
                buffer.append(chunk, std::min(room, static_cast<std::size_t>(n)));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            finish();  // end of stream, or a read error: keep what came before
            return;
        }
    }
    void finish() {
        done = true;
        fd.reset();
    }
};

// A running hook child; kills its process group if it is let go while still running.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            kill_tree();
            reap();
        }
    }
    [[nodiscard]] pid_t pid() const { return pid_; }

    void kill_tree() const {
        if (pid_ <= 0)
            return;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }

    // Waits for the exit without a limit; the status, or none when waiting failed.
    std::optional<int> reap() {
        int status = 0;
        for (;;) {
            const pid_t got = ::waitpid(pid_, &status, 0);
            if (got == pid_) {
                pid_ = -1;
                return status;
            }
            if (got < 0 && errno == EINTR)
                continue;
            pid_ = -1;
            return std::nullopt;
        }
    }

    // Waits for the exit until `deadline`. Ok(status), Timeout, or an error text.
    struct Exited {
        int status;
    };
    struct TimedOut {};
    std::variant<Exited, TimedOut, std::string> wait_until(std::optional<Clock::time_point> deadline) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        Fd pid_fd(pidfd);
        for (;;) {
            int status = 0;
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                pid_ = -1;
                return Exited{status};
            }
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                const std::string error = std::strerror(errno);
                pid_ = -1;
                return error;
            }
            int wait_ms = 50;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                if (left <= 0)
                    return TimedOut{};
                wait_ms = static_cast<int>(std::min<long long>(left, pid_fd.open() ? 60000 : 50));
            } else if (pid_fd.open()) {
                wait_ms = 60000;
            }
            if (pid_fd.open()) {
                pollfd entry{pid_fd.get(), POLLIN, 0};
                ::poll(&entry, 1, wait_ms);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 50)));
            }
        }
    }

private:
    pid_t pid_;
};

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

private:
    sigset_t set_{};
    sigset_t old_{};
};

std::vector<std::string> child_environment(const std::filesystem::path& cwd) {
    std::vector<std::string> env;
    constexpr std::string_view project_key = "RUREVO_PROJECT_DIR=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with(project_key))
            env.emplace_back(*entry);
    }
    env.push_back(std::string(project_key) + cwd.string());
    return env;
}

struct Spawned {
    std::unique_ptr<Child> child;
    Fd stdin_fd;
    Fd stdout_fd;
    Fd stderr_fd;
};

std::variant<Spawned, std::string> spawn_hook(const std::string& command_line, const std::filesystem::path& cwd) {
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

    std::vector<std::string> env = child_environment(cwd);
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = "sh";
    std::string flag = "-c";
    std::string text = command_line;
    char* argv[] = {program.data(), flag.data(), text.data(), nullptr};

    pid_t pid = 0;
    const int failed = ::posix_spawnp(&pid, "sh", &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        return std::string(std::strerror(failed));

    Spawned spawned{std::make_unique<Child>(pid), std::move(in->write), std::move(out->read), std::move(err->read)};
    set_nonblocking(spawned.stdin_fd.get());
    set_nonblocking(spawned.stdout_fd.get());
    set_nonblocking(spawned.stderr_fd.get());
    return spawned;
}

std::optional<Clock::time_point> deadline_after(std::chrono::seconds timeout) {
    const auto now = Clock::now();
    // Compared in whole seconds: a huge time-out must not overflow on its way to nanoseconds.
    if (timeout.count() >= std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count())
        return std::nullopt;
    return now + timeout;
}

int poll_timeout(std::optional<Clock::time_point> deadline) {
    if (!deadline)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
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

HookVerdict run_command(const HookCommand& command, std::string_view payload_json, HookEvent event,
                        const std::filesystem::path& cwd) {
    SigpipeGuard sigpipe_guard;
    auto spawned_or_error = spawn_hook(command.command, cwd);
    if (auto* error = std::get_if<std::string>(&spawned_or_error)) {
        spdlog::warn("Failed to spawn hook command={:?} error={:?}", command.command, *error);
        return {};
    }
    auto& spawned = std::get<Spawned>(spawned_or_error);
    const std::chrono::seconds timeout =
        command.timeout && *command.timeout > 0
            ? std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
                  std::min<std::uint64_t>(*command.timeout, std::numeric_limits<std::int64_t>::max())))
            : default_hook_timeout;
    const auto deadline = deadline_after(timeout);

    Fd stdin_fd = std::move(spawned.stdin_fd);
    std::size_t written = 0;
    CappedReader out{std::move(spawned.stdout_fd)};
    CappedReader err{std::move(spawned.stderr_fd)};
    if (payload_json.empty())
        stdin_fd.reset();

    bool timed_out = false;
    while (stdin_fd.open() || !out.done || !err.done) {
        std::vector<pollfd> entries;
        if (stdin_fd.open())
            entries.push_back({stdin_fd.get(), POLLOUT, 0});
        if (!out.done)
            entries.push_back({out.fd.get(), POLLIN, 0});
        if (!err.done)
            entries.push_back({err.fd.get(), POLLIN, 0});
        const int timeout_ms = poll_timeout(deadline);
        if (deadline && timeout_ms == 0 && Clock::now() >= *deadline) {
            timed_out = true;
            break;
        }
        const int ready = ::poll(entries.data(), entries.size(), timeout_ms);
        if (ready < 0 && errno != EINTR) {
            timed_out = false;
            break;
        }
        for (const auto& entry : entries) {
            if (entry.revents == 0)
                continue;
            if (entry.fd == stdin_fd.get()) {
                const ssize_t n = ::write(stdin_fd.get(), payload_json.data() + written, payload_json.size() - written);
                if (n > 0)
                    written += static_cast<std::size_t>(n);
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == payload_json.size())
                    stdin_fd.reset();  // done, or the hook stopped reading: either way, close it
            } else if (entry.fd == out.fd.get()) {
                out.read_available();
            } else if (entry.fd == err.fd.get()) {
                err.read_available();
            }
        }
    }

    if (!timed_out) {
        auto waited = spawned.child->wait_until(deadline);
        if (auto* exited = std::get_if<Child::Exited>(&waited)) {
            const int status = exited->status;
            const std::string stdout_text = rudevezivi::util::to_valid_utf8(out.buffer);
            const std::string stderr_text = rudevezivi::util::to_valid_utf8(err.buffer);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return parse_stdout(event, command.command, stdout_text);
            if (WIFEXITED(status) && WEXITSTATUS(status) == blocking_exit_status) {
                const std::string_view reason = rudevezivi::util::trim(stderr_text);
                HookVerdict verdict;
                verdict.decision = HookDecision::Deny;
                verdict.reason = reason.empty() ? fmt::format("blocked by hook `{}`", command.command)
                                                : std::string(reason);
                return verdict;
            }
            spdlog::warn("Hook failed (non-blocking) command={:?} event={} exit_code={} stderr={:?}", command.command,
                         event.name(), exit_code_field(status), rudevezivi::util::trim(stderr_text));
            return {};
        }
        if (auto* error = std::get_if<std::string>(&waited)) {
            spdlog::warn("Hook wait failed command={:?} error={:?}", command.command, *error);
            return {};
        }
    }
    stdin_fd.reset();
    out.finish();
    err.finish();
    spawned.child->kill_tree();
    spawned.child->reap();
    spdlog::warn("Hook timed out and was killed command={:?} event={} timeout_secs={}", command.command, event.name(),
                 timeout.count());
    return {};
}

HookResult run_hooks_blocking(const HookMap& hooks, const HookPayload& payload) {
    const HookEvent event = payload.hook_event_name;
    const auto subject = payload.match_subject();
    std::vector<const HookCommand*> commands;
    if (const auto found = hooks.find(event); found != hooks.end()) {
        for (const auto& group : found->second) {
            if (!matcher_matches(group.matcher, subject))
                continue;
            for (const auto& command : group.hooks)
                commands.push_back(&command);
        }
    }
    if (commands.empty())
        return {};
    auto payload_json = payload.to_json_text();
    if (!payload_json) {
        spdlog::warn("Failed to serialize hook payload event={} error={:?}", event.name(), payload_json.error());
        return {};
    }
    HookResult result;
    for (const auto* command : commands) {
        spdlog::debug("Running hook command={:?} event={}", command->command, event.name());
        result.absorb(run_command(*command, *payload_json, event, payload.cwd));
    }
    return result;
}

asio::awaitable<HookResult> run_hooks(const HookMap& hooks, const HookPayload& payload) {
    if (!has_hooks(hooks, payload.hook_event_name))
        co_return HookResult{};
    co_return co_await asio::co_spawn(
        hook_pool(),
        [&]() -> asio::awaitable<HookResult> { co_return run_hooks_blocking(hooks, payload); },
        asio::use_awaitable);
}

void notify(const HookMap& hooks, std::string session_id, std::filesystem::path cwd, std::string message) {
    if (!has_hooks(hooks, HookEvent::Notification))
        return;
    HookMap only_notification;
    only_notification.emplace(HookEvent::Notification, hooks.at(HookEvent::Notification));
    asio::post(hook_pool(), [hooks = std::move(only_notification), session_id = std::move(session_id),
                             cwd = std::move(cwd), message = std::move(message)]() mutable {
        HookPayload payload{std::move(session_id), std::move(cwd), HookEvent::Notification,
                            payload::Notification{std::move(message)}};
        (void)run_hooks_blocking(hooks, payload);
    });
}

}  // namespace radaviz::core::hooks
