#include "task_database/account_records.hpp"

#include "task_database/json_support.hpp"

namespace rudevezivi::task_database {

using detail::opt_json;
using util::Json;

void to_json(Json& json, const AccountTrendSnapshot& r) {
    json = Json::object();
    json["id"] = r.id;
    json["twitterId"] = r.twitter_id;
    json["screenName"] = r.screen_name;
    json["displayName"] = r.display_name;
    json["avatarUrl"] = opt_json(r.avatar_url);
    json["description"] = opt_json(r.description);
    json["isVerified"] = r.is_verified;
    json["followersCount"] = opt_json(r.followers_count);
    json["followingCount"] = opt_json(r.following_count);
    json["tweetCount"] = opt_json(r.tweet_count);
    json["favouritesCount"] = opt_json(r.favourites_count);
    json["listedCount"] = opt_json(r.listed_count);
    json["mediaCount"] = opt_json(r.media_count);
    json["accountCreatedAt"] = opt_json(r.account_created_at);
    json["lastOnlineTime"] = opt_json(r.last_online_time);
    json["createdAt"] = r.created_at;
}

void to_json(Json& json, const XOAuthAccountTrendSnapshot& r) {
    json = Json::object();
    json["id"] = r.id;
    json["xUserId"] = r.x_user_id;
    json["xUsername"] = r.x_username;
    json["xDisplayName"] = r.x_display_name;
    json["xAvatarUrl"] = opt_json(r.x_avatar_url);
    json["followersCount"] = opt_json(r.followers_count);
    json["followingCount"] = opt_json(r.following_count);
    json["tweetCount"] = opt_json(r.tweet_count);
    json["listedCount"] = opt_json(r.listed_count);
    json["createdAt"] = r.created_at;
}

void to_json(Json& json, const XOAuthAccountListItem& r) {
    json = Json::object();
    json["x_user_id"] = r.x_user_id;
    json["x_username"] = r.x_username;
    json["x_display_name"] = r.x_display_name;
    json["x_avatar_url"] = opt_json(r.x_avatar_url);
    json["connection_status"] = r.connection_status;
    json["is_managed"] = r.is_managed;
    json["authorized_at"] = r.authorized_at;
    json["last_used_at"] = opt_json(r.last_used_at);
    json["last_profile_sync_at"] = opt_json(r.last_profile_sync_at);
    json["updated_at"] = r.updated_at;
    json["source"] = r.source;
}

void to_json(Json& json, const XOAuthAccountDetail& r) {
    json = Json::object();
    json["xUserId"] = r.x_user_id;
    json["xUsername"] = r.x_username;
    json["xDisplayName"] = r.x_display_name;
    json["xAvatarUrl"] = opt_json(r.x_avatar_url);
    json["connectionStatus"] = r.connection_status;
    json["isManaged"] = r.is_managed;
    json["managedAt"] = opt_json(r.managed_at);
    json["authorizedAt"] = r.authorized_at;
    json["lastProfileSyncAt"] = opt_json(r.last_profile_sync_at);
    json["source"] = r.source;
    json["followersCount"] = opt_json(r.followers_count);
    json["followingCount"] = opt_json(r.following_count);
    json["tweetCount"] = opt_json(r.tweet_count);
    json["listedCount"] = opt_json(r.listed_count);
    json["trendUpdatedAt"] = opt_json(r.trend_updated_at);
}

void to_json(Json& json, const ManagedAccountForDataBlocks& r) {
    json = Json::object();
    json["twitterId"] = r.twitter_id;
    json["screenName"] = opt_json(r.screen_name);
    json["displayName"] = opt_json(r.display_name);
    json["avatarUrl"] = opt_json(r.avatar_url);
    json["source"] = r.source;
}

}  // namespace rudevezivi::task_database
