#pragma once

#include "task_database/monetize_records.hpp"
#include "util/result.hpp"
#include "workspace/entries.hpp"

#include <filesystem>
#include <string>
#include <vector>

// The file-browser operations inside the calling window's workspace. Every path is checked against
// the window's canonical workspace root first: "..", absolute paths elsewhere and symbolic links
// leading out are refused. Blocking file work: run it on the blocking pool.
namespace rudevezivi::workspace {

class RuntimeWorkspaceState;

struct WindowScope {
    const RuntimeWorkspaceState& windows;
    std::string window_label;
};

// Entries of one folder, folders first, hidden ones only with `show_hidden`.
[[nodiscard]] util::Result<std::vector<WorkspaceEntry>> list_workspace_directory(const WindowScope& scope,
                                                                                const std::string& path,
                                                                                bool show_hidden);
[[nodiscard]] util::Result<WorkspaceFolderSummary> get_workspace_folder_summary(const WindowScope& scope,
                                                                              const std::string& path, bool show_hidden);
// A file for preview: text (up to 512 KiB), an image as a data URL, or the path of video/audio/PDF.
[[nodiscard]] util::Result<WorkspaceFileContent> read_workspace_file(const WindowScope& scope, const std::string& path);

[[nodiscard]] util::Result<WorkspaceEntry> rename_workspace_entry(const WindowScope& scope, const std::string& path,
                                                                  const std::string& new_name);
[[nodiscard]] util::Result<WorkspaceEntry> create_workspace_folder(const WindowScope& scope,
                                                                   const std::string& parent_path,
                                                                   const std::string& name);
[[nodiscard]] util::Result<WorkspaceEntry> create_workspace_file(const WindowScope& scope,
                                                                 const std::string& parent_path,
                                                                 const std::string& name);
[[nodiscard]] util::Result<WorkspaceEntry> move_workspace_entry(const WindowScope& scope, const std::string& source,
                                                                const std::string& target_parent);
// Validates the whole selection first; moves nothing when the plan fails.
[[nodiscard]] util::Result<std::vector<WorkspaceMoveResult>> move_workspace_entries(
    const WindowScope& scope, const std::vector<std::string>& sources, const std::string& target_parent);
[[nodiscard]] util::Result<void> delete_workspace_entry(const WindowScope& scope, const std::string& path);

// The entry check of the reveal (its parent a folder inside the workspace).
[[nodiscard]] util::Result<void> check_reveal_target(const WindowScope& scope, const std::string& path);
// True when `path` lies (lexically) at or below the output folder of one of `tasks`.
[[nodiscard]] bool is_under_task_output_dir(const std::string& path, const std::string& open_workspace,
                                            const std::vector<task_database::MonetizeTask>& tasks);
// Shows the entry selected in the system file manager without waiting for it.
[[nodiscard]] util::Result<void> reveal_in_file_manager(const std::string& path);

}  // namespace rudevezivi::workspace
