#pragma once

#include "task_database/db_error.hpp"
#include "task_database/tool_plaza_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudevezivi::task_database {
class TaskDatabase;
}

// The tool plaza's tables: instances, synced posts, run records and the comment module's
// configuration, schedule rows and comments. Each operation runs its statements with bound
// values on the caller's handle (held under the workspace database mutex for the whole call).
namespace rudevezivi::post_sync::store {

using task_database::CommentCounts;
using task_database::CommentReplyConfig;
using task_database::DbResult;
using task_database::PostSyncConfigInput;
using task_database::PostSyncExecution;
using task_database::SyncedCommentRow;
using task_database::SyncedPost;
using task_database::TaskDatabase;
using task_database::ToolPlazaInstance;
using task_database::ToolPlazaToolType;
using OptText = std::optional<std::string>;

// ---- instances ----
DbResult<ToolPlazaInstance> create_tool_plaza_instance(TaskDatabase& db, const PostSyncConfigInput& config);
DbResult<ToolPlazaInstance> create_prompt_tool_instance(TaskDatabase& db, std::string_view name,
                                                        std::string_view template_id,
                                                        task_database::PostSyncPlatform platform,
                                                        std::string_view script_path, std::string_view config_json,
                                                        std::int64_t interval_minutes);
DbResult<std::optional<ToolPlazaInstance>> get_tool_plaza_instance(TaskDatabase& db, std::string_view id);
DbResult<std::vector<ToolPlazaInstance>> get_tool_plaza_instances(TaskDatabase& db,
                                                                  std::optional<ToolPlazaToolType> type);
DbResult<std::vector<ToolPlazaInstance>> get_post_sync_instances_by_account(TaskDatabase& db,
                                                                          task_database::PostSyncPlatform platform,
                                                                          std::string_view account_id);
DbResult<void> update_tool_plaza_instance(TaskDatabase& db, std::string_view id, const PostSyncConfigInput& config);
DbResult<void> pause_post_sync_instance(TaskDatabase& db, std::string_view id);
DbResult<void> resume_post_sync_instance(TaskDatabase& db, std::string_view id);
// True when a row was deleted (posts, runs and comment rows go with it).
DbResult<bool> delete_tool_plaza_instance(TaskDatabase& db, std::string_view id);
DbResult<void> set_instance_status(TaskDatabase& db, std::string_view id, std::string_view status);
DbResult<void> update_instance_next_sync(TaskDatabase& db, std::string_view id, std::string_view next,
                                         std::string_view status);
DbResult<void> update_instance_sync_progress(TaskDatabase& db, std::string_view id, const OptText& cursor,
                                             std::int64_t fetched, const OptText& last_post_at,
                                             const OptText& cycle_start);
DbResult<void> update_instance_after_sync(TaskDatabase& db, std::string_view id, std::int64_t posts,
                                          std::string_view status, const OptText& output);
DbResult<void> update_prompt_tool_execution_status(TaskDatabase& db, std::string_view id, std::string_view status,
                                                   const OptText& output);
// Closes the runs a quit application left open; returns the ids put back to "idle".
DbResult<std::vector<std::string>> recover_stuck_post_sync_instances(TaskDatabase& db);

// ---- synced posts and runs ----
DbResult<bool> upsert_synced_post(TaskDatabase& db, const SyncedPost& post);
DbResult<std::vector<SyncedPost>> get_synced_posts(TaskDatabase& db, std::string_view instance_id, std::int64_t limit,
                                                   std::int64_t offset);
DbResult<std::int64_t> get_synced_posts_count(TaskDatabase& db, std::string_view instance_id);
DbResult<PostSyncExecution> create_post_sync_execution(TaskDatabase& db, std::string_view instance_id);
DbResult<void> complete_post_sync_execution(TaskDatabase& db, std::string_view id, std::string_view status,
                                            std::int64_t fetched, std::int64_t inserted, std::int64_t updated,
                                            const OptText& error, const OptText& raw_output);
DbResult<std::vector<PostSyncExecution>> get_post_sync_executions(TaskDatabase& db, std::string_view instance_id,
                                                                  std::int64_t limit);

// ---- comment module ----
// One row of `comment_sync_state`.
struct CommentSyncState {
    std::int64_t id = 0;
    std::string instance_id;
    std::string post_id;
    std::int64_t last_seen_comment_count = 0;
    OptText comment_cursor;
    bool has_history = false;
    bool needs_fetch = false;
    OptText last_checked_at;
    std::string next_check_at;
    std::string created_at;
    std::string updated_at;
    OptText last_fetch_error;
    std::int64_t fetch_error_count = 0;
};
struct SyncedCommentInput {
    std::string instance_id;
    std::string post_id;
    std::string platform_comment_id;
    OptText author;
    std::string content;
    OptText created_at;
    OptText raw_data;
};
struct PendingCommentWithPost {
    std::int64_t id = 0;
    std::string instance_id;
    std::string post_id;
    std::string platform_comment_id;
    OptText author;
    std::string content;
    OptText created_at;
    std::string fetched_at;
    OptText post_content;
    std::optional<task_database::PostSyncPlatform> post_platform;
    OptText raw_data;
};

DbResult<std::vector<CommentReplyConfig>> get_active_comment_reply_instances(TaskDatabase& db);
DbResult<std::optional<std::pair<CommentSyncState, std::int64_t>>> get_due_comment_sync_state(TaskDatabase& db,
                                                                                              std::string_view instance_id,
                                                                                              std::string_view now);
DbResult<void> update_comment_sync_state(TaskDatabase& db, std::int64_t id, std::int64_t count, const OptText& cursor,
                                         bool has_history, std::string_view next_check_at);
DbResult<void> retry_comment_sync_state(TaskDatabase& db, std::int64_t id, std::string_view next_check_at,
                                        const OptText& error);
DbResult<std::int64_t> count_synced_comments(TaskDatabase& db, std::string_view instance_id, std::string_view post_id);
DbResult<bool> insert_synced_comment(TaskDatabase& db, const SyncedCommentInput& input);
DbResult<std::vector<PendingCommentWithPost>> get_pending_comments_with_post(TaskDatabase& db,
                                                                             std::string_view instance_id,
                                                                             std::int64_t limit);
DbResult<std::int64_t> count_pending_comments_for_reply(TaskDatabase& db, std::string_view instance_id);
DbResult<std::int64_t> count_pending_comments_for_reply_raw(TaskDatabase& db, std::string_view instance_id);
DbResult<void> mark_comment_replied(TaskDatabase& db, std::string_view instance_id, std::string_view platform_comment_id,
                                    std::string_view reply, const OptText& reply_id);
DbResult<void> update_comment_status_by_platform_id(TaskDatabase& db, std::string_view instance_id,
                                                    std::string_view platform_comment_id, std::string_view status,
                                                    const OptText& error);
DbResult<std::vector<std::string>> reactivate_xhs_gated_comment_sync_states(TaskDatabase& db,
                                                                            std::string_view instance_id);
// Start-up: removes the task rows an older form of the module kept ("comment-reply-%").
DbResult<std::uint64_t> cleanup_legacy_comment_reply_shadow_tasks(TaskDatabase& db);

DbResult<CommentReplyConfig> enable_comment_reply(TaskDatabase& db, std::string_view instance_id,
                                                  std::string_view requirement);
DbResult<void> pause_comment_reply(TaskDatabase& db, std::string_view instance_id);
DbResult<void> resume_comment_reply(TaskDatabase& db, std::string_view instance_id);
DbResult<void> update_comment_reply(TaskDatabase& db, std::string_view instance_id, std::string_view requirement);
DbResult<std::optional<CommentReplyConfig>> get_comment_reply_config(TaskDatabase& db, std::string_view instance_id);
DbResult<void> mark_comment_sync_needed(TaskDatabase& db, std::string_view instance_id, std::string_view post_id,
                                        std::int64_t comment_count);
DbResult<std::vector<SyncedCommentRow>> list_synced_comments(TaskDatabase& db, std::string_view instance_id,
                                                             const OptText& status, std::int64_t limit,
                                                             std::int64_t offset);
DbResult<CommentCounts> get_synced_comment_counts(TaskDatabase& db, std::string_view instance_id);
// Every "failed" comment back to "pending"; the number of comments changed.
DbResult<std::int64_t> retry_failed_comment_replies(TaskDatabase& db, std::string_view instance_id);

}  // namespace rudevezivi::post_sync::store
