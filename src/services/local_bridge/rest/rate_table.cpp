#include "services/local_bridge/rest/rate_table.hpp"

#include <array>
#include <string>
#include <unordered_map>

namespace rudevezivi::services::local_bridge::rest {
namespace {

constexpr RateTableEntry rate_table[] = {
    {"ig.get_user_info", {5000, 50, 200}},
    {"ig.get_user_media", {5000, 50, 200}},
    {"ig.search", {10000, 30, 100}},
    {"ig.get_media_comments", {3000, 60, 300}},
    {"ig.get_followers", {30000, 10, 50}},
    {"ig.get_following", {30000, 10, 50}},
    {"ig.like", {10000, 30, 80}},
    {"ig.unlike", {10000, 10, 30}},
    {"ig.follow", {30000, 8, 24}},
    {"ig.unfollow", {30000, 8, 24}},
    {"ig.comment", {60000, 20, 50}},
    {"ig.delete_comment", {10000, 10, 30}},
    {"ig.get_feed", {10000, 30, 200}},
    {"ig.get_notifications", {10000, 30, 200}},
    {"ig.get_media", {3000, 60, 300}},
    {"ig.users_search", {10000, 30, 100}},
    {"ig.post_media", {120000, 8, 24}},
    {"ig.delete_media", {30000, 5, 20}},
    {"ig.image_upload", {5000, 40, 120}},
    {"ig.video_upload", {30000, 12, 40}},
    {"ig.status", {1000, 120, 1000}},
    {"ig.account_info", {5000, 60, 500}},
    {"x.search", {5000, 60, 300}},
    {"x.user_profile", {3000, 60, 300}},
    {"x.user_tweets", {5000, 40, 200}},
    {"x.timeline", {10000, 30, 200}},
    {"x.tweet_replies", {5000, 40, 200}},
    {"x.tweets_get", {10000, 30, 200}},
    {"x.tweet_resource", {5000, 40, 200}},
    {"x.blue_verified_followers", {30000, 10, 50}},
    {"x.followers", {30000, 10, 50}},
    {"x.following", {30000, 10, 50}},
    {"x.like", {8000, 40, 100}},
    {"x.unlike", {8000, 15, 50}},
    {"x.follow", {20000, 15, 50}},
    {"x.unfollow", {20000, 15, 50}},
    {"x.retweet", {10000, 30, 80}},
    {"x.unretweet", {10000, 10, 30}},
    {"x.bookmark", {5000, 30, 100}},
    {"x.unbookmark", {5000, 10, 30}},
    {"x.reply", {30000, 20, 60}},
    {"x.delete_tweet", {10000, 10, 30}},
    {"x.tweets_post", {60000, 20, 100}},
    {"x.status", {1000, 120, 1000}},
    {"x.basic_info", {5000, 60, 500}},
    {"xhs.search", {15000, 20, 80}},
    {"xhs.user_notes", {5000, 30, 100}},
    {"xhs.user_info", {5000, 30, 100}},
    {"xhs.feed", {10000, 30, 200}},
    {"xhs.homefeed", {10000, 30, 200}},
    {"xhs.comments", {5000, 40, 200}},
    {"xhs.search_users", {15000, 20, 80}},
    {"xhs.search_usersearch", {15000, 20, 80}},
    {"xhs.topics", {10000, 20, 80}},
    {"xhs.search_filter", {15000, 20, 80}},
    {"xhs.friend_fans", {30000, 10, 50}},
    {"xhs.like", {15000, 20, 60}},
    {"xhs.unlike", {15000, 10, 30}},
    {"xhs.follow", {30000, 8, 20}},
    {"xhs.unfollow", {30000, 8, 20}},
    {"xhs.comment", {60000, 10, 30}},
    {"xhs.delete_comment", {30000, 5, 15}},
    {"xhs.collect", {10000, 20, 60}},
    {"xhs.delete_note", {30000, 5, 15}},
    {"xhs.publish", {300000, 6, 20}},
    {"xhs.publish_video", {300000, 6, 20}},
    {"xhs.account_info", {5000, 60, 500}},
    {"xhs.notifications", {10000, 30, 200}},
    {"xhs.published_notes", {10000, 30, 200}},
    {"xhs.note_detail_stats", {5000, 60, 300}},
    {"xhs.intimacy_list", {10000, 20, 100}},
    {"xhs.collection_create", {10000, 10, 50}},
    {"xhs.collection_list", {5000, 20, 100}},
    {"xhs.collection_notes", {5000, 20, 100}},
    {"xhs.collection_update", {10000, 10, 50}},
    {"dy.account_info", {5000, 30, 100}},
    {"dy.aweme_detail", {2000, 40, 200}},
    {"dy.comments", {5000, 40, 200}},
    {"dy.search", {15000, 20, 80}},
    {"dy.user_videos", {5000, 30, 100}},
    {"dy.following_list", {20000, 120, 2880}},
    {"dy.follower_list", {20000, 120, 2880}},
    {"dy.own_works", {10000, 30, 200}},
    {"dy.digg", {15000, 20, 60}},
    {"dy.follow", {40000, 10, 30}},
    {"dy.comment", {60000, 10, 30}},
    {"dy.delete_comment", {30000, 5, 15}},
    {"dy.collect", {10000, 20, 60}},
    {"dy.publish_image", {30000, 6, 20}},
    {"dy.publish_video", {30000, 6, 20}},
    {"tt.user_profile", {5000, 30, 100}},
    {"tt.user_videos", {5000, 30, 100}},
    {"tt.video_detail", {5000, 40, 200}},
    {"tt.comments", {5000, 40, 200}},
    {"tt.comment_replies", {5000, 40, 200}},
    {"tt.following_list", {20000, 120, 2880}},
    {"tt.follower_list", {20000, 120, 2880}},
    {"tt.search_users", {15000, 20, 80}},
    {"tt.digg", {15000, 20, 60}},
    {"tt.collect", {10000, 20, 60}},
    {"tt.follow", {40000, 10, 30}},
    {"tt.comment", {60000, 10, 30}},
    {"tt.delete_comment", {30000, 5, 15}},
    {"tt.repost", {30000, 10, 30}},
    {"tt.publish_image", {30000, 6, 20}},
    {"tt.publish_video", {30000, 6, 20}},
    // Own videos are paced like another user's video list.
    {"tt.own_videos", {5000, 30, 100}},
    {"fb.user_profile", {5000, 30, 100}},
    {"fb.user_videos", {0, 30, 100}},
    {"fb.following_follower", {0, 120, 2880}},
    {"fb.search_user", {0, 20, 80}},
    {"fb.post_detail", {5000, 60, 240}},
    {"fb.comment_list", {0, 120, 480}},
    {"fb.post_permalink", {5000, 60, 240}},
    {"fb.publish_image", {30000, 6, 20}},
    {"fb.publish_video", {30000, 6, 20}},
    {"fb.follow", {30000, 8, 24}},
    {"fb.unfollow", {30000, 8, 24}},
    {"fb.like", {10000, 30, 80}},
    {"fb.comment", {60000, 10, 30}},
    {"fb.delete_comment", {30000, 5, 15}},
    {"sph.account_info", {5000, 30, 100}},
    {"sph.user_videos", {0, 30, 100}},
    {"sph.publish_video", {60000, 6, 40}},
    {"sph.publish_image", {60000, 6, 40}},
    {"sph.comments", {0, 60, 500}},
    {"sph.comment", {60000, 10, 30}},
    {"sph.like_comment", {10000, 30, 80}},
    {"sph.delete_comment", {30000, 5, 15}},
    // Tab control drives the signed-in browser: paced like the tab-status reads.
    {"tab.open_tab", {1000, 120, 1000}},
    {"tab.close_tab", {1000, 120, 1000}},
    {"tab.navigate_tab", {1000, 120, 1000}},
};

struct Route {
    std::string_view method;
    std::string_view path;
    std::string_view action;
};

// Exact (method, path) matches. GET below /api/v1/x/tweets/ is handled by prefix in path_to_action.
constexpr Route routes[] = {
    {"GET", "/api/v1/ig/users", "ig.get_user_info"},
    {"GET", "/api/v1/ig/user/media", "ig.get_user_media"},
    {"POST", "/api/v1/ig/search", "ig.search"},
    {"GET", "/api/v1/ig/media/comments", "ig.get_media_comments"},
    {"GET", "/api/v1/ig/followers", "ig.get_followers"},
    {"GET", "/api/v1/ig/following", "ig.get_following"},
    {"POST", "/api/v1/ig/likes", "ig.like"},
    {"POST", "/api/v1/ig/unlikes", "ig.unlike"},
    {"POST", "/api/v1/ig/follows", "ig.follow"},
    {"POST", "/api/v1/ig/unfollows", "ig.unfollow"},
    {"POST", "/api/v1/ig/comments", "ig.comment"},
    {"POST", "/api/v1/ig/comments/delete", "ig.delete_comment"},
    {"GET", "/api/v1/ig/feed", "ig.get_feed"},
    {"GET", "/api/v1/ig/notifications", "ig.get_notifications"},
    {"GET", "/api/v1/ig/media", "ig.get_media"},
    {"GET", "/api/v1/ig/users/search", "ig.users_search"},
    {"POST", "/api/v1/ig/media/post", "ig.post_media"},
    {"POST", "/api/v1/ig/media/delete", "ig.delete_media"},
    {"GET", "/api/v1/ig/status", "ig.status"},
    {"GET", "/api/v1/ig/account", "ig.account_info"},
    {"GET", "/api/v1/x/search", "x.search"},
    {"GET", "/api/v1/x/users", "x.user_profile"},
    {"GET", "/api/v1/x/user_tweets", "x.user_tweets"},
    {"GET", "/api/v1/x/timeline", "x.timeline"},
    {"GET", "/api/v1/x/tweets", "x.tweets_get"},
    {"GET", "/api/v1/x/blue_verified_followers", "x.blue_verified_followers"},
    {"GET", "/api/v1/x/followers", "x.followers"},
    {"GET", "/api/v1/x/following", "x.following"},
    {"POST", "/api/v1/x/likes", "x.like"},
    {"POST", "/api/v1/x/unlikes", "x.unlike"},
    {"POST", "/api/v1/x/follows", "x.follow"},
    {"POST", "/api/v1/x/unfollows", "x.unfollow"},
    {"POST", "/api/v1/x/retweets", "x.retweet"},
    {"POST", "/api/v1/x/unretweets", "x.unretweet"},
    {"POST", "/api/v1/x/bookmarks", "x.bookmark"},
    {"POST", "/api/v1/x/unbookmarks", "x.unbookmark"},
    {"POST", "/api/v1/x/replies", "x.reply"},
    {"DELETE", "/api/v1/x/mytweets", "x.delete_tweet"},
    {"POST", "/api/v1/x/mytweets", "x.delete_tweet"},
    {"POST", "/api/v1/x/tweets", "x.tweets_post"},
    {"GET", "/api/v1/x/status", "x.status"},
    {"GET", "/api/v1/x/basic_info", "x.basic_info"},
    {"POST", "/api/v1/xhs/search", "xhs.search"},
    {"GET", "/api/v1/xhs/user_notes", "xhs.user_notes"},
    {"GET", "/api/v1/xhs/user_info", "xhs.user_info"},
    {"GET", "/api/v1/xhs/feed", "xhs.feed"},
    {"GET", "/api/v1/xhs/homefeed", "xhs.homefeed"},
    {"GET", "/api/v1/xhs/comments", "xhs.comments"},
    {"GET", "/api/v1/xhs/search_users", "xhs.search_users"},
    {"POST", "/api/v1/xhs/search/usersearch", "xhs.search_usersearch"},
    {"GET", "/api/v1/xhs/topics", "xhs.topics"},
    {"GET", "/api/v1/xhs/search_filter", "xhs.search_filter"},
    {"GET", "/api/v1/xhs/friend_fans", "xhs.friend_fans"},
    {"POST", "/api/v1/xhs/like", "xhs.like"},
    {"POST", "/api/v1/xhs/unlike", "xhs.unlike"},
    {"POST", "/api/v1/xhs/follow", "xhs.follow"},
    {"POST", "/api/v1/xhs/unfollow", "xhs.unfollow"},
    {"POST", "/api/v1/xhs/comment", "xhs.comment"},
    {"POST", "/api/v1/xhs/delete_comment", "xhs.delete_comment"},
    {"POST", "/api/v1/xhs/collect", "xhs.collect"},
    {"POST", "/api/v1/xhs/delete_note", "xhs.delete_note"},
    {"POST", "/api/v1/xhs/publish", "xhs.publish"},
    {"POST", "/api/v1/xhs/publish_video", "xhs.publish_video"},
    {"GET", "/api/v1/xhs/account", "xhs.account_info"},
    {"GET", "/api/v1/xhs/notifications", "xhs.notifications"},
    {"GET", "/api/v1/xhs/published_notes", "xhs.published_notes"},
    {"GET", "/api/v1/xhs/note_detail_stats", "xhs.note_detail_stats"},
    {"GET", "/api/v1/xhs/intimacy_list", "xhs.intimacy_list"},
    {"POST", "/api/v1/xhs/collection/create", "xhs.collection_create"},
    {"POST", "/api/v1/xhs/collection/list", "xhs.collection_list"},
    {"GET", "/api/v1/xhs/collection/notes", "xhs.collection_notes"},
    {"POST", "/api/v1/xhs/collection/update", "xhs.collection_update"},
    {"GET", "/api/v1/dy/account", "dy.account_info"},
    {"GET", "/api/v1/dy/aweme", "dy.aweme_detail"},
    {"GET", "/api/v1/dy/comments", "dy.comments"},
    {"GET", "/api/v1/dy/search-users", "dy.search"},
    {"GET", "/api/v1/dy/user-videos", "dy.user_videos"},
    {"GET", "/api/v1/dy/following-list", "dy.following_list"},
    {"GET", "/api/v1/dy/follower-list", "dy.follower_list"},
    {"GET", "/api/v1/dy/own-works", "dy.own_works"},
    {"POST", "/api/v1/dy/digg", "dy.digg"},
    {"POST", "/api/v1/dy/follow", "dy.follow"},
    {"POST", "/api/v1/dy/comment", "dy.comment"},
    {"POST", "/api/v1/dy/comment/delete", "dy.delete_comment"},
    {"POST", "/api/v1/dy/collect", "dy.collect"},
    {"POST", "/api/v1/dy/publish-image", "dy.publish_image"},
    {"POST", "/api/v1/dy/publish-video", "dy.publish_video"},
    {"GET", "/api/v1/tt/user-profile", "tt.user_profile"},
    {"GET", "/api/v1/tt/user-videos", "tt.user_videos"},
    {"GET", "/api/v1/tt/video-detail", "tt.video_detail"},
    {"GET", "/api/v1/tt/comments", "tt.comments"},
    {"GET", "/api/v1/tt/comment-replies", "tt.comment_replies"},
    {"GET", "/api/v1/tt/following-list", "tt.following_list"},
    {"GET", "/api/v1/tt/follower-list", "tt.follower_list"},
    {"GET", "/api/v1/tt/search-users", "tt.search_users"},
    {"POST", "/api/v1/tt/digg", "tt.digg"},
    {"POST", "/api/v1/tt/collect", "tt.collect"},
    {"POST", "/api/v1/tt/follow", "tt.follow"},
    {"POST", "/api/v1/tt/comment", "tt.comment"},
    {"POST", "/api/v1/tt/comment/delete", "tt.delete_comment"},
    {"POST", "/api/v1/tt/repost", "tt.repost"},
    {"POST", "/api/v1/tt/publish-image", "tt.publish_image"},
    {"POST", "/api/v1/tt/publish-video", "tt.publish_video"},
    {"GET", "/api/v1/tt/own-works", "tt.own_videos"},
    {"GET", "/api/v1/fb/user-profile", "fb.user_profile"},
    {"GET", "/api/v1/fb/user-videos", "fb.user_videos"},
    {"GET", "/api/v1/fb/following-follower", "fb.following_follower"},
    {"GET", "/api/v1/fb/search-user", "fb.search_user"},
    {"GET", "/api/v1/fb/post-detail", "fb.post_detail"},
    {"GET", "/api/v1/fb/comments", "fb.comment_list"},
    {"GET", "/api/v1/fb/post-permalink", "fb.post_permalink"},
    {"POST", "/api/v1/fb/publish-image", "fb.publish_image"},
    {"POST", "/api/v1/fb/publish-video", "fb.publish_video"},
    {"POST", "/api/v1/fb/follows", "fb.follow"},
    {"POST", "/api/v1/fb/unfollows", "fb.unfollow"},
    {"POST", "/api/v1/fb/like", "fb.like"},
    {"POST", "/api/v1/fb/comment", "fb.comment"},
    {"POST", "/api/v1/fb/comment/delete", "fb.delete_comment"},
    {"GET", "/api/v1/sph/account-info", "sph.account_info"},
    {"GET", "/api/v1/sph/user-videos", "sph.user_videos"},
    {"POST", "/api/v1/sph/publish-video", "sph.publish_video"},
    {"POST", "/api/v1/sph/publish-image", "sph.publish_image"},
    {"GET", "/api/v1/sph/comments", "sph.comments"},
    {"POST", "/api/v1/sph/comment", "sph.comment"},
    {"POST", "/api/v1/sph/comment/like", "sph.like_comment"},
    {"POST", "/api/v1/sph/comment/delete", "sph.delete_comment"},
    {"POST", "/duduzivir/open-tab", "tab.open_tab"},
    {"POST", "/duduzivir/close-tab", "tab.close_tab"},
    {"POST", "/duduzivir/navigate-tab", "tab.navigate_tab"},
};

constexpr std::string_view tweets_prefix = "/api/v1/x/tweets/";
constexpr std::string_view replies_suffix = "/replies";

}  // namespace

namespace default_rate_limits {

std::span<const RateTableEntry> entries() {
    return rate_table;
}

std::optional<RateLimitRule> find(std::string_view action) {
    // Built once, on first use, by whichever thread gets here first.
    static const auto by_action = [] {
        std::unordered_map<std::string_view, RateLimitRule> map;
        map.reserve(std::size(rate_table));
        for (const auto& entry : rate_table)
            map.emplace(entry.action, entry.rule);
        return map;
    }();
    auto found = by_action.find(action);
    if (found == by_action.end())
        return std::nullopt;
    return found->second;
}

}  // namespace default_rate_limits

std::optional<std::string_view> path_to_action(std::string_view method, std::string_view path) {
    if (method != "GET" && method != "POST" && method != "DELETE")
        return std::nullopt;
    for (const auto& route : routes) {
        if (route.path.size() == path.size() && route.method == method && route.path == path)
            return route.action;
    }
    if (method == "GET" && path.starts_with(tweets_prefix))
        return path.ends_with(replies_suffix) ? std::string_view("x.tweet_replies") : std::string_view("x.tweet_resource");
    return std::nullopt;
}

}  // namespace rudevezivi::services::local_bridge::rest
