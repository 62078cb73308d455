#pragma once

#include "radaviz/core/message.hpp"
#include "radaviz/core/permission_handler.hpp"
#include "services/settings_records.hpp"
#include "task_database/task_database.hpp"
#include "unified_timer/task_support.hpp"
#include "unified_timer/timer_executor.hpp"
#include "unified_timer/unified_timer_manager.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Unattended agent runs of workspace tasks ("ai_session" tasks): nobody watches them and nobody
// answers permission prompts. Callers: the AI-task timer executor and the "execute_task" command.
namespace rudevezivi::task_ai_executor {

// What a run uses of the open workspace.
struct TaskAiEnv {
    std::filesystem::path workspace_root;
    std::shared_ptr<unified_timer::SharedTaskDatabase> database;
    // None: a paused butler task keeps its timers (no scheduler runs).
    std::optional<unified_timer::UnifiedTimerManager> timers;
    unified_timer::EventSink publish;  // may be empty
    // Where a run registers its cancellation token under its execution id; may be null.
    std::shared_ptr<unified_timer::RunningTokens> running_tokens;
};

// Everything one run needs, made by the preparation.
struct PreparedTaskAiExecution {
    task_database::ExecutionResult execution;
    task_database::Task task;
    std::string workspace_root;
    services::ai_config::ProviderConfig provider;
    std::string system_prompt;
    std::string prompt;
    std::string execution_id;
    std::string session_id;
    std::string session_code;
    std::string started_at;
    std::int64_t run_no = 0;
};

inline constexpr std::string_view kAccountsUnavailable = "accounts_unavailable";
inline constexpr std::string_view kLogTarget = "rudevezivi::task_ai_executor";

// ---- preparation ----
[[nodiscard]] bool is_butler_task(const task_database::Task& task);
[[nodiscard]] std::string build_task_prompt(const task_database::Task& task, std::int64_t run_no);
[[nodiscard]] util::Result<std::string> build_task_system_prompt(const std::string& workspace_root);
[[nodiscard]] std::string summarize_prompt_for_logs(std::string_view text);
void write_ai_info_log(const std::filesystem::path& root, std::string_view source, std::string_view message,
                       std::string_view detail);
void write_ai_error_log(const std::filesystem::path& root, std::string_view source, std::string_view message,
                        std::string_view detail);
// "task-session-<id>-run-<n>" and "task-<first 8 of id>-run-<n>".
[[nodiscard]] std::string task_session_id(std::string_view task_id, std::int64_t run_no);
[[nodiscard]] std::string task_session_code(std::string_view task_id, std::int64_t run_no);
[[nodiscard]] std::string animation_story_refusal();

// Checks the task, settles provider and prompts and writes the run's first rows. The error
// "accounts_unavailable" means the butler task was just paused.
boost::asio::awaitable<util::Result<PreparedTaskAiExecution>> prepare_task_ai_execution(
    std::optional<std::string> system_prompt_override, task_database::Task task, TaskAiEnv env);

// ---- the run ----
// The run's time-out: 600 s without a task value, else the value clamped to 1..1800.
[[nodiscard]] std::int64_t task_timeout_secs(std::optional<std::int64_t> timeout);
[[nodiscard]] std::string collect_final_text_from_message(const radaviz::core::Message& message);

// Runs a prepared execution to its end and finalizes its row, transcript and token usage.
boost::asio::awaitable<util::Result<task_database::ExecutionResult>> run_prepared_task_ai_execution(
    PreparedTaskAiExecution prepared, TaskAiEnv env);

// The timer path: butler system prompt, preparation, butler refresh, run. A paused butler task
// answers a "skipped" row that is not stored.
boost::asio::awaitable<util::Result<task_database::ExecutionResult>> execute_task_ai_session(task_database::Task task,
                                                                                           TaskAiEnv env);

// ---- unattended permissions ----
// Refuses a shell command that runs sudo (by any path, behind env/nohup/…, inside `sh -c`) and
// one the shell classifier rates Critical; allows everything else and never asks.
class TaskWorkspaceFullAccessPermissionHandler final : public radaviz::core::PermissionHandler {
public:
    radaviz::core::PermissionDecision check_permission(const radaviz::core::PermissionRequest& request) override;
    radaviz::core::PermissionDecision request_permission(const radaviz::core::PermissionRequest& request) override;
    radaviz::core::PermissionMode mode = radaviz::core::PermissionMode::BypassPermissions;
};
[[nodiscard]] std::shared_ptr<radaviz::core::PermissionHandler> task_workspace_full_access_permission_handler();
// True when the command line runs sudo in any of its simple commands.
[[nodiscard]] bool command_runs_sudo(std::string_view command);

}  // namespace rudevezivi::task_ai_executor
