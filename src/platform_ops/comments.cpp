#include "platform_ops/implementations.hpp"
#include "publish/payload.hpp"
#include "services/session_constraints.hpp"
#include "services/vorizevovid/sph_records.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

namespace rudevezivi::platform_ops {

namespace {

constexpr util::LogTarget module_log("rudevezivi::platform_ops");
namespace asio = boost::asio;
namespace vz = services::vorizevovid;
using services::session_constraints::process_msg;
using util::Json;

using IdResult = util::Result<std::optional<std::string>>;

const Json* at(const Json* value, std::string_view key) {
    if (!value || !value->is_object())
        return nullptr;
    auto it = value->find(std::string(key));
    return it == value->end() ? nullptr : &*it;
}

// The object at data → comment when both exist, else the whole reply.
const Json& data_comment_or_whole(const Json& reply) {
    if (const Json* comment = at(at(&reply, "data"), "comment"))
        return *comment;
    return reply;
}

std::size_t char_count(std::string_view text) {
    std::size_t chars = 0;
    for (unsigned char b : text)
        chars += (b & 0xc0) != 0x80;
    return chars;
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

IdResult found(util::Result<std::string> id) {
    if (!id)
        return util::fail(id.error());
    return std::optional(std::move(*id));
}

asio::awaitable<IdResult> dy_tt_comment(const VorizEvovidClient& client, const CommentRequest& request, bool douyin) {
    const auto platform = douyin ? PostSyncPlatform::Douyin : PostSyncPlatform::Tiktok;
    const auto target = resolved_target_with_account(platform, request.instance_id, std::nullopt);
    const auto input = comment_reply_input(request);
    Json payload{{"aweme_id", input.post_id}, {"text", input.text}};
    if (!input.comment_id.empty())
        payload["reply_id"] = input.comment_id;
    const char* tag = douyin ? "ReplyToComment/Douyin" : "ReplyToComment/Tiktok";
    module_log.info("[{}] posting reply: aweme_id={} comment_id={} has_reply_id={} text_len={}", tag, input.post_id,
                    input.comment_id, !input.comment_id.empty(), char_count(input.text));
    const std::string code(task_database::short_code(platform));
    auto reply = co_await client.dispatch_in_process(fmt::format("command.{}_publish_comment", code), publish_to_platform::sort_keys(payload),
                                                     target.instance_id, code + ".comment");
    if (!reply)
        co_return util::fail(reply.error());
    static constexpr std::string_view dy_keys[] = {"cid", "replyId", "reply_id"};
    static constexpr std::string_view tt_keys[] = {"cid", "reply_id"};
    auto id = douyin ? extract_reply_id_or_error(data_comment_or_whole(*reply), dy_keys)
                     : extract_reply_id_or_error(*reply, tt_keys);
    if (!id)
        co_return util::fail(id.error());
    module_log.info("[{}] reply posted: aweme_id={} comment_id={} new_cid={}", tag, input.post_id, input.comment_id, *id);
    co_return std::optional(std::move(*id));
}

}  // namespace

std::optional<std::string> extract_x_create_tweet_reply_id(const Json& reply) {
    const Json* create = at(at(at(&reply, "data"), "data"), "create_tweet");
    if (!create)
        create = at(at(&reply, "data"), "create_tweet");
    if (!create)
        create = at(&reply, "create_tweet");
    const Json* result = at(at(create, "tweet_results"), "result");
    if (const Json* type = at(result, "__typename"); type && *type == "TweetWithVisibilityResults")
        if (const Json* inner = at(result, "tweet"))
            result = inner;
    const Json* id = at(result, "rest_id");
    return id && id->is_string() ? std::optional(id->get<std::string>()) : std::nullopt;
}

asio::awaitable<IdResult> TwitterOps::comment_on_post(const VorizEvovidClient& client,
                                                      const CommentRequest& request) const {
    const auto target = resolved_target_with_account(PostSyncPlatform::Twitter, request.instance_id, std::nullopt);
    const auto& tweet = request.comment_id.empty() ? request.post_id : request.comment_id;
    Json payload{{"action", "reply_tweet"}, {"mediaIds", Json::array()}, {"text", request.text}, {"tweetId", tweet}};
    auto reply = co_await client.dispatch_in_process("request.exec_action", publish_to_platform::sort_keys(payload), target.instance_id,
                                                     "x.reply");
    if (!reply)
        co_return util::fail(reply.error());
    if (auto id = extract_x_create_tweet_reply_id(*reply)) {
        module_log.info("[ReplyToComment] X GraphQL CreateTweet 解析成功: reply_id={}", *id);
        co_return std::move(id);
    }
    module_log.warn("[ReplyToComment] X GraphQL CreateTweet 嵌套解析未命中，完整 body: {}", reply->dump());
    static constexpr std::string_view keys[] = {"tweetId", "id", "replyId"};
    co_return found(extract_reply_id_or_error(*reply, keys));
}

asio::awaitable<IdResult> XhsOps::comment_on_post(const VorizEvovidClient& client, const CommentRequest& request) const {
    const auto target = resolved_target_with_account(PostSyncPlatform::Xhs, request.instance_id, std::nullopt);
    const auto input = comment_reply_input(request);
    Json payload{{"content", input.text}, {"note_id", input.post_id}, {"target_comment_id", input.comment_id}};
    auto reply = co_await client.dispatch_in_process("command.xhs_post_comment", publish_to_platform::sort_keys(payload), target.instance_id,
                                                     "xhs.comment");
    if (!reply)
        co_return util::fail(reply.error());
    static constexpr std::string_view keys[] = {"commentId", "id"};
    co_return found(extract_reply_id_or_error(data_comment_or_whole(*reply), keys));
}

asio::awaitable<IdResult> DouyinOps::comment_on_post(const VorizEvovidClient& client,
                                                     const CommentRequest& request) const {
    co_return co_await dy_tt_comment(client, request, true);
}

asio::awaitable<IdResult> TiktokOps::comment_on_post(const VorizEvovidClient& client,
                                                     const CommentRequest& request) const {
    co_return co_await dy_tt_comment(client, request, false);
}

asio::awaitable<IdResult> WechatChannelsOps::comment_on_post(const VorizEvovidClient& client,
                                                             const CommentRequest& request) const {
    Json payload{{"objectId", request.post_id}, {"text", request.text}};
    if (!request.comment_id.empty()) {
        const auto root = request.root_comment_id ? trim(*request.root_comment_id) : std::string_view();
        if (root.empty())
            co_return util::fail(process_msg(
                "回复视频号评论时必须显式提供 root_comment_id：回复一级评论时它等于 comment_id，回复二级回复时它是一级父评论 id（FetchPostComments 的 "
                "parent_comment_id）",
                "root_comment_id is required when replying on WeChat Channels: for a top-level comment it equals "
                "comment_id; for a second-level reply it is the parent top-level comment id (FetchPostComments' "
                "parent_comment_id)"));
        payload["replyCommentId"] = request.comment_id;
        payload["rootCommentId"] = std::string(root);
    }
    auto reply = co_await client.dispatch_in_process("command.sph_publish_comment", publish_to_platform::sort_keys(payload),
                                                     request.instance_id, "sph.comment");
    util::Result<vz::SphPublishCommentResult> read = util::fail(std::string());
    if (reply) {
        read = vz::records::read_record<vz::SphPublishCommentResult>(*reply);
        if (!read)
            read = util::fail(vz::parse_failure(read.error()));
    } else {
        read = util::fail(reply.error());
    }
    if (!read) {
        if (read.error().find("SPH_COMMENT_PHONE_VERIFY") != std::string::npos) {
            module_log.warn("[PlatformOps/WeChatChannels] comment requires phone verification: post_id={} comment_id={} "
                            "err={}",
                            request.post_id, request.comment_id, read.error());
            co_return util::fail(process_msg("视频号要求手机号验证（-4300 风控），本次评论未发布。请先在视频号助手完成验证再重试，不要连续重试",
                                             "WeChat Channels requires phone verification (-4300 risk control), so the "
                                             "comment was not posted. Complete the verification in the Channels "
                                             "assistant before retrying, and do not retry repeatedly."));
        }
        co_return util::fail(read.error());
    }
    if (read->commentId.empty())
        co_return std::optional<std::string>{};
    co_return std::optional(read->commentId);
}




}  // namespace rudevezivi::platform_ops
