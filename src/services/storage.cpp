#include "services/storage.hpp"

#include "services/session_constraints.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace rudevezivi::services::storage {
namespace fs = std::filesystem;
using session_constraints::process_msg;

namespace {

std::string system_error_text(int error) {
    return std::strerror(error);
}

std::optional<fs::path> user_database_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    if (found->pw_dir == nullptr || *found->pw_dir == '\0')
        return std::nullopt;
    return fs::path(found->pw_dir);
}

fs::path data_file(const fs::path& dir, std::string_view file_name) {
    return dir / fs::path(std::string(file_name));
}

std::string read_error_message(const fs::path& path, std::string_view reason) {
    return process_msg(fmt::format("读取文件 {} 失败：{}", path.string(), reason),
                       fmt::format("Failed to read the file {}: {}", path.string(), reason));
}

}  // namespace

util::Result<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        return fs::path(home);  // taken as raw bytes when it is not valid UTF-8
    if (auto from_database = user_database_home())
        return *from_database;
    return util::fail(process_msg("无法确定用户主目录（HOME 和 USERPROFILE 均未设置）",
                                  "Unable to determine the user home directory (neither HOME nor USERPROFILE is set)"));
}

util::Result<fs::path> rudevezivi_dir() {
    auto home = RDZ_TRY(home_dir());
    fs::path dir = home / ".rudevezivi";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec && !fs::is_directory(dir, ec))
        ec = std::make_error_code(std::errc::not_a_directory);
    // Keys, logs and uploads live here: owner-only, also when an older version made it 0755.
    if (!ec) {
        std::error_code ignored;
        if (fs::status(dir, ignored).permissions() != fs::perms::owner_all)
            fs::permissions(dir, fs::perms::owner_all, ignored);
    }
    if (ec)
        return util::fail(process_msg(fmt::format("创建存储目录失败：{}", ec.message()),
                                      fmt::format("Failed to create the storage directory: {}", ec.message())));
    return dir;
}

std::size_t remove_stale_temporary_files() {
    auto dir = rudevezivi_dir();
    if (!dir)
        return 0;
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto marker = name.find(".tmp-");
        if (marker == std::string::npos || !it->is_regular_file(ec))
            continue;
        // The writer's process id follows the marker; its file is in use while it lives.
        const std::string_view rest = std::string_view(name).substr(marker + 5);
        int pid = 0;
        const auto [end_of_pid, parse_error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (parse_error != std::errc() || end_of_pid == rest.data() || *end_of_pid != '-')
            continue;
        if (pid > 0 && pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM))
            continue;
        std::error_code ignored;
        if (fs::remove(it->path(), ignored))
            ++removed;
    }
    return removed;
}

util::Result<void> ensure_owner_only_permissions(const fs::path& path) {
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
        const std::string reason = system_error_text(errno);
        return util::fail(process_msg(fmt::format("设置文件权限失败 {}：{}", path.string(), reason),
                                      fmt::format("Failed to set file permissions {}: {}", path.string(), reason)));
    }
    return {};
}

util::Result<void> write_json(std::string_view file_name, const util::Json& value) {
    auto dir = RDZ_TRY(rudevezivi_dir());
    const fs::path target = data_file(dir, file_name);
    std::string text;
    try {
        text = util::to_pretty_json(value);
    } catch (const std::exception& error) {
        return util::fail(process_msg(fmt::format("序列化数据失败：{}", error.what()),
                                      fmt::format("Failed to serialize data: {}", error.what())));
    }
    // The temporary file is unique per writer and owner-only from its creation, so two writers
    // never share it and the rename publishes a complete 0600 file.
    auto written = util::write_file_atomic(target, text);
    if (!written) {
        const std::string& reason = written.error();
        if (reason.starts_with("cannot replace"))
            return util::fail(process_msg(fmt::format("替换目标文件 {} 失败：{}", target.string(), reason),
                                          fmt::format("Failed to replace the target file {}: {}", target.string(), reason)));
        return util::fail(process_msg(fmt::format("写入临时文件 {} 失败：{}", target.string(), reason),
                                      fmt::format("Failed to write the temporary file {}: {}", target.string(), reason)));
    }
    return ensure_owner_only_permissions(target);
}

std::string parse_error_message(std::string_view file_name, std::string_view reason) {
    std::string path(file_name);
    if (auto dir = rudevezivi_dir())
        path = data_file(*dir, file_name).string();
    return process_msg(fmt::format("解析文件 {} 失败：{}", path, reason),
                       fmt::format("Failed to parse the file {}: {}", path, reason));
}

util::Result<util::Json> parse_json_strict(std::string_view text) {
    auto value = RDZ_TRY(util::parse_json(text));
    // Second pass only to find repeated keys, which the parser above keeps silently.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    auto callback = [&](int, util::Json::parse_event_t event, util::Json& parsed) {
        switch (event) {
        case util::Json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case util::Json::parse_event_t::key:
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate)
                duplicate = parsed.get<std::string>();
            break;
        case util::Json::parse_event_t::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        default:
            break;
        }
        return true;
    };
    try {
        [[maybe_unused]] auto reparsed = util::Json::parse(text.begin(), text.end(), callback);
    } catch (const std::exception& error) {
        return util::fail(error.what());
    }
    if (duplicate)
        return util::fail(fmt::format("duplicate key `{}`", *duplicate));
    return value;
}

util::Result<std::optional<util::Json>> read_json_opt(std::string_view file_name) {
    auto dir = RDZ_TRY(rudevezivi_dir());
    const fs::path path = data_file(dir, file_name);
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found)
        return std::optional<util::Json>{};
    if (ec)
        return util::fail(read_error_message(path, ec.message()));
    if (status.type() == fs::file_type::directory)
        return util::fail(read_error_message(path, system_error_text(EISDIR)));
    auto content = util::read_file(path);
    if (!content)
        return util::fail(read_error_message(path, content.error()));
    if (!util::is_valid_utf8(*content))
        return util::fail(read_error_message(path, "stream did not contain valid UTF-8"));
    auto value = parse_json_strict(*content);
    if (!value)
        return util::fail(process_msg(fmt::format("解析文件 {} 失败：{}", path.string(), value.error()),
                                      fmt::format("Failed to parse the file {}: {}", path.string(), value.error())));
    return std::optional<util::Json>{std::move(*value)};
}

util::Result<util::Json> read_json(std::string_view file_name, util::Json default_value) {
    auto value = RDZ_TRY(read_json_opt(file_name));
    if (!value)
        return default_value;
    return std::move(*value);
}

util::Result<void> delete_file(std::string_view file_name) {
    auto dir = RDZ_TRY(rudevezivi_dir());
    const fs::path path = data_file(dir, file_name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        const std::string reason = system_error_text(errno);
        return util::fail(process_msg(fmt::format("删除文件 {} 失败：{}", path.string(), reason),
                                      fmt::format("Failed to delete the file {}: {}", path.string(), reason)));
    }
    return {};
}

}  // namespace rudevezivi::services::storage
