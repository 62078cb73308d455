#include "post_sync/post_sync.hpp"

#include "services/session_constraints.hpp"
#include "task_database/time_text.hpp"
#include "util/log_target.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <chrono>

namespace rudevezivi::post_sync::twitter_oauth {
namespace {
constexpr util::LogTarget module_log("rudevezivi::post_sync::twitter_oauth");
using services::session_constraints::process_msg;

std::string no_more_tweets() { return process_msg("没有更多推文", "No more tweets"); }
}  // namespace

PostFetchResult fetch_posts(const TweetsFetcher& fetch, const std::string& x_user_id, const ToolPlazaInstance& instance,
                            const std::optional<std::string>& start_cursor, std::int64_t max) {
    module_log.info("[PostSync/TwitterOAuth] start: instance={} x_user_id={} start_cursor={} max={} range_days={}",
                    instance.id, x_user_id, detail::opt(start_cursor), max, instance.sync_range_days);
    std::optional<std::string> start_time;
    if (instance.sync_range_days >= 1) {
        const std::int64_t days = std::min<std::int64_t>(instance.sync_range_days, 36500);
        const auto when = util::Clock::now() - std::chrono::seconds(days * 86400);
        start_time = util::format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::seconds>(when),
                                              util::Fraction::None);
    }
    const std::int64_t page_size = std::clamp<std::int64_t>(max, 5, 100);
    PostFetchResult result;
    result.pages = 1;
    auto page = fetch(x_user_id, page_size, start_time, start_cursor);
    if (!page) {
        if (page.error().kind == XApiError::Kind::Unauthorized) {
            module_log.warn("[PostSync/TwitterOAuth] instance={} 401 Unauthorized, needs token refresh", instance.id);
            result.stop_reason = process_msg("令牌已过期，请刷新后重试", "Token expired; refresh and retry");
        } else {
            module_log.warn("[PostSync/TwitterOAuth] instance={} request failed: {}", instance.id, page.error().text());
        }
        result.last_error = page.error().text();
        result.next_cursor = start_cursor;
        return result;
    }
    module_log.info("[PostSync/TwitterOAuth] tweets={} has_next={}", page->tweets.size(), page->next_token.has_value());
    if (page->tweets.empty()) {
        result.stop_reason = no_more_tweets();
        return result;
    }
    const auto now = task_database::now_rfc3339();
    for (const auto& tweet : page->tweets) {
        if (static_cast<std::int64_t>(result.posts.size()) >= max)
            break;
        SyncedPost row;
        row.id = util::uuid_v4();
        row.instance_id = instance.id;
        row.platform = task_database::PostSyncPlatform::Twitter;
        row.platform_post_id = tweet.id;
        row.content = tweet.text;
        row.media_urls = detail::urls_json(tweet.media_urls, false);
        if (tweet.created_at)
            if (auto parsed = util::parse_rfc3339(*tweet.created_at))
                row.posted_at = task_database::format_rfc3339(*parsed);
        row.like_count = tweet.like_count;
        row.comment_count = tweet.reply_count;
        row.share_count = tweet.retweet_count;
        row.collect_count = tweet.bookmark_count;
        row.raw_data = tweet.raw_data;
        row.fetched_at = row.updated_at = now;
        result.posts.push_back(std::move(row));
    }
    if (static_cast<std::int64_t>(result.posts.size()) >= max)
        result.stop_reason = detail::per_run_limit(max);
    else if (!page->next_token)
        result.stop_reason = no_more_tweets();
    result.next_cursor = page->next_token;
    module_log.info("[PostSync/TwitterOAuth] done: instance={} posts={} stop_reason={} next_cursor={}", instance.id,
                    result.posts.size(), detail::opt(result.stop_reason), detail::opt(result.next_cursor));
    return result;
}

}  // namespace rudevezivi::post_sync::twitter_oauth
