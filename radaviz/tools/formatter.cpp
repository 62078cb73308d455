#include "radaviz/tools/formatter.hpp"

#include "radaviz/core/child_spawn.hpp"
#include "radaviz/tools/context.hpp"
#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cerrno>
#include <thread>

extern char** environ;

namespace radaviz::tools::formatter {

std::optional<std::vector<std::string>> formatter_command(const ToolContext& context, std::string_view file_path) {
    const auto& table = context.config.formatter;
    if (table.empty())
        return std::nullopt;
    const std::filesystem::path path{std::string(file_path)};
    const std::string name = path.filename().string();
    std::string key;
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0)
        key = name.substr(dot);
    for (const auto& [entry_name, entry] : table) {
        if (entry.disabled || entry.command.empty())
            continue;
        bool listed = false;
        for (const auto& extension : entry.extensions)
            listed = listed || extension == key;
        if (!listed)
            continue;
        std::vector<std::string> argv{entry.command.front()};
        bool placed = false;
        for (std::size_t i = 1; i < entry.command.size(); ++i) {
            if (entry.command[i] == "$FILE" || entry.command[i] == "{file}") {
                argv.emplace_back(file_path);
                placed = true;
            } else {
                argv.push_back(entry.command[i]);
            }
        }
        if (!placed)
            argv.emplace_back(file_path);
        return argv;
    }
    return std::nullopt;
}

namespace {

void run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    core::init_group_leader_attributes(attributes);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int started = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (started != 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    // Past the limit: the formatter and whatever it started go.
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

boost::asio::awaitable<void> try_format_file(std::string file_path, const ToolContext& context,
                                             std::chrono::milliseconds limit) {
    auto argv = formatter_command(context, file_path);
    if (!argv)
        co_return;
    auto job = [argv = std::move(*argv), limit] { run_and_wait(argv, limit); };
    (void)co_await rudevezivi::runtime::spawn_blocking("formatter", std::move(job));
}

}  // namespace radaviz::tools::formatter
