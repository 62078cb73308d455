#pragma once

#include "commands/command_registry.hpp"

#include <optional>
#include <string>

namespace rudevezivi::shell {
class AppHandle;
}
namespace rudevezivi::workspace {
class TaskState;
class RuntimeWorkspaceState;
class WorkspaceWatcherState;
}  // namespace rudevezivi::workspace

// Opening, switching and clearing workspaces, the marker, recent list, watcher, folder picker,
// repository clone and new windows. The file-browser commands are in file_commands.
namespace rudevezivi::commands {

// The managed states the workspace commands use.
struct WorkspaceStates {
    workspace::TaskState* tasks = nullptr;
    workspace::RuntimeWorkspaceState* windows = nullptr;
    workspace::WorkspaceWatcherState* watchers = nullptr;
};
// Where the commands find their states: the override when set (tests), else the application
// handle's managed states. A bilingual "not available yet" error when neither has them.
[[nodiscard]] util::Result<WorkspaceStates> workspace_states(const CommandArgs& args);
void set_workspace_states_override(std::optional<WorkspaceStates> states);

// Routes the workspace runtime's UI events ("workspace-fs-changed", "clone-progress") through
// the application's event publisher. The commands install it on first use when the app has not.
void install_workspace_event_sinks(shell::AppHandle& app);

// The application menu's "Open...": shows the folder picker, switches `window_label`'s workspace
// to the picked folder and sends "workspace-changed" with its path. Returns at once; failures
// are logged as "Failed to open folder: {}".
void open_folder_dialog(shell::AppHandle& app, std::string window_label);

void register_workspace_commands(CommandRegistry& registry);

}  // namespace rudevezivi::commands
