#pragma once

#include "services/vorizevovid/record_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// X replies: the web client's own user, tweet and timeline JSON, and the extension's tab report.
namespace rudevezivi::services::vorizevovid {

struct XUser {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> screen_name;
    std::optional<std::string> description;
    std::optional<std::int64_t> followers_count;
    std::optional<std::int64_t> following_count;
    std::optional<std::int64_t> tweet_count;
    std::optional<std::string> profile_image_url;
    std::optional<std::string> created_at;
    std::optional<bool> verified;
    std::optional<std::int64_t> favourites_count;
    std::optional<std::int64_t> listed_count;
    std::optional<std::int64_t> media_count;
    bool operator==(const XUser&) const = default;
};

struct XTweet {
    std::string id;
    std::string text;
    std::optional<std::string> created_at;
    std::optional<XUser> author;
    std::optional<std::int64_t> like_count;
    std::optional<std::int64_t> retweet_count;
    std::optional<std::int64_t> reply_count;
    std::optional<std::int64_t> view_count;
    bool operator==(const XTweet&) const = default;
};

struct XSearchResult {
    std::vector<XTweet> tweets;
    std::optional<std::string> next_cursor;
};

struct XTab {
    std::optional<std::int32_t> tabId;
    std::optional<std::string> title;
    std::optional<std::string> url;
    static constexpr std::string_view record_name = "XTab";
    static const std::vector<records::Field<XTab>>& fields();
    bool operator==(const XTab&) const = default;
};

struct XStatus {
    bool hasXTabs = false;
    bool isLoggedIn = false;
    std::vector<XTab> tabs;
    static constexpr std::string_view record_name = "XStatus";
    static const std::vector<records::Field<XStatus>>& fields();
    bool operator==(const XStatus&) const = default;
};

std::optional<XUser> parse_user_result(const util::Json& value);
std::optional<XTweet> parse_tweet_result(const util::Json& value);
// The signed-in or looked-up profile; the not-signed-in text names "No Twitter/X login was detected".
util::Result<XUser> parse_user_from_response(const util::Json& payload);
util::Result<XTweet> parse_tweet_from_response(const util::Json& payload);
// Never fails: shapes it does not know give an empty list.
util::Result<std::vector<XTweet>> parse_tweets_from_timeline(const util::Json& payload);
std::optional<std::string> extract_bottom_cursor(const util::Json& payload);
// Raw tweet results of a user's timeline (wrappers unwrapped, conversation roots only) and the
// last bottom cursor.
std::pair<std::vector<util::Json>, std::optional<std::string>> parse_user_tweets_with_cursor(const util::Json& payload);

}  // namespace rudevezivi::services::vorizevovid
