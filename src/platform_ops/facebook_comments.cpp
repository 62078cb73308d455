#include "platform_ops/implementations.hpp"
#include "publish/payload.hpp"
#include "services/session_constraints.hpp"
#include "services/vorizevovid/facebook_records.hpp"
#include "util/crypto.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace rudevezivi::platform_ops {

namespace {

constexpr util::LogTarget module_log("rudevezivi::platform_ops::facebook");
namespace asio = boost::asio;
namespace vz = services::vorizevovid;
using services::session_constraints::process_msg;
using util::Json;

std::mutex cache_mutex;
std::map<std::pair<std::string, std::string>, FbResolvedThread> thread_cache;

bool all_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

std::size_t char_count(std::string_view text) {
    std::size_t chars = 0;
    for (unsigned char b : text)
        chars += (b & 0xc0) != 0x80;
    return chars;
}

}  // namespace

FbContentRef classify_fb_ref(std::string_view reference) {
    const auto t = trim(reference);
    if (all_digits(t))
        return {FbContentRef::Kind::PostId, std::string(t), std::nullopt};
    if (t.find("photo.php") != std::string_view::npos || t.find("/photo/") != std::string_view::npos ||
        t.find("/photo?") != std::string_view::npos) {
        std::optional<std::string> photo, album;
        if (const auto q = t.find('?'); q != std::string_view::npos) {
            std::string_view query = t.substr(q + 1);
            for (;;) {
                const auto amp = query.find('&');
                const auto piece = query.substr(0, amp);
                if (const auto eq = piece.find('='); eq != std::string_view::npos) {
                    const auto key = piece.substr(0, eq), value = piece.substr(eq + 1);
                    if (key == "fbid" && all_digits(value))
                        photo = std::string(value);
                    if (key == "set" && value.size() >= 2 && value.starts_with("a."))
                        album = std::string(value);
                }
                if (amp == std::string_view::npos)
                    break;
                query.remove_prefix(amp + 1);
            }
        }
        if (photo)
            return {FbContentRef::Kind::Photo, *photo, album};
    }
    return {FbContentRef::Kind::Url, std::string(t), std::nullopt};
}

std::string derived_feedback_id(std::string_view post_id) {
    return util::base64_encode("feedback:" + std::string(post_id));
}

asio::awaitable<util::Result<FbResolvedThread>> resolve_fb_thread(const VorizEvovidClient& client,
                                                                  std::string instance_id, std::string reference) {
    const std::string t(trim(reference));
    if (t.empty())
        co_return util::fail(process_msg("post_id 为空", "post_id is empty"));
    if (all_digits(t))
        co_return FbResolvedThread{derived_feedback_id(t), t, "POST_PERMALINK_DIALOG"};
    const auto key = std::pair(instance_id, t);
    {
        std::lock_guard lock(cache_mutex);
        if (auto it = thread_cache.find(key); it != thread_cache.end()) {
            module_log.debug("[FetchPostComments] fb thread cache hit: post_id={}", t);
            co_return it->second;
        }
    }
    const auto ref = classify_fb_ref(t);
    const std::optional<std::string> instance =
        instance_id.empty() ? std::nullopt : std::optional(instance_id);
    FbResolvedThread thread;
    if (ref.kind == FbContentRef::Kind::Photo) {
        module_log.debug("[FetchPostComments] fb photo fbid={}", ref.text);
        Json payload{{"nodeId", ref.text}};
        if (ref.mediaset_token && !ref.mediaset_token->empty())
            payload["mediasetToken"] = *ref.mediaset_token;
        auto reply = co_await client.dispatch_in_process("command.query_fb_post_detail",
                                                         publish_to_platform::sort_keys(payload), instance,
                                                         "fb.post_detail");
        util::Result<vz::FbPostDetail> detail = util::fail(reply ? std::string() : reply.error());
        if (reply) {
            detail = vz::records::read_record<vz::FbPostDetail>(*reply);
            if (!detail)
                detail = util::fail(vz::parse_failure(detail.error()));
        }
        if (!detail)
            co_return util::fail(process_msg(fmt::format("解析 Facebook 照片详情失败: {}", detail.error()),
                                             fmt::format("Failed to resolve Facebook photo detail: {}", detail.error())));
        thread = {detail->feedbackId, detail->postId.value_or(ref.text), "COMET_MEDIA_VIEWER"};
    } else {
        module_log.debug("[FetchPostComments] fb permalink url={}", t);
        Json payload{{"postId", t}};
        auto reply = co_await client.dispatch_in_process("command.query_fb_post_permalink", std::move(payload), instance,
                                                         "fb.post_permalink");
        util::Result<vz::FbPostPermalink> link = util::fail(reply ? std::string() : reply.error());
        if (reply) {
            link = vz::records::read_record<vz::FbPostPermalink>(*reply);
            if (!link)
                link = util::fail(vz::parse_failure(link.error()));
        }
        if (!link)
            co_return util::fail(process_msg(fmt::format("解析 Facebook 帖子链接失败: {}", link.error()),
                                             fmt::format("Failed to resolve Facebook post link: {}", link.error())));
        if (!link->feedbackId)
            co_return util::fail(process_msg("解析帖子失败：响应缺少 feedbackId",
                                             "Failed to resolve post: response is missing feedbackId"));
        thread = {*link->feedbackId, link->postId, "POST_PERMALINK_DIALOG"};
    }
    {
        std::lock_guard lock(cache_mutex);
        thread_cache[key] = thread;
    }
    co_return thread;
}

