#include "unified_timer/child_process.hpp"

#include "util/spawn.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace rudevezivi::unified_timer {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string errno_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Closes a descriptor at the end of its scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

util::Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return util::fail(errno_text(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The child's environment: ours with the overrides applied.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::map<std::string, std::string> values;
    std::vector<std::string> order;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string key(text.substr(0, eq));
        if (!values.contains(key))
            order.push_back(key);
        values[key] = std::string(text.substr(eq + 1));
    }
    for (const auto& [key, value] : overrides) {
        if (!values.contains(key))
            order.push_back(key);
        values[key] = value;
    }
    std::vector<std::string> out;
    out.reserve(order.size());
    for (const auto& key : order)
        out.push_back(key + "=" + values[key]);
    return out;
}

// Reads what is available; false at end of file or on an error.
bool drain(int fd, std::string& sink, std::size_t limit, std::size_t& dropped) {
    char buffer[65536];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            const auto count = static_cast<std::size_t>(n);
            const auto room = sink.size() < limit ? limit - sink.size() : 0;
            sink.append(buffer, std::min(room, count));
            dropped += count - std::min(room, count);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;
    }
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

std::string with_drop_note(std::string text, std::size_t dropped) {
    if (dropped > 0)
        text += fmt::format("\n[... {} bytes omitted]", dropped);
    return text;
}

util::Result<ChildOutcome> run_child_process(const ChildProcessOptions& options, const runtime::CancellationToken* cancel) {
    auto out_pipe = make_pipe();
    if (!out_pipe)
        return util::fail(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe)
        return util::fail(err_pipe.error());
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake)
        return util::fail(errno_text(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A background run must not read the application's own input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe->write.get(), STDERR_FILENO);
    const std::string working_directory = options.working_directory.string();
    if (!working_directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
    util::close_inherited_descriptors(actions);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t all_defaults;
    sigfillset(&all_defaults);
    sigdelset(&all_defaults, SIGKILL);
    sigdelset(&all_defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setsigdefault(&attributes, &all_defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argument_texts;
    argument_texts.push_back(options.program);
    argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& text : argument_texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    auto environment = child_environment(options.environment_overrides);
    std::vector<char*> envp;
    for (auto& text : environment)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const bool search_path = options.program.find('/') == std::string::npos;
    const int spawn_error = search_path
                                ? ::posix_spawnp(&pid, options.program.c_str(), &actions, &attributes, argv.data(), envp.data())
                                : ::posix_spawn(&pid, options.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawn_error != 0)
        return util::fail(errno_text(spawn_error));
    out_pipe->write.reset();
    err_pipe->write.reset();
    ::fcntl(out_pipe->read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err_pipe->read.get(), F_SETFL, O_NONBLOCK);

    runtime::CancellationRegistration registration;
    if (cancel)
        registration = cancel->on_cancel([fd = wake.get()] {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
        });

    Fd process(pidfd_open(pid));
    ChildOutcome outcome;
    const auto started = SteadyClock::now();
    std::optional<SteadyClock::time_point> deadline;
    if (options.timeout)
        deadline = started + *options.timeout;
    std::optional<SteadyClock::time_point> drain_deadline;
    bool out_open = true;
    bool err_open = true;
    bool exited = false;
    int status = 0;

    auto kill_group = [&](ChildEnd why) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        exited = true;
        outcome.end = why;
        drain_deadline = SteadyClock::now() + std::chrono::milliseconds(200);
    };

    while (!exited || ((out_open || err_open) && SteadyClock::now() < *drain_deadline)) {
        if (!exited && cancel && cancel->is_cancelled()) {
            kill_group(ChildEnd::Cancelled);
            continue;
        }
        if (!exited && deadline && SteadyClock::now() >= *deadline) {
            kill_group(ChildEnd::TimedOut);
            continue;
        }
        pollfd fds[4];
        nfds_t count = 0;
        const int out_index = out_open ? static_cast<int>(count) : -1;
        if (out_open)
            fds[count++] = {out_pipe->read.get(), POLLIN, 0};
        const int err_index = err_open ? static_cast<int>(count) : -1;
        if (err_open)
            fds[count++] = {err_pipe->read.get(), POLLIN, 0};
        const int process_index = !exited && process ? static_cast<int>(count) : -1;
        if (process_index >= 0)
            fds[count++] = {process.get(), POLLIN, 0};
        const int wake_index = !exited ? static_cast<int>(count) : -1;
        if (wake_index >= 0)
            fds[count++] = {wake.get(), POLLIN, 0};

        auto until = exited ? *drain_deadline : deadline.value_or(SteadyClock::time_point::max());
        int wait_ms = -1;
        if (until != SteadyClock::time_point::max())
            wait_ms = static_cast<int>(std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count()));
        if (!exited && !process)  // no pidfd: look at the child now and then
            wait_ms = wait_ms < 0 ? 50 : std::min(wait_ms, 50);
        const int ready = ::poll(fds, count, wait_ms);
        if (ready < 0 && errno != EINTR) {
            const auto error = errno_text(errno);
            if (!exited)
                kill_group(ChildEnd::Cancelled);
            return util::fail(error);
        }
        if (out_index >= 0 && fds[out_index].revents != 0)
            out_open = drain(out_pipe->read.get(), outcome.stdout_bytes, options.output_limit, outcome.stdout_dropped);
        if (err_index >= 0 && fds[err_index].revents != 0)
            err_open = drain(err_pipe->read.get(), outcome.stderr_bytes, options.output_limit, outcome.stderr_dropped);
        if (!exited && (process_index < 0 || fds[process_index].revents != 0)) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                exited = true;
                outcome.end = WIFSIGNALED(status) ? ChildEnd::Signaled : ChildEnd::Exited;
                drain_deadline = SteadyClock::now() + options.drain_grace;
            } else if (done < 0 && errno != EINTR) {
                const auto error = errno_text(errno);
                ::kill(-pid, SIGKILL);
                return util::fail(error);
            }
        }
    }
    if (WIFEXITED(status))
        outcome.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    return outcome;
}

}  // namespace rudevezivi::unified_timer
