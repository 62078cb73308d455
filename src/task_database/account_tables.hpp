#pragma once

// Row records and inputs of the per-platform account tables. Timestamps are RFC 3339 text with
// the offset "+00:00" (see format_rfc3339); rows are compared and ordered by that text.

#include "task_database/time_text.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace rudevezivi::task_database {

using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;

// ---- X through the browser extension ----

// The extension's report of one X account, as the account sync builds it.
struct TwitterBasicAccount {
    std::string twitter_id;
    std::string screen_name;
    std::string display_name;
    OptText avatar_url;
    OptText description;
    OptText account_created_at;
    bool is_verified = false;
    OptInt followers_count;
    OptInt following_count;
    OptInt tweet_count;
    OptInt favourites_count;
    OptInt listed_count;
    OptInt media_count;
    Clock::time_point last_seen = Clock::now();
};

// One `x_accounts` row.
struct XAccountRow {
    std::string twitter_id;
    bool is_managed = false;
    OptText managed_at;
    OptText unmanaged_at;
    OptText instance_id;
    OptText extension_name;
    std::string created_at;
    std::string updated_at;
};

// A managed X account with its newest snapshot, flat; snapshot fields absent without one.
struct AccountWithLatestSnapshot {
    std::string twitter_id;
    bool is_managed = false;
    OptText managed_at;
    OptText unmanaged_at;
    OptText instance_id;
    OptText extension_name;
    std::string created_at;
    std::string updated_at;
    OptText screen_name;
    OptText display_name;
    OptText avatar_url;
    OptText description;
    std::optional<bool> is_verified;
    OptInt followers_count;
    OptInt following_count;
    OptInt tweet_count;
    OptInt favourites_count;
    OptInt listed_count;
    OptInt media_count;
    OptText account_created_at;
    OptText last_online_time;
    OptText latest_snapshot_at;
};

// ---- X through OAuth ----

// The X API's profile of an OAuth account.
struct XOAuthProfile {
    std::string username;
    std::string display_name;
    OptText avatar_url;
    OptInt followers_count;
    OptInt following_count;
    OptInt tweet_count;
    OptInt listed_count;
};

// One `x_oauth_accounts` row. In `EncryptedXOAuthAccountRow` the tokens are the stored cipher
// text; in `XOAuthAccount` they are plain and never leave the process.
struct XOAuthAccountFields {
    std::string id;
    std::string x_user_id;
    std::string x_username;
    std::string x_display_name;
    OptText x_avatar_url;
    std::string access_token;
    OptText refresh_token;
    std::string token_type;
    OptInt expires_at;
    std::string scope;
    std::string authorized_at;
    OptText last_used_at;
    bool is_managed = false;
    OptText managed_at;
    OptText unmanaged_at;
    std::string connection_status = "online";
    OptText last_profile_sync_at;
    std::string source = "x-oauth";
    std::string created_at;
    std::string updated_at;
};
struct EncryptedXOAuthAccountRow : XOAuthAccountFields {};
struct XOAuthAccount : XOAuthAccountFields {};

// ---- Xiaohongshu ----

struct XhsAccountRecord {
    std::string xhs_user_id;
    OptText nickname, avatar_url, desc, ip_location, red_id;
    bool is_managed = false;
    OptText managed_at, unmanaged_at, last_online_time, instance_id, instance_name;
    std::string created_at, updated_at;
};
struct XhsAccountTrendRecord {
    std::int64_t id = 0;
    std::string xhs_user_id;
    OptText nickname, avatar_url, desc, ip_location;
    OptInt fans_count, follows_count, likes_count;
    OptText last_online_time;
    std::string created_at;
};
struct XhsAccountWithLatestTrend {
    std::string xhs_user_id;
    OptText nickname, avatar_url, desc, ip_location;
    bool is_managed = false;
    OptText managed_at, last_online_time, instance_id, instance_name;
    std::string created_at, updated_at;
    OptInt fans_count, follows_count, likes_count;
    OptText trend_at;
};
// Values of an add; absent profile values keep the stored ones, figures make a first snapshot.
struct XhsAccountAdd {
    OptText nickname, avatar_url, desc, ip_location, red_id;
    OptInt fans_count, follows_count, likes_count;
};
// A profile read by the sync; every value overwrites the stored one.
struct XhsAccountSighting {
    std::string nickname;
    OptText avatar_url, desc, ip_location, red_id;
    std::string instance_id, instance_name;  // the serving instance; empty keeps the stored one
};

