#include "radaviz/mcp/mcp_transport.hpp"

#include "radaviz/core/child_spawn.hpp"
#include "radaviz/mcp/jsonrpc.hpp"

#include "util/json.hpp"
#include "util/spawn.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <span>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace radaviz::mcp {
namespace {

using Json = nlohmann::json;
using rudevezivi::util::Result;
using rudevezivi::util::fail;

constexpr std::size_t stderr_tail_bytes = 2048;

// Reads `fd` until its end or a read error, handing each chunk to `consume`; a false answer
// stops early.
template <class Consume>
void read_until_closed(int fd, std::span<char> chunk, Consume consume) {
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !consume(std::string_view(chunk.data(), static_cast<std::size_t>(n))))
            return;
    }
}
constexpr std::size_t max_line_bytes = 64u * 1024 * 1024;

std::string describe_status(int status) {
    if (WIFEXITED(status))
        return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return fmt::format("killed by signal {}", WTERMSIG(status));
    return "ended";
}

std::string id_key(const Json& id) { return id.dump(); }

class StdioTransport final : public McpTransport {
public:
    StdioTransport(std::string name, pid_t pid, int stdin_fd, int stdout_fd, int stderr_fd)
        : name_(std::move(name)), pid_(pid), stdin_fd_(stdin_fd) {
        stdout_thread_ = std::thread([this, stdout_fd] { read_stdout(stdout_fd); });
        stderr_thread_ = std::thread([this, stderr_fd] { read_stderr(stderr_fd); });
    }

