#pragma once

#include "task_database/chat_records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rudevezivi::task_database {

// Permission of an agent-run task. JSON: "workspace_full_access" (default) or "full_access".
enum class TaskPermissionMode { WorkspaceFullAccess, FullAccess };

std::string_view to_string(TaskPermissionMode mode);
void to_json(util::Json& json, TaskPermissionMode mode);
// Accepts the string, or an object whose only key is the value.
[[nodiscard]] util::Result<TaskPermissionMode> read_permission_mode(const util::Json& value);

// One row of `tasks`. JSON keys camelCase in field order; empty optionals are null except
// permissionMode, pauseReason and userDescription, which are left out.
struct Task {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::string type;    // "immediate" | "scheduled"
    std::string status;  // "idle" | "running" | "paused" | "completed" | "failed"
    bool enabled = true;
    std::string execution_mode;  // "script" | "ai_session"
    std::string script_path;
    std::optional<std::string> script_content;
    std::optional<std::string> script_hash;
    std::vector<std::string> schedules;
    std::optional<std::string> schedule_mode;  // "crontab" | "interval"
    std::optional<std::int64_t> interval_seconds;
    std::optional<std::int64_t> timeout;
    std::optional<std::int64_t> retry_count;
    std::optional<std::int64_t> retry_delay;
    std::optional<std::string> tweet_id;
    std::optional<std::string> text;
    std::optional<std::string> last_execution_status;
    std::optional<std::string> last_execution_time;
    std::optional<std::string> next_execution_time;
    std::int64_t total_executions = 0;
    std::int64_t success_count = 0;
    std::int64_t failure_count = 0;
    double average_duration = 0;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> tags;  // the stored JSON array text, not parsed
    std::optional<TaskPermissionMode> permission_mode;
    std::optional<std::string> pause_reason;
    std::optional<std::string> user_description;
};

void to_json(util::Json& json, const Task& task);

// Input of create_task / update_task, read from snake_case JSON.
struct TaskConfigInput {
    std::string name;
    std::string description;
    std::string type;
    std::optional<std::string> execution_mode;
    std::string script_path;
    std::vector<std::string> schedules;
    std::optional<std::string> schedule_mode;
    std::optional<std::int64_t> interval_seconds;
    std::optional<std::int64_t> timeout;
    std::optional<std::int64_t> retry_count;
    std::optional<std::int64_t> retry_delay;
    std::optional<std::vector<std::string>> tags;
    std::optional<TaskPermissionMode> permission_mode;
    std::optional<std::string> user_description;
};

[[nodiscard]] util::Result<TaskConfigInput> read_task_config_input(const util::Json& json);

// One run of a task (a row of `executions`). Not the timer's ExecutionResult.
struct ExecutionResult {
    std::string id;
    std::string task_id;
    std::optional<std::int64_t> run_no;
    std::optional<std::string> session_code;
    std::optional<std::string> task_session_id;
    std::string start_time;
    std::optional<std::string> end_time;
    std::optional<double> duration;
    std::string status;  // "pending" | "running" | "success" | "failure" | "failed"
    std::optional<std::int32_t> exit_code;
    std::string stdout_text;  // JSON "stdout"
    std::string stderr_text;  // JSON "stderr"
    std::optional<std::string> final_output;
    std::optional<std::string> error_message;
    std::optional<std::string> metadata;
};

void to_json(util::Json& json, const ExecutionResult& execution);

struct ExecutionDetail {
    ExecutionResult execution;
    std::optional<LoadedSession> session;
};

void to_json(util::Json& json, const ExecutionDetail& detail);

// One row of `task_ai_sessions`; no JSON form (the UI sees transcripts as LoadedSession).
struct TaskAiSession {
    std::string id;
    std::string task_id;
    std::string task_run_id;
    std::string session_code;
    std::string title;
    std::string source_type;
    std::string working_dir;
    std::optional<std::string> provider_id;
    std::string model;
    std::optional<std::string> system_prompt;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t message_count = 0;
    std::optional<std::uint32_t> schema_version;
};

struct CreateTaskAiSessionInput {
    std::string id;
    std::string task_id;
    std::string task_run_id;
    std::string session_code;
    std::string title;
    std::string source_type;
    std::string working_dir;
    std::optional<std::string> provider_id;
    std::string model;
    std::optional<std::string> system_prompt;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

}  // namespace rudevezivi::task_database
