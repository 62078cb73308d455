#pragma once

#include "task_database/account_records.hpp"
#include "task_database/chat_records.hpp"
#include "task_database/db_error.hpp"
#include "task_database/media_records.hpp"
#include "task_database/monetize_records.hpp"
#include "task_database/secret_cipher.hpp"
#include "task_database/task_types.hpp"
#include "task_database/time_text.hpp"
#include "task_database/token_usage.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace rudevezivi::task_database {

// The workspace database `.rudevezivi/rudevezivi.db`: one SQLite connection, without SQLite's
// own mutex, so one thread at a time (the workspace runtime keeps its handle behind a mutex).
// Every open applies the whole schema, runs the migrations and closes tool calls left running.
// Blocking: call it from the blocking pool, never from an io thread.
class TaskDatabase {
public:
    // `db_file` is usually `database_path(workspace)`; its folder must exist.
    [[nodiscard]] static DbResult<TaskDatabase> open(const std::filesystem::path& db_file);
    static std::filesystem::path database_path(const std::filesystem::path& workspace);

    TaskDatabase(TaskDatabase&&) noexcept;
    TaskDatabase& operator=(TaskDatabase&&) noexcept;
    ~TaskDatabase();

    // For table operations of other features, written in their own .cpp files with SQLiteCpp.
    // Bind every value; never build SQL text from outside input.
    SQLite::Database& connection();

    // ---- tasks ----
    [[nodiscard]] DbResult<Task> create_task(const TaskConfigInput& input);
    [[nodiscard]] DbResult<void> update_task(std::string_view id, const TaskConfigInput& input);
    [[nodiscard]] DbResult<std::vector<Task>> get_all_tasks();  // newest first
    [[nodiscard]] DbResult<Task> get_task(std::string_view id);  // NoRows when missing
    // Deletes the task with its executions and transcripts; false when there was none.
    [[nodiscard]] DbResult<bool> delete_task(std::string_view id);
    // The only run lock: true when this call moved the task into "running".
    [[nodiscard]] DbResult<bool> try_mark_running(std::string_view id);
    [[nodiscard]] DbResult<void> update_task_status(std::string_view id, std::string_view status);
    [[nodiscard]] DbResult<void> update_task_pause_reason(std::string_view id, const std::optional<std::string>& reason);
    [[nodiscard]] static DbResult<void> validate_schedules(const std::vector<std::string>& schedules);
    [[nodiscard]] static DbResult<std::optional<std::string>> normalize_schedule_mode(
        std::string_view type, const std::optional<std::string>& mode, std::size_t schedule_count,
        std::optional<std::int64_t> interval_seconds);

    // ---- schedules ----
    [[nodiscard]] static DbResult<std::optional<std::string>> compute_next_execution_time(
        std::string_view type, const std::vector<std::string>& schedules, const std::optional<std::string>& mode,
        std::optional<std::int64_t> interval_seconds, Clock::time_point now);
    [[nodiscard]] DbResult<void> update_next_execution_time(const Task& task);
    [[nodiscard]] DbResult<void> update_task_execution_times(std::string_view id, const std::optional<std::string>& next,
                                                             const std::optional<std::string>& last);
    // Start-up: moves past next-run times of enabled scheduled tasks to their next occurrence.
    [[nodiscard]] DbResult<void> recalculate_missed_executions();

    // ---- token usage ----
    [[nodiscard]] DbResult<void> record_token_usage(const RecordTokenUsageInput& input);
    [[nodiscard]] DbResult<TokenUsageStats> get_token_usage_stats(const std::optional<std::string>& session_type);
    [[nodiscard]] DbResult<TokenUsageTotals> get_token_usage_totals_for_session(std::string_view session_id);
    // Deletes all rows, or those of one session type; returns the number deleted.
    [[nodiscard]] DbResult<std::int64_t> reset_token_usage(const std::optional<std::string>& session_type);