// ---- Instagram ----

struct IgAccountRecord {
    std::string ig_user_id;
    OptText username, full_name, avatar_url, bio, website;
    bool is_managed = false;
    OptText managed_at, unmanaged_at, last_online_time, instance_id, instance_name;
    std::string created_at, updated_at;
};
struct IgAccountTrendRecord {
    std::int64_t id = 0;
    std::string ig_user_id;
    OptText username, full_name, avatar_url;
    OptInt followers_count, following_count, media_count;
    std::optional<bool> is_private, is_verified;
    OptText last_online_time;
    std::string created_at;
};
struct IgAccountWithLatestTrend {
    std::string ig_user_id;
    OptText username, full_name, avatar_url, bio;
    bool is_managed = false;
    OptText managed_at, last_online_time, instance_id, instance_name;
    std::string created_at, updated_at;
    OptInt followers_count, following_count, media_count;
    OptText trend_at;
};
struct IgAccountSighting {
    std::string username;
    OptText full_name, avatar_url, bio;
    std::string instance_id, instance_name;  // the serving instance; empty keeps the stored one
};
struct IgPingProfile {
    std::string username;
    OptText full_name, avatar_url;
};

// ---- Douyin ----

struct DouyinAccountRecord {
    std::string douyin_user_id;
    OptText nickname, avatar_url, sec_uid, short_id, desc, ip_location;
    bool is_managed = false;
    OptText managed_at, unmanaged_at, last_online_time, instance_id, instance_name;
    std::string created_at, updated_at;
};
struct DouyinAccountTrendRecord {
    std::int64_t id = 0;
    std::string douyin_user_id;
    OptText nickname, avatar_url, desc, ip_location;
    OptInt fans_count, follows_count, like_count;
    OptText last_online_time;
    std::string created_at;
};
struct DouyinAccountWithLatestTrend {
    std::string douyin_user_id;
    OptText nickname, avatar_url, sec_uid, short_id, desc, ip_location;
    bool is_managed = false;
    OptText managed_at, last_online_time, instance_id, instance_name;
    std::string created_at, updated_at;
    OptInt fans_count, follows_count, like_count;
    OptText trend_at;
};
struct DouyinAccountAdd {
    OptText nickname, avatar_url, sec_uid, short_id, desc, ip_location, instance_id, instance_name;
    OptInt fans_count, follows_count, like_count;
};
struct DouyinAccountSighting {
    std::string nickname;
    OptText avatar_url, sec_uid, short_id, desc, ip_location;
    std::string instance_id, instance_name;
};
struct DouyinPingProfile {
    std::string nickname;
    OptText avatar_url, sec_uid, short_id;
    std::string instance_id, instance_name;
};

// ---- TikTok ----

struct TikTokAccountRecord {
    std::string tiktok_user_id;
    OptText nickname, avatar_url, sec_uid, unique_id, signature;
    bool verified = false, private_account = false, is_managed = false;
    OptText managed_at, unmanaged_at, last_online_time, instance_id, instance_name;
    std::string created_at, updated_at;
};
struct TikTokAccountTrendRecord {
    std::int64_t id = 0;
    std::string tiktok_user_id;
    OptText nickname, avatar_url, signature;
    OptInt follower_count, following_count, digg_count, video_count, friend_count;
    OptText last_online_time;
    std::string created_at;
};
struct TikTokAccountWithLatestTrend {
    std::string tiktok_user_id;
    OptText nickname, avatar_url, sec_uid, unique_id, signature;
    bool verified = false, private_account = false, is_managed = false;
    OptText managed_at, last_online_time, instance_id, instance_name;
    std::string created_at, updated_at;
    OptInt follower_count, following_count, digg_count, video_count, friend_count;
    OptText trend_at;
};
struct TikTokAccountAdd {
    OptText nickname, avatar_url, sec_uid, unique_id, signature;
    bool verified = false, private_account = false;
    OptText instance_id, instance_name;
    OptInt follower_count, following_count, digg_count, video_count, friend_count;
};
struct TikTokAccountSighting {
    std::string nickname;
    OptText avatar_url, sec_uid, unique_id, signature;
    bool verified = false, private_account = false;
    std::string instance_id, instance_name;
};
struct TikTokPingProfile {
    std::string nickname;
    OptText avatar_url, sec_uid, unique_id;
    std::string instance_id, instance_name;
};

