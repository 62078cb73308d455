#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The workspace marker `.rudevezivi.json`, the support files in `.rudevezivi` and the list of
// recently opened workspaces in `~/.rudevezivi/recent-workspaces.json`. Blocking file work.
namespace rudevezivi::workspace {

struct WorkspaceMarker {
    std::string version;
    std::optional<std::string> feishu_last_open_id;
    std::optional<std::string> feishu_session_id;
};

// Never fails: anything unreadable gives the empty marker.
[[nodiscard]] WorkspaceMarker read_workspace_marker(const std::filesystem::path& workspace);
// Replaces the marker in place; "Failed to serialize workspace marker: {}" / "Failed to write {}: {}".
[[nodiscard]] util::Result<void> write_workspace_marker(const std::filesystem::path& workspace,
                                                        const WorkspaceMarker& marker);
// Writes the marker with the application version, then ensures `.rudevezivi`, its `logs`,
// `product.md` and `content_rules.md`. Marker changes are serialised within the process.
[[nodiscard]] util::Result<void> initialize_workspace(const std::string& workspace);
[[nodiscard]] util::Result<void> ensure_workspace_support_files(const std::filesystem::path& workspace);

struct WorkspaceHistory {
    std::string path;
    std::string name;
    std::string last_accessed;
};
[[nodiscard]] util::Json to_json(const WorkspaceHistory& entry);

inline constexpr const char* recent_workspaces_file = "recent-workspaces.json";
inline constexpr std::size_t max_recent_workspaces = 10;

// The stored list, most recent first; a missing file gives an empty list (and is not created).
[[nodiscard]] util::Result<std::vector<WorkspaceHistory>> read_recent_workspaces();
// Puts `path` at the front (exact text comparison), keeping at most ten entries.
[[nodiscard]] util::Result<void> update_recent_workspaces(const std::string& path);
[[nodiscard]] util::Result<void> remove_recent_workspace(const std::string& path);

// The last component when it is UTF-8, else the whole path ("/" stays "/").
[[nodiscard]] std::string display_name_of(const std::string& path);

}  // namespace rudevezivi::workspace
