#include "platform_ops/implementations.hpp"
#include "services/session_constraints.hpp"
#include "services/vorizevovid/x_records.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace rudevezivi::platform_ops {

namespace {

constexpr util::LogTarget module_log("rudevezivi::platform_ops::twitter");
using services::session_constraints::process_msg;
using util::Json;

const Json* at(const Json* value, const char* key) {
    if (!value || !value->is_object())
        return nullptr;
    auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
}

std::optional<std::int64_t> count(const Json* value) {
    if (!value || !value->is_number_integer())
        return std::nullopt;
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return value->get<std::int64_t>();
}

std::optional<std::int64_t> decimal(const Json* value) {
    if (!value || !value->is_string())
        return std::nullopt;
    std::string_view text = value->get_ref<const std::string&>();
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text.front() == '+')
        return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> x_time_text(std::string_view text) {
    std::tm tm{};
    const std::string copy(text);
    const char* end = ::strptime(copy.c_str(), "%a %b %d %H:%M:%S %z %Y", &tm);
    if (!end || *end != '\0')
        return std::nullopt;
    const long offset = tm.tm_gmtoff;
    const std::time_t utc = ::timegm(&tm) - offset;
    return local_time_text(static_cast<std::int64_t>(utc));
}

boost::asio::awaitable<util::Result<ListPublishedPage>> TwitterOps::list_published(
    const VorizEvovidClient& client, const ListPublishedRequest& request) const {
    module_log.info("[ListPublishedContent] x request: instance_id={} account_id={} cursor={}", request.instance_id,
                    request.account_id, request.cursor.value_or("None"));
    Json payload{{"userId", request.account_id}};
    if (request.cursor && !request.cursor->empty())
        payload["cursor"] = *request.cursor;
    auto reply = co_await client.dispatch_in_process("request.query_user_tweets", std::move(payload),
                                                     request.instance_id, "x.user_tweets");
    if (!reply)
        co_return util::fail(reply.error());
    if (reply->is_object() && reply->value("type", Json()) == "response.error") {
        const Json* message = at(at(&*reply, "payload"), "message");
        std::string text = message && message->is_string() ? message->get<std::string>()
                                                           : process_msg("未知错误", "Unknown error");
        module_log.warn("[ListPublishedContent] x user-tweets error: {}", text);
        co_return util::fail(std::move(text));
    }
    auto [tweets, cursor] = services::vorizevovid::parse_user_tweets_with_cursor(*reply);
    ListPublishedPage page;
    for (const auto& tweet : tweets) {
        const Json* id = at(&tweet, "rest_id");
        if (!id || !id->is_string() || id->get_ref<const std::string&>().empty())
            continue;
        ContentItem item;
        item.content_id = id->get<std::string>();
        const Json* legacy = at(&tweet, "legacy");
        if (const Json* text = at(legacy, "full_text"); text && text->is_string() && !text->get_ref<const std::string&>().empty())
            item.title = text->get<std::string>();
        if (const Json* created = at(legacy, "created_at"); created && created->is_string())
            item.published_at = x_time_text(created->get<std::string>());
        item.stats = {count(at(legacy, "favorite_count")), count(at(legacy, "reply_count")),
                      count(at(legacy, "retweet_count")), decimal(at(at(&tweet, "views"), "count")),
                      count(at(legacy, "bookmark_count"))};
        page.items.push_back(std::move(item));
    }
    page.next_cursor = std::move(cursor);
    page.has_more = page.next_cursor.has_value();
    module_log.info("[ListPublishedContent] x parsed: items={} has_more={} next_cursor={}", page.items.size(),
                    page.has_more, page.next_cursor.value_or("None"));
    co_return page;
}

}  // namespace rudevezivi::platform_ops