    // ---- executions ----
    [[nodiscard]] DbResult<std::int64_t> get_next_run_no(std::string_view task_id);
    [[nodiscard]] DbResult<void> create_execution_stub(std::string_view execution_id, std::string_view task_id,
                                                       std::optional<std::int64_t> run_no, std::string_view start_time);
    [[nodiscard]] DbResult<void> update_execution_session_link(std::string_view execution_id,
                                                               std::string_view task_session_id,
                                                               std::string_view session_code);
    [[nodiscard]] DbResult<void> finalize_execution(const ExecutionResult& execution);
    // finalize_execution only while the row is still "running"; false (nothing written, nothing
    // counted) when it was closed meanwhile, by a cancel or a repair.
    [[nodiscard]] DbResult<bool> finalize_running_execution(const ExecutionResult& execution);
    [[nodiscard]] DbResult<ExecutionResult> get_execution_by_id(std::string_view execution_id);
    [[nodiscard]] DbResult<std::vector<ExecutionResult>> get_execution_history(std::string_view task_id,
                                                                               std::optional<std::int64_t> limit);
    [[nodiscard]] DbResult<ExecutionDetail> get_execution_detail(std::string_view execution_id);
    [[nodiscard]] DbResult<double> compute_average_duration(std::string_view task_id);
    [[nodiscard]] DbResult<std::optional<std::string>> delete_execution(std::string_view execution_id);
    [[nodiscard]] DbResult<void> clear_task_execution_history(std::string_view task_id);
    [[nodiscard]] DbResult<std::vector<std::string>> get_running_execution_ids_for_task(std::string_view task_id);
    [[nodiscard]] DbResult<void> mark_task_and_execution_failed(std::string_view task_id, std::string_view execution_id,
                                                                std::string_view error);
    [[nodiscard]] DbResult<void> mark_task_execution_failed_by_id(std::string_view execution_id, std::string_view error);
    [[nodiscard]] DbResult<void> mark_latest_running_execution_failed_for_task(std::string_view task_id,
                                                                               std::string_view error);
    // Start-up: closes every run an earlier exit left "running"; returns their ids.
    [[nodiscard]] DbResult<std::vector<std::string>> mark_all_running_executions_failed(std::string_view error);

    // ---- task AI transcripts ----
    [[nodiscard]] DbResult<TaskAiSession> create_task_ai_session(CreateTaskAiSessionInput input);
    [[nodiscard]] DbResult<TaskAiSession> get_task_ai_session_metadata(std::string_view session_id);
    [[nodiscard]] DbResult<void> insert_task_ai_message(std::string_view session_id, const StoredMessage& message);
    [[nodiscard]] DbResult<void> finalize_task_ai_message(std::string_view session_id, const StoredMessage& message);
    [[nodiscard]] DbResult<void> replace_task_ai_tool_calls(std::string_view message_id,
                                                            const std::vector<StoredToolCall>& calls);
    [[nodiscard]] DbResult<void> replace_task_ai_timeline_items(std::string_view message_id,
                                                                const std::vector<StoredTimelineItem>& items);
    [[nodiscard]] DbResult<void> refresh_task_ai_session_metadata(std::string_view session_id);
    [[nodiscard]] DbResult<std::vector<StoredMessage>> load_task_ai_messages(std::string_view session_id);
    [[nodiscard]] DbResult<LoadedSession> load_task_ai_session(std::string_view session_id);
    [[nodiscard]] DbResult<void> update_task_ai_message_status(std::string_view message_id,
                                                               const std::optional<std::string>& status);
    [[nodiscard]] DbResult<void> append_task_ai_message_content(std::string_view message_id, std::string_view text);
    [[nodiscard]] DbResult<void> update_task_ai_message_thinking(std::string_view message_id, std::string_view thinking,
                                                                 std::optional<bool> complete);

    // ---- media generations ----
    [[nodiscard]] DbResult<void> create_media_record(const CreateMediaRecordInput& input);
    [[nodiscard]] DbResult<void> update_media_record(std::string_view id, const UpdateMediaRecordInput& input);
    [[nodiscard]] DbResult<std::optional<MediaRecord>> get_media_record(std::string_view id);
    [[nodiscard]] DbResult<std::vector<MediaRecord>> list_media_records(const MediaFilter& filter);
    [[nodiscard]] DbResult<bool> delete_media_record(std::string_view id);
    [[nodiscard]] DbResult<std::vector<MediaRefRaw>> list_all_media_refs_raw();
    [[nodiscard]] DbResult<std::vector<MediaRefRaw>> list_media_refs_raw_by_entry(std::string_view entry);
    [[nodiscard]] DbResult<std::int64_t> recover_stuck_media_generations(std::string_view interruption_text);
    [[nodiscard]] DbResult<std::int64_t> cancel_running_animation_batches(std::string_view interruption_text);
    [[nodiscard]] DbResult<std::int64_t> supersede_running_animation_batches(std::string_view project_id,
                                                                             std::string_view keep_id,
                                                                             std::string_view supersession_text);
    [[nodiscard]] DbResult<std::vector<MediaRecord>> animation_video_batch_candidates(std::string_view source_text,
                                                                                      std::int64_t earliest_created_at);
    [[nodiscard]] DbResult<bool> animation_video_batch_uses_source(std::string_view source_text);
    [[nodiscard]] DbResult<bool> extract_transcript_references_source(std::string_view source_id);

