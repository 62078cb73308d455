#include "app/runtime_lock.hpp"

#include "app/home.hpp"
#include "app_context/language.hpp"
#include "shell/shell.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace rudevezivi::app::runtime_lock {

namespace {
constexpr util::LogTarget module_log("rudevezivi::runtime_lock");

// A stale file that cannot be removed is found again on every attempt; give up after this many.
constexpr int max_attempts = 8;

std::optional<LockInfo> read_lock(const std::filesystem::path& path) {
    auto text = util::read_file(path);
    if (!text)
        return std::nullopt;
    return parse_lock_info(*text);
}

bool is_ours(const std::filesystem::path& path) {
    auto info = read_lock(path);
    return info && info->pid == ::getpid() && info->product == product_id;
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

}  // namespace

RuntimeLockGuard::~RuntimeLockGuard() {
    if (!path_.empty() && is_ours(path_))
        remove_quietly(path_);
}

util::Result<std::filesystem::path> lock_path() {
    auto dir = RDZ_TRY(data_dir());
    return dir / "app-runtime.lock";
}

std::optional<LockInfo> parse_lock_info(std::string_view text) {
    auto json = util::parse_json(text);
    if (!json || !json->is_object())
        return std::nullopt;
    auto pid = json->find("pid");
    auto product = json->find("product");
    if (pid == json->end() || product == json->end() || !pid->is_number_integer() || !product->is_string())
        return std::nullopt;
    if (pid->is_number_unsigned() && pid->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return LockInfo{pid->get<std::int64_t>(), product->get<std::string>()};
}

bool holder_alive(std::int64_t pid) {
    if (pid < 1 || pid > INT_MAX || pid == ::getpid())
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0)
        return true;
    return errno == EPERM;
}

util::Result<LockOutcome> acquire_runtime_lock() {
    auto path = RDZ_TRY(lock_path());
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return util::fail(ec.message());
    const std::string content = util::to_compact_json(util::Json{{"pid", ::getpid()}, {"product", product_id}});
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            [[maybe_unused]] auto written = ::write(fd, content.data(), content.size());
            ::close(fd);
            module_log.info("[runtime-lock] acquired by {} pid={}", product_id, ::getpid());
            return LockOutcome{std::in_place_type<RuntimeLockGuard>, path};
        }
        if (errno != EEXIST)
            return util::fail(app_context::process_msg(fmt::format("写入运行时锁文件失败: {}", std::strerror(errno)),
                                                       fmt::format("Failed to write the runtime lock file: {}",
                                                                   std::strerror(errno))));
        auto text = util::read_file(path);
        if (!text) {
            module_log.warn("[runtime-lock] failed to read lock file, taking over: {}", text.error());
            remove_quietly(path);
            continue;
        }
        auto info = parse_lock_info(*text);
        if (!info) {
            module_log.warn("[runtime-lock] unparsable lock file, taking over");
            remove_quietly(path);
            continue;
        }
        if (holder_alive(info->pid)) {
            module_log.info("[runtime-lock] another instance is running: product={} pid={}", info->product, info->pid);
            return LockOutcome{AnotherInstanceRunning{*info}};
        }
        module_log.info("[runtime-lock] stale lock taken over: product={} pid={}", info->product, info->pid);
        remove_quietly(path);
    }
    return util::fail(app_context::process_msg("写入运行时锁文件失败: 无法移除过期的锁文件",
                                               "Failed to write the runtime lock file: the stale lock file cannot be "
                                               "removed"));
}

void remove_runtime_lock() {
    auto path = lock_path();
    if (!path || !is_ours(*path))
        return;
    remove_quietly(*path);
    module_log.info("[runtime-lock] released by {} pid={}", product_id, ::getpid());
}

ConflictMessage conflict_message() {
    auto path = lock_path();
    const std::string shown = path ? path->string() : std::string("~/.rudevezivi/app-runtime.lock");
    std::optional<LockInfo> holder = path ? read_lock(*path) : std::nullopt;
    const bool same_edition = holder && holder->product == product_id;
    const bool english = app_context::is_english_locale(app_context::resolve_system_language());
    const std::string ours = english ? "Professional edition" : "专业版";
    const std::string other = english ? "Personal edition" : "个人版";
    ConflictMessage message;
    message.title = fmt::format("Rudevezivi {}", ours);
    if (same_edition) {
        message.text = app_context::process_msg(
            fmt::format("检测到 Rudevezivi {} 已有一个实例在运行。\n\n同一版本不能同时启动两个实例：它们会抢占同一个 "
                        "VorizEvovid 端口和 duduZivir "
                        "浏览器插件通道，同时运行会造成账号操作冲突。\n\n请先退出正在运行的实例，再重新启动。\n\n（"
                        "若确认没有实例在运行，可手动删除锁文件后重试：{}）",
                        ours, shown),
            fmt::format("A Rudevezivi {} instance is already running.\n\nTwo instances of the same edition cannot run "
                        "at the same time: they compete for the same VorizEvovid port and the same duduZivir browser "
                        "extension channel, and running both will cause account operation conflicts.\n\nPlease quit "
                        "the running instance first, then start again.\n\n(If you are sure no instance is running, "
                        "you can delete the lock file manually and try again: {})",
                        ours, shown));
    } else {
        message.text = app_context::process_msg(
            fmt::format("检测到 Rudevezivi {}正在运行。\n\n两个版本不能同时启动：它们共享同一个 duduZivir "
                        "浏览器插件通道，同时运行会造成账号操作冲突。\n\n请先退出 {}，再重新启动 "
                        "{}。\n\n（若确认没有其他版本在运行，可手动删除锁文件后重试：{}）",
                        other, other, ours, shown),
            fmt::format("Detected that Rudevezivi {} is already running.\n\nThe two editions cannot run at the same "
                        "time: they share the same duduZivir browser extension channel, and running both will cause "
                        "account operation conflicts.\n\nPlease quit {} first, then start {} again.\n\n(If you are "
                        "sure no other edition is running, you can delete the lock file manually and try again: {})",
                        other, other, ours, shown));
    }
    return message;
}

}  // namespace rudevezivi::app::runtime_lock

namespace rudevezivi::app::runtime_lock {

void prompt_other_version_running(bool native_dialog) {
    ConflictMessage message = conflict_message();
    std::fprintf(stderr, "%s\n\n%s\n", message.title.c_str(), message.text.c_str());
    if (native_dialog)
        shell::show_message_dialog(message.title, message.text);
    module_log.info("[runtime-lock] user notified of running conflict, exiting");
}

}  // namespace rudevezivi::app::runtime_lock
