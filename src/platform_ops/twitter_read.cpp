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

// A tweet result read through its "tweet" member when it has one (reply lists).
const Json* unwrap(const Json* result) {
    if (const Json* inner = at(result, "tweet"))
        return inner;
    return result;
}

std::optional<bool> flag(const Json* value) {
    return value && value->is_boolean() ? std::optional(value->get<bool>()) : std::nullopt;
}

std::optional<std::int64_t> first_count(std::initializer_list<const Json*> candidates) {
    for (const Json* c : candidates)
        if (auto n = count(c))
            return n;
    return std::nullopt;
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

namespace {

std::optional<MessageItem> x_message(const Json* tweet, const std::string& post_id) {
    const Json* id = at(tweet, "rest_id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty() || *id == post_id)
        return std::nullopt;
    MessageItem item;
    item.post_id = post_id;
    item.message_id = id->get<std::string>();
    const Json* legacy = at(tweet, "legacy");
    if (const Json* text = at(legacy, "full_text"); text && text->is_string())
        item.content = text->get<std::string>();
    if (const Json* created = at(legacy, "created_at"); created && created->is_string())
        item.created_at = x_time_text(created->get<std::string>());
    const Json* user = at(at(at(tweet, "core"), "user_results"), "result");
    const Json* profile = at(user, "core") ? at(user, "core") : at(user, "legacy");
    const Json* name = at(profile, "name");
    const Json* screen = at(profile, "screen_name");
    const bool has_name = name && name->is_string(), has_screen = screen && screen->is_string();
    if (has_name && has_screen)
        item.author = fmt::format("{}@{}", name->get<std::string>(), screen->get<std::string>());
    else if (has_name)
        item.author = name->get<std::string>();
    else if (has_screen)
        item.author = screen->get<std::string>();
    if (const Json* uid = at(user, "rest_id"); uid && uid->is_string())
        item.user_id = uid->get<std::string>();
    item.is_blue_verified = flag(at(user, "is_blue_verified"));
    if (!item.is_blue_verified)
        item.is_blue_verified = flag(at(at(user, "verification"), "verified"));
    if (!item.is_blue_verified)
        item.is_blue_verified = flag(at(at(user, "legacy"), "verified"));
    const Json* user_legacy = at(user, "legacy");
    item.followers_count = first_count({at(at(user, "relationship_counts"), "followers"), at(user_legacy, "followers_count")});
    item.following_count = first_count({at(at(user, "relationship_counts"), "following"), at(user_legacy, "friends_count")});
    item.tweets_count = first_count({at(at(user, "tweet_counts"), "tweets"), at(user_legacy, "statuses_count")});
    return item;
}

}  // namespace

boost::asio::awaitable<util::Result<FetchCommentsResult>> TwitterOps::fetch_comments(
    const VorizEvovidClient& client, const FetchCommentsRequest& request) const {
    Json payload{{"tweetId", request.post_id}};
    if (request.cursor && !request.cursor->empty())
        payload["cursor"] = *request.cursor;
    auto reply = co_await client.dispatch_in_process("request.query_tweet_replies", std::move(payload),
                                                     request.instance_id, "x.tweet_replies");
    if (!reply)
        co_return util::fail(reply.error());
    FetchCommentsResult out;
    const Json* instructions = at(at(at(&*reply, "data"), "data"), "threaded_conversation_with_injections_v2");
    instructions = at(instructions, "instructions");
    if (instructions && instructions->is_array()) {
        for (const auto& instruction : *instructions) {
            const Json* entries = at(&instruction, "entries");
            if (!entries || !entries->is_array())
                continue;
            for (const auto& entry : *entries) {
                const Json* content = at(&entry, "content");
                if (const Json* result = at(at(at(content, "itemContent"), "tweet_results"), "result")) {
                    if (auto item = x_message(unwrap(result), request.post_id))
                        out.comments.push_back(std::move(*item));
                } else if (const Json* items = at(content, "items"); items && items->is_array()) {
                    for (const auto& module_item : *items)
                        if (auto item = x_message(unwrap(at(at(at(at(&module_item, "item"), "itemContent"),
                                                                "tweet_results"),
                                                             "result")),
                                                  request.post_id))
                            out.comments.push_back(std::move(*item));
                }
                if (!out.next_cursor && at(content, "entryType") && *at(content, "entryType") == "TimelineTimelineCursor") {
                    const Json* type = at(content, "cursorType");
                    const Json* value = at(content, "value");
                    if (type && (*type == "ShowMoreThreads" || *type == "Bottom") && value && value->is_string() &&
                        !value->get_ref<const std::string&>().empty())
                        out.next_cursor = value->get<std::string>();
                }
            }
        }
    }
    co_return out;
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
