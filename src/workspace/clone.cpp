#include "workspace/clone.hpp"

#include "util/spawn.hpp"
#include "util/text.hpp"
#include "workspace/messages.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

extern char** environ;

namespace rudevezivi::workspace {

namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

struct Child {
    pid_t pid = -1;
    int stderr_fd = -1;
};

// Starts `argv` (looked up on PATH) with standard error on a pipe, or with both standard output
// and error on it when `capture_stdout`. The error is the errno of a failed start.
std::expected<Child, int> spawn(const std::vector<std::string>& argv, bool capture_stdout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    if (capture_stdout)
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    util::close_inherited_descriptors(actions);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return std::unexpected(rc);
    }
    return Child{pid, fds[0]};
}

std::expected<int, int> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(errno);
    }
    return status;
}

bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

util::Result<void> check_git_installed() {
    auto child = spawn({"git", "--version"}, true);
    if (!child)
        return util::fail(bilingual("未安装 Git，请先安装 Git。", "Git is not installed. Please install Git first."));
    char buffer[256];
    while (::read(child->stderr_fd, buffer, sizeof buffer) > 0) {
    }
    ::close(child->stderr_fd);
    auto status = wait_for(child->pid);
    if (!status || !exited_ok(*status))
        return util::fail(bilingual("Git 未安装或无法运行", "Git is not installed or cannot be run"));
    return {};
}

std::string extract_repo_name(std::string_view address) {
    address = util::trim(address);
    const auto slash = address.rfind('/');
    std::string_view name = slash == std::string_view::npos ? address : address.substr(slash + 1);
    while (name.ends_with(".git"))
        name.remove_suffix(4);
    return std::string(name);
}

util::Result<std::string> clone_repository(std::string_view repository_url, const std::string& target_parent,
                                           const std::function<void(std::string)>& on_progress) {
    const std::string address(util::trim(repository_url));
    if (address.empty())
        return util::fail(bilingual("仓库地址不能为空", "The repository URL cannot be empty"));
    const std::string https_prefix = fmt::format("https://{}/", github_host);
    const std::string ssh_prefix = fmt::format("git@{}:", github_host);
    if (!address.starts_with(https_prefix) && !address.starts_with(ssh_prefix))
        return util::fail(bilingual("无效的 GitHub 地址。仅支持 {} 或 {} 格式。",
                                    "Invalid GitHub URL. Only {} or {} formats are supported.", https_prefix,
                                    ssh_prefix));
    RDZ_TRY_VOID(check_git_installed());
    const auto target = std::filesystem::path(target_parent) / extract_repo_name(address);
    std::error_code ec;
    if (std::filesystem::exists(target, ec))
        return util::fail(bilingual("目标目录已存在：{}。请删除它或选择其他位置。",
                                    "The target directory already exists: {}. Delete it or choose another location.",
                                    util::to_valid_utf8(target.native())));
    std::filesystem::create_directories(target_parent, ec);
    if (ec)
        return util::fail(bilingual("创建目录失败：{}", "Failed to create the directory: {}", ec.message()));

    // "--" keeps an address or path that begins with "-" from being read as an option.
    auto child = spawn({"git", "clone", "--progress", "--", address, target.string()}, false);
    if (!child)
        return util::fail(bilingual("运行 git clone 失败：{}", "Failed to run git clone: {}", errno_text(child.error())));
    std::vector<std::string> lines;
    std::string pending;
    char buffer[4096];
    bool reading = true;
    while (reading) {
        const ssize_t n = ::read(child->stderr_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!util::is_valid_utf8(line)) {
                reading = false;
                break;
            }
            if (on_progress)
                on_progress(line);
            lines.push_back(std::move(line));
        }
    }
    if (reading && !pending.empty() && util::is_valid_utf8(pending)) {
        if (on_progress)
            on_progress(pending);
        lines.push_back(pending);
    }
    ::close(child->stderr_fd);
    auto status = wait_for(child->pid);
    if (!status)
        return util::fail(bilingual("等待 git clone 结束时失败：{}", "Failed while waiting for git clone to finish: {}",
                                    errno_text(status.error())));
    if (!exited_ok(*status)) {
        std::filesystem::remove_all(target, ec);
        const auto text = util::join(lines, "\n");
        if (text.find("Repository not found") != std::string::npos || text.find("not found") != std::string::npos)
            return util::fail(bilingual("仓库不存在或无权访问", "The repository does not exist or access is denied"));
        if (text.find("Authentication failed") != std::string::npos)
            return util::fail(bilingual("认证失败，请检查 Git 凭据。", "Authentication failed. Please check your Git credentials."));
        if (text.find("Could not resolve host") != std::string::npos)
            return util::fail(bilingual("网络连接失败，请检查网络设置。", "Network connection failed. Please check your network settings."));
        return util::fail(bilingual("克隆失败：{}", "Clone failed: {}", std::string(util::trim(text))));
    }
    if (!util::is_valid_utf8(target.native()))
        return util::fail(bilingual("路径包含无效字符", "The path contains invalid characters"));
    return target.string();
}

}  // namespace rudevezivi::workspace