asio::awaitable<util::Result<FetchCommentsResult>> FacebookOps::fetch_comments(const VorizEvovidClient& client,
                                                                              const FetchCommentsRequest& request) const {
    auto thread = co_await resolve_fb_thread(client, request.instance_id, request.post_id);
    if (!thread)
        co_return util::fail(thread.error());
    module_log.debug("[CommentFetch/Facebook] feedback_id={} feed_location={} cursor={}", thread->feedback_id,
                     thread->feed_location, request.cursor.value_or("None"));
    Json payload{{"feedbackId", thread->feedback_id}, {"feedLocation", thread->feed_location}};
    if (request.cursor && !request.cursor->empty())
        payload["cursor"] = *request.cursor;
    auto reply = co_await client.dispatch_in_process("command.query_fb_comment_list", publish_to_platform::sort_keys(payload),
                                                     request.instance_id, "fb.comment_list");
    if (!reply)
        co_return util::fail(reply.error());
    auto page = vz::records::read_record<vz::FbCommentListResult>(*reply);
    if (!page)
        co_return util::fail(vz::parse_failure(page.error()));
    FetchCommentsResult out;
    for (const auto& c : page->comments) {
        MessageItem item;
        item.post_id = thread->associated_post_id;
        item.message_id = c.id;
        item.content = c.text;
        item.author = c.authorName;
        item.user_id = c.authorId;
        item.profile_pic_url = c.authorAvatarUrl;
        item.created_at = local_time_text(c.createdAt);
        item.like_count = c.likeCount;
        item.sub_comment_count = c.replyCount;
        out.comments.push_back(std::move(item));
    }
    if (page->pageInfo && page->pageInfo->hasNextPage && page->pageInfo->endCursor)
        out.next_cursor = page->pageInfo->endCursor;
    module_log.info("[CommentFetch/Facebook] done: comments={} next_cursor={}", out.comments.size(),
                    out.next_cursor.value_or("None"));
    co_return out;
}

asio::awaitable<util::Result<std::optional<std::string>>> FacebookOps::comment_on_post(
    const VorizEvovidClient& client, const CommentRequest& request) const {
    auto input = comment_reply_input(request);
    if (input.comment_id.empty()) {
        auto thread = co_await resolve_fb_thread(client, request.instance_id, request.post_id);
        if (!thread)
            co_return util::fail(thread.error());
        module_log.info("[PlatformOps/Facebook] fb thread resolved: feedback_id={} associated_post_id={}",
                        thread->feedback_id, thread->associated_post_id);
        input.root_comment_id = thread->feedback_id;
    }
    const auto target = resolved_target_with_account(PostSyncPlatform::Facebook, request.instance_id, std::nullopt);
    Json payload{{"text", input.text}};
    if (!input.comment_id.empty())
        payload["replyCommentId"] = input.comment_id;
    else if (input.root_comment_id && !input.root_comment_id->empty())
        payload["feedbackId"] = *input.root_comment_id;
    else
        payload["feedbackId"] = derived_feedback_id(request.post_id);
    module_log.info("[ReplyToComment/Facebook] posting reply: post_id={} comment_id={} has_reply_comment_id={} "
                    "feedback_id={} text_len={}",
                    request.post_id, input.comment_id, !input.comment_id.empty(), payload.value("feedbackId", ""),
                    char_count(input.text));
    auto reply = co_await client.dispatch_in_process("command.fb_publish_comment", publish_to_platform::sort_keys(payload),
                                                     target.instance_id, "fb.comment");
    if (!reply)
        co_return util::fail(reply.error());
    static constexpr std::string_view keys[] = {"id", "commentId", "comment_id"};
    auto id = extract_reply_id_or_error(*reply, keys);
    if (!id)
        co_return util::fail(id.error());
    module_log.info("[ReplyToComment/Facebook] reply posted: post_id={} comment_id={} new_id={}", request.post_id,
                    input.comment_id, *id);
    co_return std::optional(std::move(*id));
}

}  // namespace rudevezivi::platform_ops
