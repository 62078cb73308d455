// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete pair; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "radaviz/core/config.hpp"
#include "radaviz/core/env.hpp"
#include "radaviz/core/json_writer.hpp"

#include "runtime/runtime.hpp"
#include "util/files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace radaviz::core::config {
namespace {

namespace fs = std::filesystem;

// Reads a whole file as UTF-8 text; the error is the system's.
std::expected<std::string, std::error_code> read_text(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            auto error = std::error_code(errno, std::system_category());
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!json::is_valid_utf8(text))
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    return text;
}

ConfigError read_failure(const fs::path& path, std::error_code ec) {
    return ConfigError{fmt::format("Failed to read settings file {}", path.string()), ec};
}

bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec && fs::exists(fs::status(path, ec));
}

// Creates `folder` and its missing ancestors, owner-only.
std::error_code create_private_folders(const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || fs::is_directory(folder, ec))
        return {};
    if (auto parent = folder.parent_path(); !parent.empty() && parent != folder) {
        if (auto failed = create_private_folders(parent))
            return failed;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::error_code(errno, std::system_category());
    return {};
}

// Writes `content` owner-only through a temporary file renamed over `path`; the error is the
// system's (no space, read-only file system, permission denied, ...).
std::error_code write_private_atomic(const fs::path& path, std::string_view content) {
    fs::path temp = path;
    temp += fmt::format(".tmp-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::error_code(errno, std::system_category());
    const auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::error_code(error, std::system_category());
    };
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd) != 0)
        return fail(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return std::error_code(error, std::system_category());
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return std::error_code(error, std::system_category());
    }
    return {};
}

}  // namespace

std::optional<fs::path> home_dir() {
    if (auto home = env_nonempty("HOME"))
        return fs::path(*home);
    struct passwd entry {};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] != '\0')
        return fs::path(result->pw_dir);
    return std::nullopt;
}

fs::path Settings::config_dir() {
    if (auto home = env_nonempty("RADAVIZ_HOME"))
        return fs::path(*home);
    fs::path base = home_dir().value_or(fs::path("."));
    std::error_code ec;
    if (fs::is_directory(base / ".radaviz", ec))
        return base / ".radaviz";
    if (auto xdg = env_nonempty("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute())
        return fs::path(*xdg) / "radaviz";
    return base / ".config" / "radaviz";
}

fs::path Settings::global_settings_path() {
    return config_dir() / "settings.json";
}

ConfigResult<Settings> Settings::parse_file(std::string_view text, const fs::path& path) {
    auto fail = [&](const std::string& error) {
        return std::unexpected(ConfigError{
            fmt::format("Failed to parse settings file {}: {}. The file was not modified; fix the JSON and restart "
                        "Radaviz.",
                        path.string(), error),
            {}});
    };
    auto tree = json::parse(text);
    if (!tree)
        return fail(tree.error());
    auto settings = read_settings(*tree);
    if (!settings)
        return fail(json::with_position(settings.error(), text));
    return std::move(*settings);
}

ConfigResult<Settings> Settings::load_from_path_sync(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec || !metadata_readable(path))
        return make_default();
    auto text = read_text(path);
    if (!text)
        return std::unexpected(read_failure(path, text.error()));
    return parse_file(*text, path);
}

ConfigResult<Settings> Settings::load_sync() {
    return load_from_path_sync(global_settings_path());
}

ConfigResult<void> Settings::save_to_path_sync(const fs::path& path) const {
    if (metadata_readable(path)) {
        auto text = read_text(path);
        if (!text)
            return std::unexpected(read_failure(path, text.error()));
        if (auto existing = parse_file(*text, path); !existing)
            return std::unexpected(ConfigError{
                fmt::format("Refusing to overwrite malformed settings file {}: {}", path.string(),
                            existing.error().message),
                {}});
    }
    if (auto parent = path.parent_path(); !parent.empty()) {
        if (auto failed = create_private_folders(parent))
            return std::unexpected(
                ConfigError{fmt::format("Failed to create settings folder {}", parent.string()), failed});
    }
    // Settings may hold API keys: the file is written owner-only, through a temporary file.
    if (auto failed = write_private_atomic(path, to_pretty_json()))
        return std::unexpected(
            ConfigError{fmt::format("Failed to write settings file {}: {}", path.string(), failed.message()), failed});
    return {};
}

namespace {

template <class T>
ConfigResult<T> from_blocking(rudevezivi::util::Result<ConfigResult<T>> outcome) {
    if (!outcome)
        return std::unexpected(ConfigError{outcome.error(), {}});
    return std::move(*outcome);
}

}  // namespace

boost::asio::awaitable<ConfigResult<Settings>> Settings::load() {
    // g++ 12 destroys temporaries written inside a co_await expression twice: build the operation first.
    auto operation = rudevezivi::runtime::spawn_blocking(std::string("settings load"), [] { return load_sync(); });
    auto outcome = co_await std::move(operation);
    co_return from_blocking(std::move(outcome));
}

boost::asio::awaitable<ConfigResult<Settings>> Settings::load_from_path(fs::path path) {
    auto target = std::make_shared<const fs::path>(std::move(path));
    auto job = [target] { return load_from_path_sync(*target); };
    auto operation = rudevezivi::runtime::spawn_blocking(std::string("settings load"), std::move(job));
    auto outcome = co_await std::move(operation);
    co_return from_blocking(std::move(outcome));
}

boost::asio::awaitable<ConfigResult<void>> Settings::save() const {
    fs::path path = global_settings_path();
    auto saved = co_await save_to_path(std::move(path));
    co_return saved;
}

boost::asio::awaitable<ConfigResult<void>> Settings::save_to_path(fs::path path) const {
    auto inputs = std::make_shared<const std::pair<Settings, fs::path>>(*this, std::move(path));
    auto job = [inputs] { return inputs->first.save_to_path_sync(inputs->second); };
    auto operation = rudevezivi::runtime::spawn_blocking(std::string("settings save"), std::move(job));
    auto outcome = co_await std::move(operation);
    co_return from_blocking(std::move(outcome));
}

}  // namespace radaviz::core::config

namespace radaviz::core::paths {

std::filesystem::path tool_output_dir() {
    return config::Settings::config_dir() / "tool-output";
}

}  // namespace radaviz::core::paths