// ---- Facebook ----

struct FacebookAccountRecord {
    std::string facebook_user_id;
    OptText display_name, avatar_url, bio;
    bool is_managed = false;
    OptText managed_at, unmanaged_at, last_online_time, instance_id, instance_name;
    std::string created_at, updated_at;
};
struct FacebookAccountTrendRecord {
    std::int64_t id = 0;
    std::string facebook_user_id;
    OptText display_name, avatar_url, bio;
    OptInt follower_count, following_count;
    OptText last_online_time;
    std::string created_at;
};
struct FacebookAccountWithLatestTrend {
    std::string facebook_user_id;
    OptText display_name, avatar_url, bio;
    bool is_managed = false;
    OptText managed_at, last_online_time, instance_id, instance_name;
    std::string created_at, updated_at;
    OptInt follower_count, following_count;
    OptText trend_at;
};
struct FacebookAccountAdd {
    OptText display_name, avatar_url, bio, instance_id, instance_name;
};
struct FacebookAccountSighting {
    std::string display_name;
    OptText avatar_url, bio;
    std::string instance_id, instance_name;
};
struct FacebookPingProfile {
    std::string display_name;
    OptText avatar_url;
    std::string instance_id, instance_name;
};

// ---- WeChat Channels ----

struct WechatChannelsAccountRecord {
    std::string sph_user_id;
    OptText finder_username, nickname, avatar_url, cover_url, signature, admin_nickname;
    bool is_managed = false;
    OptText managed_at, unmanaged_at, last_online_time, instance_id, instance_name;
    std::string created_at, updated_at;
};
struct WechatChannelsAccountTrendRecord {
    std::int64_t id = 0;
    std::string sph_user_id;
    OptText nickname, avatar_url, signature;
    OptInt feeds_count, fans_count;
    OptText raw_json;
    OptText last_online_time;
    std::string created_at;
};
struct WechatChannelsAccountWithLatestTrend {
    std::string sph_user_id;
    OptText finder_username, nickname, avatar_url, cover_url, signature, admin_nickname;
    bool is_managed = false;
    OptText managed_at, last_online_time, instance_id, instance_name;
    std::string created_at, updated_at;
    OptInt feeds_count, fans_count;
    OptText trend_at;
};
struct WechatChannelsAccountAdd {
    OptText nickname, avatar_url, finder_username, cover_url, signature, admin_nickname, instance_id, instance_name;
    OptInt feeds_count, fans_count;
};
struct WechatChannelsAccountSighting {
    OptText finder_username;
    std::string nickname;
    OptText avatar_url, cover_url, signature, admin_nickname;
    std::string instance_id, instance_name;
};
struct WechatChannelsPingProfile {
    std::string nickname;
    OptText avatar_url, finder_username;
    std::string instance_id, instance_name;
};
// A snapshot from the sync; `raw` is kept as compact JSON with sorted keys.
struct WechatChannelsTrendInput {
    OptText nickname, avatar_url, signature;
    OptInt feeds_count, fans_count;
    std::optional<util::Json> raw;
};

// The cut-off `hours` before `now`, as timestamp text. Windows too wide for a date give "" (all
// rows); too far in the future give a text after every timestamp (no rows).
std::string trend_window_cutoff(std::int64_t hours, Clock::time_point now = Clock::now());

}  // namespace rudevezivi::task_database
