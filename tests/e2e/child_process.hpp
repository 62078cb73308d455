#pragma once

#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rudevezivi::test_support {

// A child process with pipes on its standard streams; killed if still running at destruction.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
        int in[2], out[2], err[2];
        ::pipe2(in, O_CLOEXEC), ::pipe2(out, O_CLOEXEC), ::pipe2(err, O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0), ::dup2(out[1], 1), ::dup2(err[1], 2);
            for (const auto& [name, value] : env)
                ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> args;
            for (const auto& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]), ::close(out[1]), ::close(err[1]);
        stdin_ = in[1], stdout_ = out[0], stderr_ = err[0];
        ::fcntl(stderr_, F_SETFL, O_NONBLOCK);
    }
    ~ChildProcess() {
        close_stdin();
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdout_), ::close(stderr_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool write_line(const std::string& line) {
        std::string text = line + "\n";
        return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void close_stdin() {
        if (stdin_ >= 0)
            ::close(stdin_), stdin_ = -1;
    }
    // The next line of standard output, or nothing when the deadline passes or the output ends.
    std::optional<std::string> read_line(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (true) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            // Standard error is drained too, so a chatty child never blocks on a full pipe.
            pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left.count())) <= 0)
                continue;
            drain_stderr();
            if (!(fds[0].revents & (POLLIN | POLLHUP)))
                continue;
            char chunk[4096];
            ssize_t n = ::read(stdout_, chunk, sizeof(chunk));
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Waits for the exit status (the code, or 128 + signal); nothing when the deadline passes.
    std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!status_) {
            drain_stderr();
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= until)
                return std::nullopt;
            pollfd fd{stderr_, POLLIN, 0};
            ::poll(&fd, 1, 20);
        }
        drain_stderr();
        return status_;
    }
    const std::string& stderr_text() {
        drain_stderr();
        return stderr_text_;
    }

private:
    void drain_stderr() {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(stderr_, chunk, sizeof(chunk))) > 0)
            stderr_text_.append(chunk, static_cast<std::size_t>(n));
    }
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    std::string buffer_;
    std::string stderr_text_;
    std::optional<int> status_;
};

}  // namespace rudevezivi::test_support
