#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Recursive file-system watching of a window's workspace (inotify), reported to that window as
// "workspace-fs-changed" with {"workspacePath": <path as given>}. Changes inside the workspace's
// own `.rudevezivi` folder are not reported.
namespace rudevezivi::workspace {

// True when one of `paths` lies within `root` and not inside `root/.rudevezivi`.
[[nodiscard]] bool should_emit_workspace_fs_event(const std::vector<std::filesystem::path>& paths,
                                                  const std::filesystem::path& root);

// One running watch: the inotify reader and the forwarding thread. Destroying it stops both.
class WorkspaceWatcherHandle {
public:
    ~WorkspaceWatcherHandle();
    WorkspaceWatcherHandle(const WorkspaceWatcherHandle&) = delete;
    WorkspaceWatcherHandle& operator=(const WorkspaceWatcherHandle&) = delete;
    // Stops forwarding at once; queued changes are dropped.
    void abort();

    struct Impl;
    explicit WorkspaceWatcherHandle(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Delay between a change and its event, so a burst settles before the UI reloads.
inline constexpr auto workspace_event_delay = std::chrono::milliseconds(120);

// Canonicalises `workspace_path`, requires a folder and starts watching it recursively.
[[nodiscard]] util::Result<std::unique_ptr<WorkspaceWatcherHandle>> create_workspace_watcher(
    const std::string& window_label, const std::string& workspace_path);

// Window label -> its watcher; at most one per window.
class WorkspaceWatcherState {
public:
    // Stops and removes the window's watcher; logs "Stopped workspace watcher" to the workspace
    // log when `workspace_path` is given. Never fails.
    void stop_for_window(const std::string& window_label, const std::optional<std::string>& workspace_path);
    void replace_for_window(const std::string& window_label, const std::string& workspace_path,
                            std::unique_ptr<WorkspaceWatcherHandle> handle);
    [[nodiscard]] bool has_watcher(const std::string& window_label) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<WorkspaceWatcherHandle>> watchers_;
};

}  // namespace rudevezivi::workspace
