#include "platform_ops/implementations.hpp"
#include "services/session_constraints.hpp"
#include "services/vorizevovid/sph_records.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace rudevezivi::platform_ops {

namespace {

constexpr util::LogTarget module_log("rudevezivi::platform_ops::wechat_channels");
namespace asio = boost::asio;
namespace vz = services::vorizevovid;
using services::session_constraints::process_msg;
using util::Json;

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

MessageItem sph_message(const std::string& comment_id, const std::optional<std::string>& nickname,
                        const std::string& content, const std::optional<std::string>& avatar, std::int64_t created_at,
                        std::int64_t likes, const std::string& post_id) {
    MessageItem item;
    item.post_id = post_id;
    if (!comment_id.empty())
        item.message_id = comment_id;
    item.content = content;
    item.author = nickname;
    item.profile_pic_url = avatar;
    item.created_at = local_time_text(created_at);
    item.like_count = likes;
    return item;
}

ContentItem sph_content_item(const vz::SphPostItem& post) {
    ContentItem item;
    item.content_id = trim(post.objectId).empty() ? post.exportId : post.objectId;
    if (!trim(post.title).empty()) {
        item.title = post.title;
    } else {
        std::string_view rest = post.description;
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            auto line = rest.substr(0, nl);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (!trim(line).empty()) {
                item.title = std::string(trim(line));
                break;
            }
            if (nl == std::string_view::npos)
                break;
            rest.remove_prefix(nl + 1);
        }
    }
    item.status = "unknown";
    if (post.createdAt > 0)
        item.published_at = local_time_text(post.createdAt);
    item.stats = {post.likeCount, post.commentCount, post.forwardCount, post.readCount, post.favCount};
    item.media_type = post.contentType == 2 ? "image" : post.contentType == 4 ? "video" : std::to_string(post.contentType);
    return item;
}

}  // namespace

std::optional<std::string> local_time_text(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!::localtime_r(&t, &tm))
        return std::nullopt;
    char buffer[64];
    if (std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return std::nullopt;
    return std::string(buffer);
}

asio::awaitable<util::Result<FetchCommentsResult>> WechatChannelsOps::fetch_comments(
    const VorizEvovidClient& client, const FetchCommentsRequest& request) const {
    Json payload{{"cursor", request.cursor.value_or("")}, {"objectId", request.post_id}};
    auto reply = co_await client.dispatch_in_process("command.query_sph_comment_list", std::move(payload),
                                                     request.instance_id, "sph.comments");
    if (!reply)
        co_return util::fail(reply.error());
    auto page = vz::records::read_record<vz::SphCommentsResult>(*reply);
    if (!page)
        co_return util::fail(vz::parse_failure(page.error()));
    FetchCommentsResult out;
    for (const auto& comment : page->comments) {
        auto item = sph_message(comment.commentId, comment.nickname, comment.content, comment.avatarUrl,
                                comment.createdAt, comment.likeCount, request.post_id);
        item.sub_comment_count = static_cast<std::int64_t>(comment.replies.size());
        out.comments.push_back(std::move(item));
        for (const auto& r : comment.replies) {
            auto reply_item = sph_message(r.commentId, r.nickname, r.content, r.avatarUrl, r.createdAt, r.likeCount,
                                          request.post_id);
            reply_item.parent_comment_id = comment.commentId;
            out.comments.push_back(std::move(reply_item));
        }
    }
    if (page->hasMore && !page->cursor.empty())
        out.next_cursor = page->cursor;
    co_return out;
}

asio::awaitable<util::Result<ListPublishedPage>> WechatChannelsOps::list_published(
    const VorizEvovidClient& client, const ListPublishedRequest& request) const {
    const std::string type = request.content_type.value_or("video");
    if (type != "video" && type != "image")
        co_return util::fail(process_msg(fmt::format("视频号 content_type 只支持 video / image，收到: {}", type),
                                         fmt::format("WeChat Channels content_type only supports video / image, got: {}",
                                                     type)));
    std::int64_t page = 1;
    if (request.cursor && !trim(*request.cursor).empty()) {
        auto text = trim(*request.cursor);
        if (!text.empty() && text.front() == '+')
            text.remove_prefix(1);
        std::int64_t parsed = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (ec != std::errc() || end != text.data() + text.size() || parsed < 1 ||
            (!text.empty() && text.front() == '+'))
            co_return util::fail(process_msg(fmt::format("视频号分页游标必须是 >=1 的整数页码，收到: {}", *request.cursor),
                                             fmt::format("WeChat Channels pagination cursor must be an integer page "
                                                         "number >= 1, got: {}",
                                                         *request.cursor)));
        page = parsed;
    }
    module_log.info("[PlatformOps/wechat_channels] list_published: instance_id={} list_type={} page={}",
                    request.instance_id, type, page);
    Json payload{{"page", page}, {"type", type}};
    auto reply = co_await client.dispatch_in_process("command.query_sph_user_videos", std::move(payload),
                                                     request.instance_id, "sph.user_videos");
    if (!reply)
        co_return util::fail(reply.error());
    auto videos = vz::records::read_record<vz::SphUserVideosResult>(*reply);
    if (!videos)
        co_return util::fail(vz::parse_failure(videos.error()));
    ListPublishedPage out;
    for (const auto& post : videos->items)
        out.items.push_back(sph_content_item(post));
    if (videos->hasMore) {
        out.next_cursor = std::to_string(page + 1);
        out.has_more = true;
    }
    co_return out;
}

}  // namespace rudevezivi::platform_ops