    ~StdioTransport() override {
        {
            std::lock_guard lock(write_mutex_);
            if (stdin_fd_ >= 0)
                ::close(stdin_fd_);
            stdin_fd_ = -1;
        }
        // A server that exits on end of input gets a moment; then its whole group is ended.
        if (!wait_for_exit(std::chrono::milliseconds(1500))) {
            ::kill(-pid_, SIGTERM);
            if (!wait_for_exit(std::chrono::milliseconds(1500))) {
                ::kill(-pid_, SIGKILL);
                ::kill(pid_, SIGKILL);
            }
        }
        if (stdout_thread_.joinable())
            stdout_thread_.join();
        if (stderr_thread_.joinable())
            stderr_thread_.join();
        std::lock_guard lock(mutex_);
        if (!exit_status_) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    Result<Json> request(std::string_view method, Json params, std::chrono::milliseconds timeout) override {
        Json id;
        {
            std::lock_guard lock(mutex_);
            id = next_id_++;
            pending_[id_key(id)] = std::nullopt;
        }
        Json message = jsonrpc_message(method, std::move(params), id);
        if (auto sent = send_line(message); !sent) {
            forget(id);
            return fail(fmt::format("MCP server '{}': could not send '{}': {}", name_, method, sent.error()));
        }
        std::unique_lock lock(mutex_);
        const auto key = id_key(id);
        const bool answered = changed_.wait_for(lock, timeout, [&] { return pending_[key].has_value() || closed_; });
        auto reply = std::move(pending_[key]);
        pending_.erase(key);
        if (!answered || (!reply && !closed_))
            return fail(fmt::format("MCP server '{}' did not answer '{}' within {} ms", name_, method, timeout.count()));
        if (!reply) {
            std::string status = exit_status_ ? describe_status(*exit_status_) : "closed its output";
            std::string tail(rudevezivi::util::trim(stderr_tail_));
            return fail(fmt::format("MCP server '{}' exited before answering '{}' ({}){}{}", name_, method, status,
                                    tail.empty() ? "" : ": ", rudevezivi::util::to_valid_utf8(tail)));
        }
        lock.unlock();
        return reply_result(*reply, name_, method);
    }

    Result<void> notify(std::string_view method, Json params) override {
        Json message = jsonrpc_message(method, std::move(params));
        return send_line(message);
    }

private:
    void forget(const Json& id) {
        std::lock_guard lock(mutex_);
        pending_.erase(id_key(id));
    }

    Result<void> send_line(const Json& message) {
        std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
        line.push_back('\n');
        std::lock_guard lock(write_mutex_);
        if (stdin_fd_ < 0)
            return fail("the server's input is closed");
        // SIGPIPE from a server that died must not end the engine: block it for this write.
        sigset_t pipe_set;
        sigset_t old_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
        std::size_t written = 0;
        int error = 0;
        while (written < line.size()) {
            const ssize_t n = ::write(stdin_fd_, line.data() + written, line.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = errno;
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
        if (error != 0)
            return fail(std::strerror(error));
        return {};
    }

    void read_stdout(int fd) {
        std::string buffer;
        char chunk[65536];
        read_until_closed(fd, chunk, [&](std::string_view bytes) {
            buffer.append(bytes);
            std::size_t start = 0;
            for (auto end = buffer.find('\n', start); end != std::string::npos; end = buffer.find('\n', start)) {
                handle_line(std::string_view(buffer).substr(start, end - start));
                start = end + 1;
            }
            buffer.erase(0, start);
            if (buffer.size() <= max_line_bytes)
                return true;
            spdlog::warn("[mcp] server '{}' sent a line over {} bytes; closing", name_, max_line_bytes);
            return false;
        });
        ::close(fd);
        int status = 0;
        // The output closed: the server ended (or closed it). Collect its status when it is gone.
        std::optional<int> exit_status;
        for (int attempt = 0; attempt < 40; ++attempt) {
            {
                std::lock_guard lock(mutex_);
                if (exit_status_)
                    break;
            }
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_status = status;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (exit_status)
            exit_status_ = exit_status;
        changed_.notify_all();
    }

    void read_stderr(int fd) {
        char chunk[4096];
        read_until_closed(fd, chunk, [&](std::string_view bytes) {
            std::lock_guard lock(mutex_);
            stderr_tail_.append(bytes);
            if (stderr_tail_.size() > stderr_tail_bytes)
                stderr_tail_.erase(0, stderr_tail_.size() - stderr_tail_bytes);
            return true;
        });
        ::close(fd);
    }

    void handle_line(std::string_view line) {
        if (rudevezivi::util::trim(line).empty())
            return;
        Json message = rudevezivi::util::json_depth_overflow(line) ? Json(nullptr) : Json::parse(line, nullptr, false);
        if (message.is_discarded() || !message.is_object()) {
            spdlog::debug("[mcp] server '{}' wrote a line that is not a JSON-RPC message ({} bytes)", name_,
                          line.size());
            return;
        }
        const bool has_method = message.contains("method");
        if (message.contains("id") && !has_method) {
            std::lock_guard lock(mutex_);
            const auto found = pending_.find(id_key(message["id"]));
            if (found != pending_.end()) {
                found->second = std::move(message);
                changed_.notify_all();
            }
            return;
        }
        if (has_method && message.contains("id")) {
            // Requests from the server: answer pings, refuse what this client does not offer.
            Json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
            if (message["method"] == "ping")
                reply["result"] = Json::object();
            else
                reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
            (void)send_line(reply);
        }
    }

    bool wait_for_exit(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (exit_status_)
            return true;
        lock.unlock();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            lock.lock();
            if (exit_status_)
                return true;
            if (closed_) {
                // The reader may have given up collecting; try ourselves.
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    exit_status_ = status;
                    return true;
                }
            }
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string name_;
    pid_t pid_;
    std::mutex write_mutex_;
    int stdin_fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::optional<Json>> pending_;
    std::int64_t next_id_ = 1;
    bool closed_ = false;
    std::optional<int> exit_status_;
    std::string stderr_tail_;
    std::thread stdout_thread_;
    std::thread stderr_thread_;
};

}  // namespace

Result<std::unique_ptr<McpTransport>> start_stdio_transport(StdioLaunch launch) {
    int in[2];
    int out[2];
    int err[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return fail(fmt::format("MCP server '{}': could not create pipes: {}", launch.server_name, std::strerror(errno)));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return fail(fmt::format("MCP server '{}': could not create pipes: {}", launch.server_name, std::strerror(errno)));
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
        return fail(fmt::format("MCP server '{}': could not create pipes: {}", launch.server_name, std::strerror(errno)));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (launch.working_dir)
        posix_spawn_file_actions_addchdir_np(&actions, launch.working_dir->c_str());
    rudevezivi::util::close_inherited_descriptors(actions);
    posix_spawnattr_t attributes;
    core::init_group_leader_attributes(attributes);  // the group dies with its leader

    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (!launch.env.contains(std::string(name)))
            env.emplace_back(text);
    }
    for (const auto& [name, value] : launch.env)
        env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_storage{launch.command};
    argv_storage.insert(argv_storage.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int failed = ::posix_spawnp(&pid, launch.command.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (failed != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return fail(fmt::format("MCP server '{}': could not start '{}': {}", launch.server_name, launch.command,
                                std::strerror(failed)));
    }
    return std::unique_ptr<McpTransport>(
        std::make_unique<StdioTransport>(launch.server_name, pid, in[1], out[0], err[0]));
}

}  // namespace radaviz::mcp
