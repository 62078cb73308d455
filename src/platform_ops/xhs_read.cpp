#include "platform_ops/implementations.hpp"
#include "services/session_constraints.hpp"
#include "services/vorizevovid/xhs_ig_records.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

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

}  // namespace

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
