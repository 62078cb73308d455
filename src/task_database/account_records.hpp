#pragma once

#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace rudevezivi::task_database {

// Records of the account tables. None of them ever carries an OAuth token.

// One `x_account_trend` row (camelCase JSON).
struct AccountTrendSnapshot {
    std::int64_t id = 0;
    std::string twitter_id;
    std::string screen_name;
    std::string display_name;
    std::optional<std::string> avatar_url;
    std::optional<std::string> description;
    bool is_verified = false;
    std::optional<std::int64_t> followers_count;
    std::optional<std::int64_t> following_count;
    std::optional<std::int64_t> tweet_count;
    std::optional<std::int64_t> favourites_count;
    std::optional<std::int64_t> listed_count;
    std::optional<std::int64_t> media_count;
    std::optional<std::string> account_created_at;
    std::optional<std::string> last_online_time;
    std::string created_at;
};

// One `x_oauth_account_trend` row (camelCase JSON).
struct XOAuthAccountTrendSnapshot {
    std::int64_t id = 0;
    std::string x_user_id;
    std::string x_username;
    std::string x_display_name;
    std::optional<std::string> x_avatar_url;
    std::optional<std::int64_t> followers_count;
    std::optional<std::int64_t> following_count;
    std::optional<std::int64_t> tweet_count;
    std::optional<std::int64_t> listed_count;
    std::string created_at;
};

// One `x_oauth_accounts` row for lists (snake_case JSON).
struct XOAuthAccountListItem {
    std::string x_user_id;
    std::string x_username;
    std::string x_display_name;
    std::optional<std::string> x_avatar_url;
    std::string connection_status;  // "online" | "offline" | "reauth_required"
    bool is_managed = false;
    std::string authorized_at;
    std::optional<std::string> last_used_at;
    std::optional<std::string> last_profile_sync_at;
    std::string updated_at;
    std::string source;
};

// An OAuth account with its newest snapshot (camelCase JSON).
struct XOAuthAccountDetail {
    std::string x_user_id;
    std::string x_username;
    std::string x_display_name;
    std::optional<std::string> x_avatar_url;
    std::string connection_status;
    bool is_managed = false;
    std::optional<std::string> managed_at;
    std::string authorized_at;
    std::optional<std::string> last_profile_sync_at;
    std::string source;
    std::optional<std::int64_t> followers_count;
    std::optional<std::int64_t> following_count;
    std::optional<std::int64_t> tweet_count;
    std::optional<std::int64_t> listed_count;
    std::optional<std::string> trend_updated_at;
};

// A managed account of any source; "twitterId" holds the key column whatever the platform.
struct ManagedAccountForDataBlocks {
    std::string twitter_id;
    std::optional<std::string> screen_name;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;
    std::string source;
};

void to_json(util::Json& json, const AccountTrendSnapshot& record);
void to_json(util::Json& json, const XOAuthAccountTrendSnapshot& record);
void to_json(util::Json& json, const XOAuthAccountListItem& record);
void to_json(util::Json& json, const XOAuthAccountDetail& record);
void to_json(util::Json& json, const ManagedAccountForDataBlocks& record);

// The values written to `x_oauth_accounts`; tokens are plain here and encrypted on write.
struct XOAuthAccountWrite {
    std::string id;
    std::string x_user_id;
    std::string x_username;
    std::string x_display_name;
    std::optional<std::string> x_avatar_url;
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::string token_type;
    std::optional<std::int64_t> expires_at;
    std::string scope;
    std::string authorized_at;
};

// Decrypted tokens of one OAuth account.
struct XOAuthTokens {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::string token_type;
    std::optional<std::int64_t> expires_at;
    std::string scope;
};

}  // namespace rudevezivi::task_database
