#include "post_sync/post_sync.hpp"
#include "post_sync/untyped_walk.hpp"

#include "services/session_constraints.hpp"
#include "services/vorizevovid/x_records.hpp"

#include <charconv>
#include <ctime>

namespace rudevezivi::post_sync::twitter {
namespace {

constexpr util::LogTarget module_log("rudevezivi::post_sync::twitter");
constexpr const char* tag = "[PostSync/Twitter]";
using services::session_constraints::process_msg;
using util::Json;

const Json* member(const Json& value, const char* key) {
    if (!value.is_object())
        return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// "Wed Oct 10 20:19:24 +0000 2018" as UTC RFC 3339 text.
std::optional<std::string> x_time(const std::string& text) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%a %b %d %H:%M:%S %z %Y", &tm);
    if (!end || *end != '\0')
        return std::nullopt;
    const long offset = tm.tm_gmtoff;
    const std::int64_t seconds = static_cast<std::int64_t>(::timegm(&tm)) - offset;
    return detail::unix_to_rfc3339(seconds);
}

// A decimal integer text with an optional sign that fits 64 bits; anything else 0.
std::int64_t view_count(const Json& tweet) {
    const Json* views = member(tweet, "views");
    const Json* count = views ? member(*views, "count") : nullptr;
    if (!count || !count->is_string())
        return 0;
    std::string_view text = count->get_ref<const std::string&>();
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+')
        return 0;
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || ptr != text.data() + text.size())
        return 0;
    return out;
}

void log_diagnostics(const Json& reply) {
    std::string top = "(not an object)", data_keys = "(none)";
    bool nested = false, has_instructions = false;
    if (reply.is_object()) {
        top.clear();
        for (const auto& [key, _] : reply.items())
            top += (top.empty() ? "" : ",") + key;
        if (const Json* data = member(reply, "data"); data && data->is_object()) {
            data_keys.clear();
            for (const auto& [key, _] : data->items())
                data_keys += (data_keys.empty() ? "" : ",") + key;
            const Json* base = data;
            if (const Json* inner = member(*data, "data"); inner && inner->is_object()) {
                nested = true;
                base = inner;
            }
            const Json* at = base;
            for (const char* key : {"user", "result", "timeline", "timeline", "instructions"})
                at = at ? member(*at, key) : nullptr;
            has_instructions = at != nullptr;
        }
    }
    module_log.warn("{} no tweets parsed: top_keys=[{}] data_keys=[{}] data.data={} instructions={}", tag, top,
                    data_keys, nested, has_instructions);
}

}  // namespace

std::optional<SyncedPost> tweet_to_synced(const Json& tweet, const std::string& instance_id, const std::string& now) {
    const Json* rest_id = member(tweet, "rest_id");
    if (!rest_id || !rest_id->is_string() || rest_id->get_ref<const std::string&>().empty())
        return std::nullopt;
    SyncedPost row;
    row.id = util::uuid_v4();
    row.instance_id = instance_id;
    row.platform = task_database::PostSyncPlatform::Twitter;
    row.platform_post_id = rest_id->get<std::string>();
    static const Json empty = Json::object();
    const Json* legacy_ptr = member(tweet, "legacy");
    const Json& legacy = legacy_ptr ? *legacy_ptr : empty;
    if (const Json* text = member(legacy, "full_text"); text && text->is_string())
        row.content = text->get<std::string>();
    if (const Json* created = member(legacy, "created_at"); created && created->is_string())
        row.posted_at = x_time(created->get<std::string>());
    row.like_count = detail::count_of(legacy, "favorite_count");
    row.comment_count = detail::count_of(legacy, "reply_count");
    row.share_count = detail::count_of(legacy, "retweet_count");
    row.collect_count = detail::count_of(legacy, "bookmark_count");
    row.view_count = view_count(tweet);
    if (const Json* ext = member(tweet, "extended_entities")) {
        if (const Json* media = member(*ext, "media"); media && media->is_array()) {
            std::vector<std::string> urls;
            for (const auto& element : *media)
                if (const Json* url = member(element, "media_url_https"); url && url->is_string())
                    urls.push_back(url->get<std::string>());
            row.media_urls = detail::urls_json(urls, true);
        }
    }
    row.raw_data = tweet.dump(-1, ' ', false, Json::error_handler_t::replace);
    row.fetched_at = row.updated_at = now;
    return row;
}

boost::asio::awaitable<util::Result<PostFetchResult>> fetch_posts(const VorizEvovidClient& client,
                                                                  const ToolPlazaInstance& instance,
                                                                  std::string account_id,
                                                                  std::optional<std::string> bridge_instance,
                                                                  std::optional<std::string> start_cursor,
                                                                  std::int64_t max) {
    module_log.info("{} start: instance={} account_id={} vorizevovid_instance={} start_cursor={} max={} range_days={}",
                    tag, instance.id, account_id, detail::opt(bridge_instance), detail::opt(start_cursor), max,
                    instance.sync_range_days);
    Json payload = {{"userId", account_id}};
    if (start_cursor && !start_cursor->empty())
        payload["cursor"] = *start_cursor;
    auto reply_call = client.dispatch_in_process("request.query_user_tweets", std::move(payload), bridge_instance,
                                                 std::string("x.user_tweets"));
    auto reply = co_await std::move(reply_call);
    PostFetchResult result;
    result.pages = 1;
    if (!reply) {
        module_log.warn("{} request failed: {}", tag, reply.error());
        result.last_error = detail::request_failed(reply.error());
        result.next_cursor = start_cursor;
        co_return result;
    }
    auto [tweets, cursor] = services::vorizevovid::parse_user_tweets_with_cursor(*reply);
    module_log.info("{} tweets={} has_next={}", tag, tweets.size(), cursor.has_value());
    if (tweets.empty()) {
        log_diagnostics(*reply);
        result.stop_reason = process_msg("没有更多推文", "No more tweets");
        co_return result;
    }
    detail::walk_items(result, tweets, max, "rest_id", module_log, tag,
                       [&](const Json& item, const std::string& now) { return tweet_to_synced(item, instance.id, now); });
    result.next_cursor = cursor;
    module_log.info("{} done: instance={} posts={} stop_reason={} last_error={} next_cursor={}", tag, instance.id,
                    result.posts.size(), detail::opt(result.stop_reason), detail::opt(result.last_error),
                    detail::opt(result.next_cursor));
    co_return result;
}

}  // namespace rudevezivi::post_sync::twitter
