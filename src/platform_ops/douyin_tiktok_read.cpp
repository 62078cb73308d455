#include "platform_ops/implementations.hpp"
#include "services/session_constraints.hpp"
#include "services/vorizevovid/douyin_records.hpp"
#include "services/vorizevovid/tiktok_records.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

#include <charconv>

namespace rudevezivi::platform_ops {

namespace {

constexpr util::LogTarget module_log("rudevezivi::platform_ops");
namespace asio = boost::asio;
namespace vz = services::vorizevovid;
using services::session_constraints::process_msg;
using util::Json;

std::int64_t cursor_number(const std::optional<std::string>& cursor) {
    if (!cursor || cursor->empty())
        return 0;
    std::string_view text = *cursor;
    if (text.front() == '+')
        text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty() && text.front() != '+' ? value : 0;
}

std::optional<std::int64_t> count(const Json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return it->get<std::int64_t>();
}

std::optional<std::string> non_empty_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

// The own-works listing of Douyin (works keyed by "awemeId") or TikTok ("itemId").
util::Result<ListPublishedPage> parse_listing(const Json& reply, bool douyin) {
    const char* code = douyin ? "dy" : "tt";
    module_log.info("[ListPublishedContent] {} raw response: {}", code, reply.dump());
    if (reply.is_object() && reply.value("type", Json()) == "response.error") {
        const Json payload = reply.value("payload", Json());
        std::string message = payload.is_object() && payload.contains("message") && payload["message"].is_string()
                                  ? payload["message"].get<std::string>()
                                  : process_msg("未知错误", "Unknown error");
        module_log.warn("[ListPublishedContent] {} {} error: {}", code, douyin ? "own-works" : "user-videos", message);
        return util::fail(std::move(message));
    }
    ListPublishedPage page;
    page.has_more = reply.is_object() && reply.value("hasMore", Json()) == true;
    if (page.has_more)
        if (auto it = reply.find("nextCursor"); it != reply.end() && it->is_string())
            page.next_cursor = it->get<std::string>();
    const Json works = reply.is_object() ? reply.value("works", Json()) : Json();
    if (works.is_array()) {
        for (const auto& work : works) {
            if (!work.is_object())
                continue;
            ContentItem item;
            auto id = work.find(douyin ? "awemeId" : "itemId");
            item.content_id = id != work.end() && id->is_string() ? id->get<std::string>() : std::string();
            item.title = douyin ? non_empty_text(work, "itemTitle") : std::nullopt;
            if (!item.title)
                item.title = non_empty_text(work, "desc");
            if (douyin)
                if (auto p = work.find("isPrivate"); p != work.end() && p->is_boolean())
                    item.status = p->get<bool>() ? "private" : "public";
            if (auto created = count(work, "createTime"))
                item.published_at = local_time_text(*created);
            const Json stats = work.value(douyin ? "statistics" : "stats", Json());
            item.stats = {count(stats, "diggCount"), count(stats, "commentCount"), count(stats, "shareCount"),
                          count(stats, "playCount"), count(stats, "collectCount")};
            page.items.push_back(std::move(item));
        }
    }
    module_log.info("[ListPublishedContent] {} parsed: items={} has_more={} next_cursor={}", code, page.items.size(),
                    page.has_more, page.next_cursor.value_or("None"));
    return page;
}

asio::awaitable<util::Result<ListPublishedPage>> list(const VorizEvovidClient& client,
                                                      const ListPublishedRequest& request, bool douyin) {
    const std::string cursor = request.cursor.value_or("0");
    module_log.info("[ListPublishedContent] {} request: instance_id={} cursor={} count={}", douyin ? "dy" : "tt",
                    request.instance_id, cursor, request.limit);
    Json payload{{"count", request.limit}, {"cursor", cursor}};
    auto reply = co_await client.dispatch_in_process(douyin ? "command.dy_get_own_works" : "command.tt_get_own_videos",
                                                     std::move(payload), request.instance_id,
                                                     douyin ? "dy.own_works" : "tt.own_videos");
    if (!reply)
        co_return util::fail(reply.error());
    co_return parse_listing(*reply, douyin);
}

}  // namespace

asio::awaitable<util::Result<FetchCommentsResult>> DouyinOps::fetch_comments(const VorizEvovidClient& client,
                                                                            const FetchCommentsRequest& request) const {
    const auto cursor = cursor_number(request.cursor);
    module_log.info("[CommentFetch/Douyin] aweme_id={} cursor={} count={}", request.post_id, cursor, 20);
    Json payload{{"aweme_id", request.post_id}, {"count", 20}, {"cursor", cursor}};
    auto reply = co_await client.dispatch_in_process("command.query_dy_comment_list", std::move(payload),
                                                     request.instance_id, "dy.comments");
    if (!reply)
        co_return util::fail(reply.error());
    auto page = vz::records::read_record<vz::DyCommentListResult>(*reply);
    if (!page)
        co_return util::fail(vz::parse_failure(page.error()));
    FetchCommentsResult out;
    for (const auto& c : page->comments) {
        MessageItem item;
        item.post_id = request.post_id;
        item.message_id = c.cid;
        item.content = c.text;
        item.author = c.user.nickname;
        item.user_id = c.user.uid;
        item.sec_uid = c.user.secUid;
        item.created_at = local_time_text(c.createTime);
        item.ip_location = c.ipLabel;
        item.like_count = c.diggCount;
        out.comments.push_back(std::move(item));
    }
    if (page->hasMore)
        out.next_cursor = std::to_string(page->cursor);
    module_log.info("[CommentFetch/Douyin] done: aweme_id={} comments={} next_cursor={}", request.post_id,
                    out.comments.size(), out.next_cursor.value_or("None"));
    co_return out;
}

asio::awaitable<util::Result<FetchCommentsResult>> TiktokOps::fetch_comments(const VorizEvovidClient& client,
                                                                            const FetchCommentsRequest& request) const {
    const auto cursor = cursor_number(request.cursor);
    module_log.info("[CommentFetch/Tiktok] video_id={} cursor={} count={}", request.post_id, cursor, 20);
    Json payload{{"aweme_id", request.post_id}, {"count", "20"}, {"cursor", std::to_string(cursor)}};
    auto reply = co_await client.dispatch_in_process("command.query_tt_comment_list", std::move(payload),
                                                     request.instance_id, "tt.comments");
    if (!reply)
        co_return util::fail(reply.error());
    auto page = vz::records::read_record<vz::TtCommentListResult>(*reply);
    if (!page)
        co_return util::fail(vz::parse_failure(page.error()));
    FetchCommentsResult out;
    for (const auto& c : page->comments) {
        MessageItem item;
        item.post_id = request.post_id;
        item.message_id = c.cid;
        item.content = c.text;
        item.author = c.user.nickname;
        item.user_id = c.user.uniqueId;
        item.created_at = local_time_text(c.createTime);
        item.like_count = c.diggCount;
        out.comments.push_back(std::move(item));
    }
    if (page->hasMore)
        out.next_cursor = std::to_string(page->cursor);
    module_log.info("[CommentFetch/Tiktok] done: video_id={} comments={} next_cursor={}", request.post_id,
                    out.comments.size(), out.next_cursor.value_or("None"));
    co_return out;
}

asio::awaitable<util::Result<ListPublishedPage>> DouyinOps::list_published(const VorizEvovidClient& client,
                                                                          const ListPublishedRequest& request) const {
    co_return co_await list(client, request, true);
}

asio::awaitable<util::Result<ListPublishedPage>> TiktokOps::list_published(const VorizEvovidClient& client,
                                                                          const ListPublishedRequest& request) const {
    co_return co_await list(client, request, false);
}

}  // namespace rudevezivi::platform_ops
