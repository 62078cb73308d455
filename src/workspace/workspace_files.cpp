#include "workspace/workspace_files.hpp"

#include "services/logging.hpp"
#include "services/storage.hpp"
#include "task_database/time_text.hpp"
#include "update_helper/version.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "workspace/messages.hpp"

#include <fstream>
#include <mutex>
#include <system_error>

namespace rudevezivi::workspace {
namespace logging = services::logging;

namespace {

constexpr std::string_view log_target = "rudevezivi::commands::workspace";

std::mutex& marker_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::mutex& recent_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string shown(const std::filesystem::path& path) { return util::to_valid_utf8(path.native()); }

util::Result<void> make_directories(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec)
        return util::fail(ec.message());
    if (!std::filesystem::is_directory(path, ec))
        return util::fail(std::make_error_code(std::errc::file_exists).message());
    return {};
}

util::Result<void> create_empty_if_missing(const std::filesystem::path& file) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(file, ec)) &&
        std::filesystem::exists(file, ec))
        return {};
    std::ofstream out(file, std::ios::binary | std::ios::app);
    if (!out)
        return util::fail(std::generic_category().message(errno));
    logging::info(log_target, "[workspace] Created missing workspace file: {}", shown(file));
    return {};
}

util::Result<std::vector<WorkspaceHistory>> decode_history(const util::Json& json) {
    if (!json.is_array())
        return util::fail("invalid type: expected a sequence");
    std::vector<WorkspaceHistory> entries;
    for (const auto& item : json) {
        WorkspaceHistory entry;
        entry.path = RDZ_TRY(util::read_string(item, "path"));
        entry.name = RDZ_TRY(util::read_string(item, "name"));
        entry.last_accessed = RDZ_TRY(util::read_string(item, "last_accessed"));
        entries.push_back(std::move(entry));
    }
    return entries;
}

util::Result<void> write_history(const std::vector<WorkspaceHistory>& entries) {
    util::Json list = util::Json::array();
    for (const auto& entry : entries)
        list.push_back(to_json(entry));
    return services::storage::write_json(recent_workspaces_file, list);
}

}  // namespace

WorkspaceMarker read_workspace_marker(const std::filesystem::path& workspace) {
    auto text = util::read_file(workspace / ".rudevezivi.json");
    if (!text || !util::is_valid_utf8(*text))
        return {};
    auto json = services::storage::parse_json_strict(*text);
    if (!json || !json->is_object())
        return {};
    WorkspaceMarker marker;
    auto read_optional = [&](const char* key, std::optional<std::string>& out) {
        auto it = json->find(key);
        if (it == json->end() || it->is_null())
            return true;
        if (!it->is_string())
            return false;
        out = it->template get<std::string>();
        return true;
    };
    if (auto it = json->find("version"); it != json->end()) {
        if (!it->is_string())
            return {};
        marker.version = it->template get<std::string>();
    }
    if (!read_optional("feishu_last_open_id", marker.feishu_last_open_id) ||
        !read_optional("feishu_session_id", marker.feishu_session_id))
        return {};
    return marker;
}

util::Result<void> write_workspace_marker(const std::filesystem::path& workspace, const WorkspaceMarker& marker) {
    util::Json json = util::Json::object();
    json["version"] = marker.version;
    if (marker.feishu_last_open_id)
        json["feishu_last_open_id"] = *marker.feishu_last_open_id;
    if (marker.feishu_session_id)
        json["feishu_session_id"] = *marker.feishu_session_id;
    std::string text;
    try {
        text = util::to_pretty_json(json);
    } catch (const std::exception& error) {
        return util::fail(bilingual("序列化工作区标记失败：{}", "Failed to serialize workspace marker: {}", error.what()));
    }
    const auto file = workspace / ".rudevezivi.json";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out)
        out << text;
    if (out)
        out.close();
    if (!out)
        return util::fail(bilingual("写入 {} 失败：{}", "Failed to write {}: {}", shown(file),
                                    std::generic_category().message(errno ? errno : EIO)));
    return {};
}

util::Result<void> initialize_workspace(const std::string& workspace) {
    const std::filesystem::path folder(workspace);
    {
        std::lock_guard lock(marker_mutex());
        auto marker = read_workspace_marker(folder);
        marker.version = std::string(update_helper::app_version_text);
        RDZ_TRY_VOID(write_workspace_marker(folder, marker));
    }
    logging::info(log_target, "[workspace] Updated workspace marker to v{}: {}", update_helper::app_version_text,
                  shown(folder / ".rudevezivi.json"));
    return ensure_workspace_support_files(folder);
}

util::Result<void> ensure_workspace_support_files(const std::filesystem::path& workspace) {
    const auto data_dir = workspace / ".rudevezivi";
    if (auto made = make_directories(data_dir); !made)
        return util::fail(bilingual("创建工作区配置目录失败：{}", "Failed to create the workspace config directory: {}",
                                    made.error()));
    const auto logs_dir = data_dir / "logs";
    if (auto made = make_directories(logs_dir); !made)
        return util::fail(bilingual("创建日志目录失败：{}", "Failed to create the logs directory: {}", made.error()));
    (void)logging::write_workspace_log(logging::WorkspaceLogKind::Workspace, workspace.native(),
                                       logging::WorkspaceLogLevel::Info, "workspace.support",
                                       "Ensured workspace support directories",
                                       fmt::format("logs_dir={}", shown(logs_dir)));
    if (auto made = create_empty_if_missing(data_dir / "product.md"); !made)
        return util::fail(bilingual("创建 product.md 失败：{}", "Failed to create product.md: {}", made.error()));
    if (auto made = create_empty_if_missing(data_dir / "content_rules.md"); !made)
        return util::fail(bilingual("创建 content_rules.md 失败：{}", "Failed to create content_rules.md: {}", made.error()));
    return {};
}

util::Json to_json(const WorkspaceHistory& entry) {
    util::Json json = util::Json::object();
    json["path"] = entry.path;
    json["name"] = entry.name;
    json["last_accessed"] = entry.last_accessed;
    return json;
}

std::string display_name_of(const std::string& path) {
    std::string_view text = path;
    while (text.size() > 1 && text.back() == '/')
        text.remove_suffix(1);
    const auto slash = text.rfind('/');
    std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || text == "/" || !util::is_valid_utf8(name))
        return path;
    return std::string(name);
}

util::Result<std::vector<WorkspaceHistory>> read_recent_workspaces() {
    return services::storage::read_json<std::vector<WorkspaceHistory>>(recent_workspaces_file, {}, decode_history);
}

util::Result<void> update_recent_workspaces(const std::string& path) {
    std::lock_guard lock(recent_mutex());
    auto entries = RDZ_TRY(read_recent_workspaces());
    std::erase_if(entries, [&](const WorkspaceHistory& entry) { return entry.path == path; });
    entries.insert(entries.begin(), WorkspaceHistory{path, display_name_of(path), task_database::now_rfc3339()});
    if (entries.size() > max_recent_workspaces)
        entries.resize(max_recent_workspaces);
    return write_history(entries);
}

util::Result<void> remove_recent_workspace(const std::string& path) {
    std::lock_guard lock(recent_mutex());
    auto entries = RDZ_TRY(read_recent_workspaces());
    std::erase_if(entries, [&](const WorkspaceHistory& entry) { return entry.path == path; });
    return write_history(entries);
}

}  // namespace rudevezivi::workspace
