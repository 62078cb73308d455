#pragma once

#include "services/vorizevovid/client.hpp"
#include "task_database/tool_plaza_records.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// One batch of an account's own published posts, read through the browser extension (one page of
// the platform's list; WeChat Channels one page of each of its two lists) or through the X API for
// X accounts connected by OAuth, turned into synced-post rows with the cursor to continue from.
namespace rudevezivi::post_sync {

using services::vorizevovid::VorizEvovidClient;
using task_database::SyncedPost;
using task_database::ToolPlazaInstance;

struct PostFetchResult {
    std::vector<SyncedPost> posts;
    std::optional<std::string> next_cursor;
    std::optional<std::string> stop_reason;
    std::optional<std::string> last_error;
    std::uint32_t pages = 0;
};

// The X API error kinds with their user-facing texts.
struct XApiError {
    enum class Kind { Unauthorized, Forbidden, RequestFailed, Upstream, Parse };
    Kind kind = Kind::RequestFailed;
    std::string detail;
    std::string text() const;
};

struct XOAuthTweet {
    std::string id;
    std::string text;
    std::optional<std::string> created_at;
    std::vector<std::string> media_urls;
    std::string raw_data;
    std::int64_t like_count = 0, reply_count = 0, retweet_count = 0, bookmark_count = 0;
};

struct XTweetsPage {
    std::vector<XOAuthTweet> tweets;
    std::optional<std::string> next_token;
};

// The X API reader of post sync (token refreshes go through the account client of
// unified_timer::x_oauth_client_factory). The address is RUDEVEZIVI_X_API_BASE_URL when set, else
// the setting `x_oauth.api_base_url`, else "https://api.x.com".
class XOAuthService {
public:
    explicit XOAuthService(std::string base_url);
    static std::string configured_base_url();
    const std::string& base_url() const { return base_url_; }

    // One page of the user's tweets. Blocking; run it on the blocking pool.
    std::expected<XTweetsPage, XApiError> fetch_user_tweets(const std::string& x_user_id, const std::string& access_token,
                                                            std::int64_t page_size,
                                                            const std::optional<std::string>& start_time,
                                                            const std::optional<std::string>& pagination_token) const;

private:
    std::string base_url_;
};

struct VorizEvovidFetch {
    const VorizEvovidClient* client = nullptr;
};
struct XOAuthFetch {
    const XOAuthService* service = nullptr;
};
using FetchClient = std::variant<VorizEvovidFetch, XOAuthFetch>;

// The batch limit the run passes per platform.
std::int64_t batch_size(task_database::PostSyncPlatform platform);

// The single entry: dispatches on the account source, then on the platform.
boost::asio::awaitable<util::Result<PostFetchResult>> fetch_posts(
    FetchClient client, const ToolPlazaInstance& instance, std::string account_id,
    std::optional<std::string> vorizevovid_instance_id, std::optional<std::string> x_user_id,
    std::optional<std::string> oauth_access_token, std::optional<std::string> start_cursor, std::int64_t max);

// ---- readers ----
using Reader = boost::asio::awaitable<util::Result<PostFetchResult>> (*)(
    const VorizEvovidClient& client, const ToolPlazaInstance& instance, std::string account_id,
    std::optional<std::string> vorizevovid_instance_id, std::optional<std::string> start_cursor, std::int64_t max);

namespace twitter {
boost::asio::awaitable<util::Result<PostFetchResult>> fetch_posts(const VorizEvovidClient&, const ToolPlazaInstance&,
                                                                  std::string, std::optional<std::string>,
                                                                  std::optional<std::string>, std::int64_t);
std::optional<SyncedPost> tweet_to_synced(const util::Json& tweet, const std::string& instance_id,
                                          const std::string& now);
}  // namespace twitter
namespace xhs {
boost::asio::awaitable<util::Result<PostFetchResult>> fetch_posts(const VorizEvovidClient&, const ToolPlazaInstance&,
                                                                  std::string, std::optional<std::string>,
                                                                  std::optional<std::string>, std::int64_t);
std::optional<SyncedPost> note_to_synced(const util::Json& note, const std::string& instance_id, const std::string& now);
}  // namespace xhs
namespace ig {
boost::asio::awaitable<util::Result<PostFetchResult>> fetch_posts(const VorizEvovidClient&, const ToolPlazaInstance&,
                                                                  std::string, std::optional<std::string>,
                                                                  std::optional<std::string>, std::int64_t);
std::optional<SyncedPost> media_to_synced(const util::Json& item, const std::string& instance_id,
                                          const std::string& now);
}  // namespace ig
namespace douyin {
boost::asio::awaitable<util::Result<PostFetchResult>> fetch_posts(const VorizEvovidClient&, const ToolPlazaInstance&,
                                                                  std::string, std::optional<std::string>,
                                                                  std::optional<std::string>, std::int64_t);
}
namespace tiktok {
boost::asio::awaitable<util::Result<PostFetchResult>> fetch_posts(const VorizEvovidClient&, const ToolPlazaInstance&,
                                                                  std::string, std::optional<std::string>,
                                                                  std::optional<std::string>, std::int64_t);
}
namespace facebook {
boost::asio::awaitable<util::Result<PostFetchResult>> fetch_posts(const VorizEvovidClient&, const ToolPlazaInstance&,
                                                                  std::string, std::optional<std::string>,
                                                                  std::optional<std::string>, std::int64_t);
}
namespace wechat_channels {
struct SphCursor {
    std::int64_t video_page = 1;
    std::int64_t image_page = 1;
    static SphCursor parse(const std::optional<std::string>& text);
    std::string to_text() const;
};
boost::asio::awaitable<util::Result<PostFetchResult>> fetch_posts(const VorizEvovidClient&, const ToolPlazaInstance&,
                                                                  std::string, std::optional<std::string>,
                                                                  std::optional<std::string>, std::int64_t);
}  // namespace wechat_channels
namespace twitter_oauth {
// `fetch` stands for XOAuthService::fetch_user_tweets (tests hand in their own).
using TweetsFetcher = std::function<std::expected<XTweetsPage, XApiError>(
    const std::string& x_user_id, std::int64_t page_size, const std::optional<std::string>& start_time,
    const std::optional<std::string>& pagination_token)>;
PostFetchResult fetch_posts(const TweetsFetcher& fetch, const std::string& x_user_id, const ToolPlazaInstance& instance,
                            const std::optional<std::string>& start_cursor, std::int64_t max);
}  // namespace twitter_oauth

// ---- helpers shared by the readers ----
namespace detail {
// Unix seconds as "2024-05-01T08:30:00+00:00"; none outside the calendar range or for 0/negative
// when `positive_only`.
std::optional<std::string> unix_to_rfc3339(std::int64_t seconds, bool positive_only = false);
// A JSON integer that fits a signed 64-bit value; anything else 0.
std::int64_t count_of(const util::Json& object, const char* key);
std::optional<std::string> urls_json(const std::vector<std::string>& urls, bool keep_empty);
std::string now_text();
std::string per_run_limit(std::int64_t max);
std::string request_failed(const std::string& error);
std::string no_more_posts();
std::string missing_instance();
bool blank(std::string_view text);
std::string opt(const std::optional<std::string>& value);
}  // namespace detail

}  // namespace rudevezivi::post_sync
