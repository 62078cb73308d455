#pragma once

#include "task_database/platform.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rudevezivi::task_database {

enum class ToolPlazaToolType { PostSync, Butler, CommentMonitor, PromptTool };
enum class ToolPlazaStatus { Idle, Running, Paused, Failed };

std::string_view stored_text(ToolPlazaToolType type);
std::string_view stored_text(ToolPlazaStatus status);
std::string_view diagnostic_name(ToolPlazaStatus status);  // "Idle", "Running", ...
std::optional<ToolPlazaToolType> tool_type_from(std::string_view text);
std::optional<ToolPlazaStatus> tool_plaza_status_from(std::string_view text);

// One `tool_plaza_instances` row (all columns but schedule_mode); camelCase JSON.
struct ToolPlazaInstance {
    std::string id;
    std::string name;
    ToolPlazaToolType tool_type = ToolPlazaToolType::PostSync;
    ToolPlazaStatus status = ToolPlazaStatus::Idle;
    bool enabled = true;
    PostSyncPlatform platform = PostSyncPlatform::Twitter;
    std::optional<std::string> account_id;
    std::string account_source = "managed-db";
    std::int64_t sync_range_days = -1;
    std::int64_t interval_minutes = 60;
    std::optional<std::string> last_sync_at;
    std::optional<std::string> next_sync_at;
    std::int64_t total_sync_count = 0;
    std::int64_t total_posts_fetched = 0;
    std::optional<std::string> last_execution_status;
    std::optional<std::string> last_execution_output;
    std::optional<std::string> sync_cursor;
    std::int64_t sync_fetched_count = 0;
    std::optional<std::string> sync_last_post_published_at;
    std::optional<std::string> sync_cycle_start_at;
    std::optional<std::string> prompt_template_id;
    std::optional<std::string> script_path;
    std::optional<std::string> config_json;
    std::string created_at;
    std::string updated_at;
};

// One `synced_posts` row; "mediaUrls" is the stored JSON array text, a JSON string.
struct SyncedPost {
    std::string id;
    std::string instance_id;
    PostSyncPlatform platform = PostSyncPlatform::Twitter;
    std::string platform_post_id;
    std::optional<std::string> content;
    std::optional<std::string> media_urls;
    std::optional<std::string> posted_at;
    std::int64_t like_count = 0;
    std::int64_t comment_count = 0;
    std::int64_t view_count = 0;
    std::int64_t share_count = 0;
    std::int64_t collect_count = 0;
    std::string raw_data;
    std::string fetched_at;
    std::string updated_at;
};

// One `post_sync_executions` row.
struct PostSyncExecution {
    std::string id;
    std::string instance_id;
    std::string started_at;
    std::optional<std::string> ended_at;
    std::string status;  // "running" | "success" | "partial" | "failure"
    std::int64_t posts_fetched = 0;
    std::int64_t posts_new = 0;
    std::int64_t posts_updated = 0;
    std::optional<std::string> error_message;
    std::optional<std::string> raw_output;
};

struct CommentReplyConfigInput {
    bool enabled = false;
    std::string ai_reply_requirement;
};

// The `config` object of create/update_post_sync_instance.
struct PostSyncConfigInput {
    std::string name;
    PostSyncPlatform platform = PostSyncPlatform::Twitter;
    std::optional<std::string> account_id;
    std::optional<std::string> account_source;  // none: default_account_source(platform)
    std::int64_t sync_range_days = -1;
    std::int64_t interval_minutes = 60;
    std::optional<CommentReplyConfigInput> comment_reply;
};

void to_json(util::Json& json, ToolPlazaToolType type);
void to_json(util::Json& json, ToolPlazaStatus status);
void to_json(util::Json& json, const ToolPlazaInstance& instance);
void to_json(util::Json& json, const SyncedPost& post);
void to_json(util::Json& json, const PostSyncExecution& execution);

[[nodiscard]] util::Result<CommentReplyConfigInput> read_comment_reply_config_input(const util::Json& json);
[[nodiscard]] util::Result<PostSyncConfigInput> read_post_sync_config_input(const util::Json& json);

// Comment sub-module records.
struct CommentReplyConfig {
    std::string instance_id;
    bool enabled = false;
    std::optional<std::string> ai_reply_requirement;
    std::string created_at;
    std::string updated_at;
};

struct SyncedCommentRow {
    std::int64_t id = 0;
    std::string instance_id;
    std::string post_id;
    std::string platform_comment_id;
    std::optional<std::string> author;
    std::string content;
    std::optional<std::string> created_at;
    std::string fetched_at;
    std::string status;  // "pending" | "replied" | "skipped" | "failed"
    std::optional<std::string> ai_reply_content;
    std::optional<std::string> ai_reply_platform_id;
    std::optional<std::string> replied_at;
    std::optional<std::string> raw_data;
    std::optional<std::string> last_error;
};

struct CommentCounts {
    std::int64_t all = 0;
    std::int64_t pending = 0;
    std::int64_t replied = 0;
    std::int64_t skipped = 0;
    std::int64_t failed = 0;
};

void to_json(util::Json& json, const CommentReplyConfig& config);
void to_json(util::Json& json, const SyncedCommentRow& row);
void to_json(util::Json& json, const CommentCounts& counts);

}  // namespace rudevezivi::task_database
