#include "platform_ops/implementations.hpp"
#include "services/session_constraints.hpp"
#include "services/vorizevovid/xhs_ig_records.hpp"
#include "util/log_target.hpp"

#include "publish/payload.hpp"

#include <fmt/format.h>

#include <charconv>

namespace rudevezivi::platform_ops {

namespace {

constexpr util::LogTarget module_log("rudevezivi::platform_ops::xhs");
using services::session_constraints::process_msg;
using util::Json;

std::optional<std::int64_t> count(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return it->get<std::int64_t>();
}

std::optional<std::string> text(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

// A count from an integer, or from a text that is a whole decimal integer with an optional sign.
std::optional<std::int64_t> xhs_count(const Json& object, const char* key) {
    if (auto n = count(object, key))
        return n;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    std::string_view t = it->get_ref<const std::string&>();
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (t.empty() || t.front() == '+' || ec != std::errc() || end != t.data() + t.size())
        return std::nullopt;
    return out;
}

const Json* at(const Json& value, const char* key) {
    if (!value.is_object())
        return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> non_empty(const Json* object, const char* key) {
    if (!object)
        return std::nullopt;
    auto value = text(*object, key);
    return value && !value->empty() ? value : std::nullopt;
}

MessageItem xhs_message(const Json& c, const std::string& post_id) {
    MessageItem item;
    item.post_id = post_id;
    if (!c.is_object())
        return item;
    item.message_id = text(c, "id");
    item.content = text(c, "content");
    const Json* info = at(c, "user_info");
    const Json* user = at(c, "user");
    item.author = non_empty(info, "nickname");
    if (!item.author)
        item.author = non_empty(info, "nick_name");
    if (!item.author)
        item.author = non_empty(user, "nickname");
    if (!item.author)
        item.author = non_empty(user, "nick_name");
    item.user_id = non_empty(info, "user_id");
    if (!item.user_id)
        item.user_id = non_empty(user, "user_id");
    auto ms = count(c, "create_time");
    if (!ms)
        ms = count(c, "time");
    if (ms) {
        const auto seconds = *ms / 1000 - (*ms % 1000 < 0 ? 1 : 0);
        item.created_at = local_time_text(seconds);
    }
    item.ip_location = text(c, "ip_location");
    item.like_count = xhs_count(c, "like_count");
    item.sub_comment_count = xhs_count(c, "sub_comment_count");
    return item;
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

}  // namespace

bool xhs_content_needs_backfill(std::string_view stored) {
    const auto blank = stored.find("\n\n");
    return blank == std::string_view::npos || trim(stored.substr(blank + 2)).empty();
}

std::optional<std::string> extract_xhs_desc(const Json& reply) {
    const Json* data = at(reply, "data");
    std::optional<std::string> candidate = data ? text(*data, "desc") : std::nullopt;
    if (!candidate && data) {
        if (const Json* items = at(*data, "items"); items && items->is_array() && !items->empty())
            if (const Json* card = at((*items)[0], "note_card"))
                candidate = text(*card, "desc");
    }
    if (!candidate || trim(*candidate).empty())
        return std::nullopt;
    return candidate;
}

boost::asio::awaitable<util::Result<FetchCommentsResult>> XhsOps::fetch_comments(
    const VorizEvovidClient& client, const FetchCommentsRequest& request) const {
    const auto token = request.xsec_token ? trim(*request.xsec_token) : std::string_view();
    if (token.empty())
        co_return util::fail(process_msg("platform=xhs 时 xsec_token 必填：请从文章 URL 的 ?xsec_token=xxx 提取",
                                         "xsec_token is required when platform=xhs: extract it from the post URL's "
                                         "?xsec_token=xxx"));
    module_log.info("[CommentFetch/XHS] GET comments: note_id={} cursor={}", request.post_id,
                    request.cursor.value_or("(none)"));
    Json payload{{"note_id", request.post_id}, {"xsec_token", std::string(token)}};
    if (request.cursor && !request.cursor->empty())
        payload["cursor"] = *request.cursor;
    auto reply = co_await client.dispatch_in_process("command.xhs_get_note_comments", publish_to_platform::sort_keys(payload),
                                                     request.instance_id, "xhs.comments");
    auto result = [&]() -> util::Result<FetchCommentsResult> {
        if (!reply)
            return util::fail(reply.error());
        log_raw_response("CommentFetch/XHS", *reply);
        if (reply->is_object() && reply->value("success", Json()) == false)
            return util::fail(text(*reply, "msg").value_or("XHS request failed"));
        FetchCommentsResult out;
        const Json* data = at(*reply, "data");
        if (const Json* comments = data ? at(*data, "comments") : nullptr; comments && comments->is_array())
            for (const auto& c : *comments)
                out.comments.push_back(xhs_message(c, request.post_id));
        if (data)
            out.next_cursor = text(*data, "cursor");
        return out;
    }();
    if (result)
        co_return result;
    const auto& error = result.error();
    for (const char* mark : {"xsec_token", "token", "401", "403", "expired", "过期"})
        if (error.find(mark) != std::string::npos)
            co_return util::fail(process_msg(
                fmt::format("小红书 xsec_token 已过期或无效: {}。请让用户从小红书 App 重新复制文章链接（URL 里会带新的 xsec_token），再重试。", error),
                fmt::format("Xiaohongshu xsec_token is expired or invalid: {}. Ask the user to re-copy the post link "
                            "from the Xiaohongshu App (the URL will carry a fresh xsec_token), then retry.",
                            error)));
    co_return result;
}

boost::asio::awaitable<util::Result<ListPublishedPage>> XhsOps::list_published(
    const VorizEvovidClient& client, const ListPublishedRequest& request) const {
    Json payload = Json::object();
    if (request.cursor && !request.cursor->empty())
        payload["page"] = *request.cursor;
    auto reply = co_await client.dispatch_in_process("command.xhs_get_published_notes", std::move(payload),
                                                     request.instance_id, "xhs.published_notes");
    if (!reply)
        co_return util::fail(reply.error());
    if (reply->is_object() && reply->value("success", Json()) == false)
        co_return util::fail(text(*reply, "msg").value_or("XHS request failed"));
    auto [notes, next] = services::vorizevovid::parse_xhs_published_notes(*reply);
    ListPublishedPage page;
    for (const auto& note : notes) {
        ContentItem item;
        if (note.is_object()) {
            item.content_id = text(note, "id").value_or("");
            item.title = text(note, "display_title");
            item.status = text(note, "status");
            item.published_at = text(note, "time");
            item.stats = {count(note, "likes"), count(note, "comments_count"), count(note, "shared_count"),
                          count(note, "view_count"), count(note, "collected_count")};
            item.xsec_token = text(note, "xsec_token");
        }
        page.items.push_back(std::move(item));
    }
    page.next_cursor = std::move(next);
    page.has_more = page.next_cursor.has_value();
    module_log.info("[ListPublishedContent] xhs parsed: items={} has_more={} next_cursor={}", page.items.size(),
                    page.has_more, page.next_cursor.value_or("None"));
    co_return page;
}

}  // namespace rudevezivi::platform_ops
