#include "platform_ops/implementations.hpp"
#include "publish/payload.hpp"
#include "services/session_constraints.hpp"
#include "services/vorizevovid/xhs_ig_records.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace rudevezivi::platform_ops {

namespace {

constexpr util::LogTarget module_log("rudevezivi::platform_ops::ig");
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

// One entry of the own-media list; none when it carries no id.
std::optional<ContentItem> ig_content_item(const Json& media) {
    if (!media.is_object())
        return std::nullopt;
    ContentItem item;
    if (auto code = media.find("code"); code != media.end() && code->is_string() && !code->get_ref<const std::string&>().empty()) {
        item.content_id = code->get<std::string>();
    } else if (auto pk = media.find("pk"); pk != media.end() && pk->is_string()) {
        item.content_id = pk->get<std::string>();
    } else if (pk != media.end() && pk->is_number_integer()) {
        item.content_id = pk->dump();
    }
    if (item.content_id.empty())
        return std::nullopt;
    if (auto caption = media.find("caption"); caption != media.end() && caption->is_string() &&
                                              !caption->get_ref<const std::string&>().empty())
        item.title = caption->get<std::string>();
    if (auto taken = count(media, "takenAt"))
        item.published_at = local_time_text(*taken);
    item.stats.likes = count(media, "likeCount");
    item.stats.comments = count(media, "commentCount");
    if (auto type = media.find("mediaType"); type != media.end()) {
        if (type->is_number_integer()) {
            const auto v = type->get<std::int64_t>();
            if (v == 1)
                item.media_type = "image";
            else if (v == 2)
                item.media_type = "video";
            else if (v == 8)
                item.media_type = "carousel";
        } else if (type->is_string()) {
            auto lower = type->get<std::string>();
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            item.media_type = std::move(lower);
        }
    }
    return item;
}

}  // namespace

boost::asio::awaitable<util::Result<ListPublishedPage>> IgOps::list_published(const VorizEvovidClient& client,
                                                                             const ListPublishedRequest& request) const {
    module_log.info("[ListPublishedContent] ig request: instance_id={} account_id={} cursor={} count={}",
                    request.instance_id, request.account_id, request.cursor.value_or("None"), request.limit);
    Json payload{{"count", std::to_string(request.limit)}, {"userId", request.account_id}};
    if (request.cursor && !request.cursor->empty())
        payload["after"] = *request.cursor;
    auto reply = co_await client.dispatch_in_process("command.ig_get_user_media", publish_to_platform::sort_keys(payload),
                                                     request.instance_id, "ig.get_user_media");
    if (!reply)
        co_return util::fail(reply.error());
    if (reply->is_object() && reply->value("type", Json()) == "response.error") {
        const Json inner = reply->value("payload", Json());
        std::string message = inner.is_object() && inner.contains("message") && inner["message"].is_string()
                                  ? inner["message"].get<std::string>()
                                  : process_msg("未知错误", "Unknown error");
        module_log.warn("[ListPublishedContent] ig user-media error: {}", message);
        co_return util::fail(std::move(message));
    }
    auto [items, next] = services::vorizevovid::parse_ig_user_media(*reply);
    ListPublishedPage page;
    for (const auto& media : items)
        if (auto item = ig_content_item(media))
            page.items.push_back(std::move(*item));
    page.next_cursor = std::move(next);
    page.has_more = page.next_cursor.has_value();
    module_log.info("[ListPublishedContent] ig parsed: items={} has_more={} next_cursor={}", page.items.size(),
                    page.has_more, page.next_cursor.value_or("None"));
    co_return page;
}

}  // namespace rudevezivi::platform_ops