    // ---- monetize ----
    [[nodiscard]] DbResult<MonetizeSource> create_monetize_source(std::string_view id, std::string_view title,
                                                                  std::string_view content);
    [[nodiscard]] DbResult<std::optional<MonetizeSource>> get_monetize_source(std::string_view id);
    [[nodiscard]] DbResult<bool> delete_monetize_source(std::string_view id);
    [[nodiscard]] DbResult<MonetizePrompt> create_monetize_prompt(std::string_view id, std::string_view name,
                                                                  std::string_view system_prompt);
    [[nodiscard]] DbResult<std::optional<MonetizePrompt>> get_monetize_prompt(std::string_view id);
    [[nodiscard]] DbResult<std::vector<MonetizePrompt>> list_monetize_prompts();  // oldest first
    [[nodiscard]] DbResult<void> update_monetize_prompt(std::string_view id, std::string_view name,
                                                        std::string_view system_prompt);
    [[nodiscard]] DbResult<bool> delete_monetize_prompt(std::string_view id);
    [[nodiscard]] DbResult<MonetizeTask> create_monetize_task(std::string_view id, const MonetizeTaskInput& input);
    [[nodiscard]] DbResult<std::optional<MonetizeTask>> get_monetize_task(std::string_view id);
    [[nodiscard]] DbResult<std::vector<MonetizeTask>> list_monetize_tasks();  // newest first
    [[nodiscard]] DbResult<void> update_monetize_task(std::string_view id, const MonetizeTaskInput& input);
    [[nodiscard]] DbResult<void> set_monetize_task_status(std::string_view id, std::string_view status);
    [[nodiscard]] DbResult<bool> delete_monetize_task(std::string_view id);
    [[nodiscard]] DbResult<std::vector<std::string>> list_monetize_task_ids();
    [[nodiscard]] DbResult<std::vector<std::string>> list_abandoned_monetize_draft_ids(std::int64_t cutoff_millis);
    [[nodiscard]] DbResult<std::optional<std::string>> delete_abandoned_monetize_draft(std::string_view task_id);
    [[nodiscard]] DbResult<std::vector<std::string>> list_orphan_monetize_source_ids(std::int64_t cutoff_millis);
    [[nodiscard]] DbResult<std::vector<PlanningSessionSummary>> list_planning_sessions();
    [[nodiscard]] DbResult<std::vector<PlanningSessionRef>> list_planning_session_ids_by_task(std::string_view task_id);
    [[nodiscard]] DbResult<void> delete_ai_session_with_messages(std::string_view session_id);

    // ---- X OAuth accounts (tokens only ever stored encrypted) ----
    // Inserts, or updates the row with the same x_user_id (keeping its management fields).
    [[nodiscard]] DbResult<void> upsert_x_oauth_account(const XOAuthAccountWrite& account, const SecretCipher& cipher);
    [[nodiscard]] DbResult<std::optional<XOAuthTokens>> get_x_oauth_tokens(std::string_view x_user_id,
                                                                           const SecretCipher& cipher);
    [[nodiscard]] DbResult<std::vector<XOAuthAccountListItem>> list_x_oauth_accounts();
    [[nodiscard]] DbResult<std::optional<XOAuthAccountDetail>> get_x_oauth_account_detail(std::string_view x_user_id);
    // Every account under management, of all eight sources, in source order, newest managed first.
    [[nodiscard]] DbResult<std::vector<ManagedAccountForDataBlocks>> list_managed_accounts_for_data_blocks();

private:
    struct Impl;
    explicit TaskDatabase(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace rudevezivi::task_database
