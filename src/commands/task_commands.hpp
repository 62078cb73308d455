#pragma once

#include "commands/command_registry.hpp"
#include "unified_timer/task_executor.hpp"
#include "unified_timer/task_support.hpp"
#include "unified_timer/unified_timer_manager.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The commands of user tasks (create, change, list, pause, resume, delete, run now, cancel,
// detail and history) and "get_timer_system_status". They reach the open workspace through a
// host the workspace runtime installs; until then they answer a bilingual "not available yet".
namespace rudevezivi::commands {

// What the task commands use of the open workspace.
struct TaskWorkspace {
    std::filesystem::path path;
    std::shared_ptr<unified_timer::SharedTaskDatabase> database;
    // None when the workspace runs no scheduler: timer steps are then skipped.
    std::optional<unified_timer::UnifiedTimerManager> timers;
    // None: a runner with the default interpreter is used.
    std::shared_ptr<unified_timer::TaskExecutor> script_runner;
};

// The open workspace with the workspace slot held: the slot stays locked while `hold` lives.
struct TaskWorkspaceLease {
    std::optional<TaskWorkspace> workspace;  // none: no workspace is open
    std::shared_ptr<void> hold;
};

struct TaskCommandHost {
    // Waits for the workspace slot and answers it (locked) with the open workspace, if any.
    std::function<boost::asio::awaitable<TaskWorkspaceLease>()> open_workspace;
    // The cancellation tokens of manual runs in progress, shared with the cancel commands.
    std::shared_ptr<unified_timer::RunningTokens> running_tokens;
    // Looked up on each command when `running_tokens` is empty: the app's map, which exists only
    // once its states are managed. May be empty or answer null.
    std::function<std::shared_ptr<unified_timer::RunningTokens>()> running_tokens_source;
    // UI events; may be empty.
    unified_timer::EventSink publish;
};

void set_task_command_host(TaskCommandHost host);
// The installed host, for other command families that reach the open workspace the same way.
TaskCommandHost task_command_host();

// Pauses a task: status "paused" with `reason`, its timers removed, "task-paused" published and
// `log_message` written to the task log. Fails only when the status cannot be stored.
boost::asio::awaitable<util::Result<void>> pause_task_with_reason(const TaskWorkspace& workspace,
                                                                  const unified_timer::EventSink& publish,
                                                                  std::string task_id, std::string log_message,
                                                                  std::optional<std::string> reason);

void register_task_commands(CommandRegistry& registry);

}  // namespace rudevezivi::commands
