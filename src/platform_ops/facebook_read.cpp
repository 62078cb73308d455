#include "platform_ops/implementations.hpp"
#include "publish/payload.hpp"
#include "services/session_constraints.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

namespace rudevezivi::platform_ops {

namespace {

constexpr util::LogTarget module_log("rudevezivi::platform_ops::facebook");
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

}  // namespace

// The own-posts reply of Facebook: {"posts": [...], "hasMore", "cursor"} or an error reply.
util::Result<ListPublishedPage> parse_fb_user_videos(const Json& reply) {
    module_log.info("[ListPublishedContent] fb raw response: {}", reply.dump());
    if (reply.is_object() && reply.value("type", Json()) == "response.error") {
        const Json payload = reply.value("payload", Json());
        std::string message = payload.is_object() && payload.contains("message") && payload["message"].is_string()
                                  ? payload["message"].get<std::string>()
                                  : process_msg("未知错误", "Unknown error");
        module_log.warn("[ListPublishedContent] fb user-videos error: {}", message);
        return util::fail(std::move(message));
    }
    ListPublishedPage page;
    page.has_more = reply.is_object() && reply.value("hasMore", Json()) == true;
    if (page.has_more)
        if (auto it = reply.find("cursor"); it != reply.end() && it->is_string())
            page.next_cursor = it->get<std::string>();
    const Json posts = reply.is_object() ? reply.value("posts", Json()) : Json();
    if (posts.is_array()) {
        for (const auto& post : posts) {
            ContentItem item;
            if (!post.is_object()) {
                page.items.push_back(std::move(item));
                continue;
            }
            auto id = post.find("postId");
            item.content_id = id != post.end() && id->is_string() ? id->get<std::string>() : std::string();
            if (auto m = post.find("message"); m != post.end() && m->is_string() && !m->get_ref<const std::string&>().empty())
                item.title = m->get<std::string>();
            if (auto created = count(post, "creationTime"))
                item.published_at = local_time_text(*created);
            item.stats.likes = count(post, "reactionCount");
            item.stats.comments = count(post, "commentCount");
            page.items.push_back(std::move(item));
        }
    }
    module_log.info("[ListPublishedContent] fb parsed: items={} has_more={} next_cursor={}", page.items.size(),
                    page.has_more, page.next_cursor.value_or("None"));
    return page;
}

boost::asio::awaitable<util::Result<ListPublishedPage>> FacebookOps::list_published(
    const VorizEvovidClient& client, const ListPublishedRequest& request) const {
    module_log.info("[ListPublishedContent] fb request: instance_id={} account_id={} cursor={} count={}",
                    request.instance_id, request.account_id, request.cursor.value_or("None"), request.limit);
    Json payload{{"count", std::to_string(request.limit)}};
    if (!request.account_id.empty())
        payload["userId"] = request.account_id;
    if (request.cursor && !request.cursor->empty())
        payload["cursor"] = *request.cursor;
    auto reply = co_await client.dispatch_in_process("command.query_fb_user_videos", publish_to_platform::sort_keys(payload),
                                                     request.instance_id, "fb.user_videos");
    if (!reply)
        co_return util::fail(reply.error());
    co_return parse_fb_user_videos(*reply);
}

}  // namespace rudevezivi::platform_ops
