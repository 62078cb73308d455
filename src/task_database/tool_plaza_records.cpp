#include "task_database/tool_plaza_records.hpp"

#include "task_database/json_support.hpp"

#include <array>

namespace rudevezivi::task_database {
namespace {

using detail::opt_json;
using util::Json;

constexpr std::array<std::string_view, 4> tool_type_texts = {"post_sync", "butler", "comment_monitor", "prompt_tool"};
constexpr std::array<std::string_view, 4> status_texts = {"idle", "running", "paused", "failed"};
constexpr std::array<std::string_view, 4> status_names = {"Idle", "Running", "Paused", "Failed"};

}  // namespace

std::string_view stored_text(ToolPlazaToolType type) {
    return tool_type_texts[static_cast<std::size_t>(type)];
}
std::string_view stored_text(ToolPlazaStatus status) {
    return status_texts[static_cast<std::size_t>(status)];
}
std::string_view diagnostic_name(ToolPlazaStatus status) {
    return status_names[static_cast<std::size_t>(status)];
}
std::optional<ToolPlazaToolType> tool_type_from(std::string_view text) {
    for (std::size_t i = 0; i < tool_type_texts.size(); ++i)
        if (tool_type_texts[i] == text)
            return static_cast<ToolPlazaToolType>(i);
    return std::nullopt;
}
std::optional<ToolPlazaStatus> tool_plaza_status_from(std::string_view text) {
    for (std::size_t i = 0; i < status_texts.size(); ++i)
        if (status_texts[i] == text)
            return static_cast<ToolPlazaStatus>(i);
    return std::nullopt;
}

void to_json(Json& json, ToolPlazaToolType type) {
    json = std::string(stored_text(type));
}
void to_json(Json& json, ToolPlazaStatus status) {
    json = std::string(stored_text(status));
}

void to_json(Json& json, const ToolPlazaInstance& r) {
    json = Json::object();
    json["id"] = r.id;
    json["name"] = r.name;
    json["toolType"] = r.tool_type;
    json["status"] = r.status;
    json["enabled"] = r.enabled;
    json["platform"] = r.platform;
    json["accountId"] = opt_json(r.account_id);
    json["accountSource"] = r.account_source;
    json["syncRangeDays"] = r.sync_range_days;
    json["intervalMinutes"] = r.interval_minutes;
    json["lastSyncAt"] = opt_json(r.last_sync_at);
    json["nextSyncAt"] = opt_json(r.next_sync_at);
    json["totalSyncCount"] = r.total_sync_count;
    json["totalPostsFetched"] = r.total_posts_fetched;
    json["lastExecutionStatus"] = opt_json(r.last_execution_status);
    json["lastExecutionOutput"] = opt_json(r.last_execution_output);
    json["syncCursor"] = opt_json(r.sync_cursor);
    json["syncFetchedCount"] = r.sync_fetched_count;
    json["syncLastPostPublishedAt"] = opt_json(r.sync_last_post_published_at);
    json["syncCycleStartAt"] = opt_json(r.sync_cycle_start_at);
    json["promptTemplateId"] = opt_json(r.prompt_template_id);
    json["scriptPath"] = opt_json(r.script_path);
    json["configJson"] = opt_json(r.config_json);
    json["createdAt"] = r.created_at;
    json["updatedAt"] = r.updated_at;
}

void to_json(Json& json, const SyncedPost& r) {
    json = Json::object();
    json["id"] = r.id;
    json["instanceId"] = r.instance_id;
    json["platform"] = r.platform;
    json["platformPostId"] = r.platform_post_id;
    json["content"] = opt_json(r.content);
    json["mediaUrls"] = opt_json(r.media_urls);
    json["postedAt"] = opt_json(r.posted_at);
    json["likeCount"] = r.like_count;
    json["commentCount"] = r.comment_count;
    json["viewCount"] = r.view_count;
    json["shareCount"] = r.share_count;
    json["collectCount"] = r.collect_count;
    json["rawData"] = r.raw_data;
    json["fetchedAt"] = r.fetched_at;
    json["updatedAt"] = r.updated_at;
}

void to_json(Json& json, const PostSyncExecution& r) {
    json = Json::object();
    json["id"] = r.id;
    json["instanceId"] = r.instance_id;
    json["startedAt"] = r.started_at;
    json["endedAt"] = opt_json(r.ended_at);
    json["status"] = r.status;
    json["postsFetched"] = r.posts_fetched;
    json["postsNew"] = r.posts_new;
    json["postsUpdated"] = r.posts_updated;
    json["errorMessage"] = opt_json(r.error_message);
    json["rawOutput"] = opt_json(r.raw_output);
}

util::Result<CommentReplyConfigInput> read_comment_reply_config_input(const Json& json) {
    if (!json.is_object())
        return util::fail(fmt::format("invalid type: {}, expected a comment reply object", json.type_name()));
    CommentReplyConfigInput in;
    in.enabled = RDZ_TRY(util::read_bool(json, "enabled"));
    in.ai_reply_requirement = RDZ_TRY(util::read_string(json, "aiReplyRequirement"));
    return in;
}

util::Result<PostSyncConfigInput> read_post_sync_config_input(const Json& json) {
    if (!json.is_object())
        return util::fail(fmt::format("invalid type: {}, expected a post-sync configuration object", json.type_name()));
    PostSyncConfigInput in;
    in.name = RDZ_TRY(util::read_string(json, "name"));
    auto it = json.find("platform");
    if (it == json.end())
        return util::fail("platform: missing");
    auto platform = read_platform_json(*it);
    if (!platform)
        return util::fail("platform: " + platform.error());
    in.platform = *platform;
    in.account_id = RDZ_TRY(util::read_optional_string(json, "accountId"));
    in.account_source = RDZ_TRY(util::read_optional_string(json, "accountSource"));
    in.sync_range_days = RDZ_TRY(util::read_int(json, "syncRangeDays"));
    in.interval_minutes = RDZ_TRY(util::read_int(json, "intervalMinutes"));
    if (auto reply = json.find("commentReply"); reply != json.end() && !reply->is_null()) {
        auto parsed = read_comment_reply_config_input(*reply);
        if (!parsed)
            return util::fail("commentReply." + parsed.error());
        in.comment_reply = std::move(*parsed);
    }
    return in;
}

void to_json(Json& json, const CommentReplyConfig& r) {
    json = Json::object();
    json["instanceId"] = r.instance_id;
    json["enabled"] = r.enabled;
    json["aiReplyRequirement"] = opt_json(r.ai_reply_requirement);
    json["createdAt"] = r.created_at;
    json["updatedAt"] = r.updated_at;
}

void to_json(Json& json, const SyncedCommentRow& r) {
    json = Json::object();
    json["id"] = r.id;
    json["instanceId"] = r.instance_id;
    json["postId"] = r.post_id;
    json["platformCommentId"] = r.platform_comment_id;
    json["author"] = opt_json(r.author);
    json["content"] = r.content;
    json["createdAt"] = opt_json(r.created_at);
    json["fetchedAt"] = r.fetched_at;
    json["status"] = r.status;
    json["aiReplyContent"] = opt_json(r.ai_reply_content);
    json["aiReplyPlatformId"] = opt_json(r.ai_reply_platform_id);
    json["repliedAt"] = opt_json(r.replied_at);
    json["rawData"] = opt_json(r.raw_data);
    json["lastError"] = opt_json(r.last_error);
}

void to_json(Json& json, const CommentCounts& r) {
    json = Json::object();
    json["all"] = r.all;
    json["pending"] = r.pending;
    json["replied"] = r.replied;
    json["skipped"] = r.skipped;
    json["failed"] = r.failed;
}

}  // namespace rudevezivi::task_database
