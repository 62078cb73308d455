// Every platform and tab-control route over real HTTP and a fake extension: message type, id,
// payload, reply mapping, pacing, the write guard and the checks of the routes themselves.
#include "rest_bridge_fixture.hpp"

#include "services/local_bridge/rest/platform_routes.hpp"
#include "services/local_bridge/rest/publish_checks.hpp"
#include "util/crypto.hpp"

namespace rudevezivi::services::local_bridge {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using testing::HasSubstr;
using util::Json;

// Echoes what reached the extension so the HTTP answer shows it.
std::optional<Json> echo(const Json& request) {
    return FakeExtensionClient::reply_to(request, {{"id", request["id"]},
                                                   {"type", request["type"]},
                                                   {"payload", request["payload"]},
                                                   {"source", request["source"]},
                                                   {"target", request["target"]}});
}

// Object keys in sorted order, for comparing values whatever order they were written in.
nlohmann::json sorted(const Json& value) {
    return nlohmann::json::parse(value.dump());
}

class PlatformRoutesTest : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        if (HasFatalFailure())
            return;
        connect(false).serve(echo);
        test_support::FakeExtensionOptions options;
        options.instance_id = "instance-2";
        auto second = FakeExtensionClient::connect(runtime::Runtime::global().executor(), handle_->ws_port(), options);
        ASSERT_TRUE(second);
        second_ = std::move(*second);
        ASSERT_TRUE(second_->hello());
        second_->serve(echo);
        std::lock_guard lock(app_.mutex);
        app_.workspace = home_.make_workspace();
        app_.accounts = {{"instance-1", "acc-1"}, {"instance-2", "acc-2"}};
        app_.managed = {"acc-1", "acc-2"};
    }
    void TearDown() override {
        second_.reset();
        BridgeTest::TearDown();
    }
    std::unique_ptr<FakeExtensionClient> second_;
};

struct RouteCase {
    const char* method;
    const char* path;
    const char* type;
    const char* id_prefix;
    const char* body = nullptr;  // POST/DELETE body; nullptr: {"instanceId":"instance-1","k":"v"}
};

const RouteCase route_cases[] = {
    {"GET", "/api/v1/x/status", "request.query_x_tabs_status", "http_x_status"},
    {"GET", "/api/v1/x/basic_info", "request.query_x_basic_info", "http_x_basic"},
    {"GET", "/api/v1/x/timeline", "request.query_home_timeline", "http"},
    {"GET", "/api/v1/x/search", "request.query_search_timeline", "http"},
    {"GET", "/api/v1/x/users", "request.query_user_profile", "http"},
    {"GET", "/api/v1/x/user_tweets", "request.query_user_tweets", "http"},
    {"POST", "/api/v1/x/tweets", "request.exec_action", "http"},
    {"GET", "/api/v1/x/tweets", "request.query_tweet_detail", "http"},
    {"GET", "/api/v1/x/tweets/:tweet_id", "request.query_tweet_detail", "http_tweet"},
    {"GET", "/api/v1/x/tweets/:tweet_id/replies", "request.query_tweet_replies", "http_tweet_replies"},
    {"POST", "/api/v1/x/likes", "request.exec_action", "http"},
    {"POST", "/api/v1/x/unlikes", "request.exec_action", "http"},
    {"POST", "/api/v1/x/retweets", "request.exec_action", "http"},
    {"POST", "/api/v1/x/unretweets", "request.exec_action", "http"},
    {"POST", "/api/v1/x/bookmarks", "request.exec_action", "http"},
    {"POST", "/api/v1/x/unbookmarks", "request.exec_action", "http"},
    {"POST", "/api/v1/x/follows", "request.exec_action", "http"},
    {"POST", "/api/v1/x/unfollows", "request.exec_action", "http"},
    {"GET", "/api/v1/x/followers", "request.query_followers", "http"},
    {"GET", "/api/v1/x/following", "request.query_following", "http"},
    {"GET", "/api/v1/x/blue_verified_followers", "request.query_blue_verified_followers", "http"},
    {"POST", "/api/v1/x/replies", "request.exec_action", "http"},
    {"POST", "/api/v1/x/mytweets", "request.exec_action", "http"},
    // Same action as the POST: charged to the other instance.
    {"DELETE", "/api/v1/x/mytweets", "request.exec_action", "http", R"({"instanceId":"instance-2"})"},
    {"POST", "/duduzivir/open-tab", "request.open_tab", "http_open_tab", R"({"path":"/home","instanceId":"instance-1"})"},
    {"POST", "/duduzivir/close-tab", "request.close_tab", "http_close_tab", R"({"tabId":7,"instanceId":"instance-1"})"},
    {"POST", "/duduzivir/navigate-tab", "request.navigate_tab", "http_nav_tab",
     R"({"path":"/explore","instanceId":"instance-1"})"},
    {"GET", "/api/v1/xhs/account", "command.query_xhs_account_info", "http_xhs_account"},
    {"GET", "/api/v1/xhs/homefeed", "command.query_xhs_homefeed", "http"},
    {"GET", "/api/v1/xhs/feed", "command.query_xhs_feed", "http"},
    {"POST", "/api/v1/xhs/search", "command.query_xhs_search", "http"},
    {"GET", "/api/v1/xhs/user_notes", "command.query_xhs_user_notes", "http"},
    {"POST", "/api/v1/xhs/publish", "command.xhs_publish_image_note", "http"},
    {"POST", "/api/v1/xhs/publish_video", "command.xhs_publish_video_note", "http"},
    {"GET", "/api/v1/xhs/comments", "command.xhs_get_note_comments", "http"},
    {"GET", "/api/v1/xhs/user_info", "command.xhs_get_user_info", "http"},
    {"GET", "/api/v1/xhs/topics", "command.xhs_search_topics", "http"},
    {"GET", "/api/v1/xhs/notifications", "command.xhs_get_notifications", "http"},
    {"GET", "/api/v1/xhs/published_notes", "command.xhs_get_published_notes", "http"},
    {"GET", "/api/v1/xhs/search_filter", "command.xhs_search_filter", "http"},
    {"POST", "/api/v1/xhs/comment", "command.xhs_post_comment", "http"},
    {"GET", "/api/v1/xhs/search_users", "command.xhs_search_users", "http"},
    {"POST", "/api/v1/xhs/search/usersearch", "command.xhs_search_usersearch", "http"},
    {"GET", "/api/v1/xhs/intimacy_list", "command.xhs_get_intimacy_list", "http_xhs_intimacy_list"},
    {"POST", "/api/v1/xhs/like", "command.xhs_like_note", "http"},
    {"POST", "/api/v1/xhs/unlike", "command.xhs_unlike_note", "http"},
    {"POST", "/api/v1/xhs/follow", "command.xhs_follow_user", "http"},
    {"POST", "/api/v1/xhs/unfollow", "command.xhs_unfollow_user", "http"},
    {"POST", "/api/v1/xhs/collect", "command.xhs_collect_note", "http"},
    {"POST", "/api/v1/xhs/delete_note", "command.xhs_delete_note", "http"},
    {"POST", "/api/v1/xhs/delete_comment", "command.xhs_delete_comment", "http"},
    {"GET", "/api/v1/xhs/friend_fans", "command.xhs_get_friend_fans", "http"},
    {"POST", "/api/v1/xhs/collection/create", "command.xhs_create_collection", "http"},
    {"POST", "/api/v1/xhs/collection/list", "command.xhs_list_collections", "http"},
    {"GET", "/api/v1/xhs/collection/notes", "command.xhs_list_collection_notes", "http"},
    {"POST", "/api/v1/xhs/collection/update", "command.xhs_update_collection", "http"},
    {"GET", "/api/v1/xhs/note_detail_stats", "command.xhs_get_note_detail_stats", "http"},
    {"GET", "/api/v1/ig/status", "command.ig_check_login", "http_ig_status"},
    {"GET", "/api/v1/ig/account", "command.ig_get_self_info", "http_ig_account"},
    {"GET", "/api/v1/ig/feed", "command.ig_get_feed", "http"},
    {"GET", "/api/v1/ig/media", "command.ig_get_media", "http"},
    {"GET", "/api/v1/ig/users", "command.ig_get_user_info", "http"},
    {"GET", "/api/v1/ig/users/search", "command.ig_search_user", "http"},
    {"POST", "/api/v1/ig/likes", "command.ig_like_media", "http"},
    {"POST", "/api/v1/ig/unlikes", "command.ig_unlike_media", "http"},
    {"POST", "/api/v1/ig/follows", "command.ig_follow_user", "http"},
    {"POST", "/api/v1/ig/unfollows", "command.ig_unfollow_user", "http"},
    {"POST", "/api/v1/ig/comments", "command.ig_post_comment", "http"},
    {"POST", "/api/v1/ig/comments/delete", "command.ig_delete_comment", "http"},
    {"POST", "/api/v1/ig/media/post", "command.ig_post_media", "http",
     R"({"caption":"c","imageBase64":"aGVsbG8=","mimeType":"image/jpeg","instanceId":"instance-1"})"},
    {"POST", "/api/v1/ig/media/delete", "command.ig_delete_media", "http"},
    {"GET", "/api/v1/ig/user/media", "command.ig_get_user_media", "http"},
    {"GET", "/api/v1/ig/media/comments", "command.ig_get_media_comments", "http"},
    {"POST", "/api/v1/ig/search", "command.ig_search", "http"},
    {"GET", "/api/v1/ig/notifications", "command.ig_get_notifications", "http_ig_notifications"},
    {"GET", "/api/v1/ig/followers", "command.ig_get_followers", "http"},
    {"GET", "/api/v1/ig/following", "command.ig_get_following", "http"},
    {"GET", "/api/v1/dy/account", "command.query_dy_account_info", "http_dy_account"},
    {"GET", "/api/v1/dy/comments", "command.query_dy_comment_list", "http_dy_comment_list"},
    {"GET", "/api/v1/dy/aweme", "command.query_dy_aweme_detail", "http_dy_aweme_detail"},
    {"POST", "/api/v1/dy/comment", "command.dy_publish_comment", "http"},
    {"POST", "/api/v1/dy/digg", "command.dy_set_digg", "http"},
    {"POST", "/api/v1/dy/follow", "command.dy_set_follow", "http"},
    {"POST", "/api/v1/dy/comment/delete", "command.dy_delete_comment", "http"},
    {"POST", "/api/v1/dy/collect", "command.dy_set_collect", "http"},
    {"POST", "/api/v1/dy/publish-image", "command.dy_publish_image", "http",
     R"({"images":[{"data":"aGVsbG8=","mime_type":"image/png"}],"instanceId":"instance-1"})"},
    {"POST", "/api/v1/dy/publish-video", "command.dy_publish_video", "http",
     R"({"video":{"data":"aGVsbG8=","mime_type":"video/mp4"},"instanceId":"instance-1"})"},
    {"GET", "/api/v1/dy/search-users", "command.query_dy_user_search", "http_dy_user_search"},
    {"GET", "/api/v1/dy/user-videos", "command.query_dy_user_videos", "http_dy_user_videos"},
    {"GET", "/api/v1/dy/following-list", "command.dy_get_following_list", "http_dy_following_list"},
    {"GET", "/api/v1/dy/follower-list", "command.dy_get_follower_list", "http_dy_follower_list"},
    {"GET", "/api/v1/dy/own-works", "command.dy_get_own_works", "http_dy_own_works"},
    {"GET", "/api/v1/tt/user-profile", "command.query_tt_account_info", "http"},
    {"GET", "/api/v1/tt/user-videos", "command.query_tt_user_videos", "http"},
    {"GET", "/api/v1/tt/video-detail", "command.query_tt_video_detail", "http"},
    {"GET", "/api/v1/tt/comments", "command.query_tt_comment_list", "http"},
    {"GET", "/api/v1/tt/comment-replies", "command.query_tt_comment_replies", "http"},
    {"POST", "/api/v1/tt/comment", "command.tt_publish_comment", "http"},
    {"POST", "/api/v1/tt/publish-image", "command.tt_publish_image", "http",
     R"({"images":[{"data":"aGVsbG8=","mime_type":"image/webp"}],"instanceId":"instance-1"})"},
    {"POST", "/api/v1/tt/publish-video", "command.tt_publish_video", "http",
     R"({"video":{"data":"aGVsbG8=","mime_type":"video/webm"},"instanceId":"instance-1"})"},
    {"POST", "/api/v1/tt/digg", "command.tt_set_digg", "http"},
    {"POST", "/api/v1/tt/collect", "command.tt_set_collect", "http"},
    {"POST", "/api/v1/tt/follow", "command.tt_set_follow", "http"},
    {"POST", "/api/v1/tt/comment/delete", "command.tt_delete_comment", "http"},
    {"POST", "/api/v1/tt/repost", "command.tt_repost_video", "http"},
    {"GET", "/api/v1/tt/following-list", "command.tt_get_following_list", "http"},
    {"GET", "/api/v1/tt/follower-list", "command.tt_get_follower_list", "http"},
    {"GET", "/api/v1/tt/search-users", "command.query_tt_user_search", "http"},
    {"GET", "/api/v1/tt/own-works", "command.tt_get_own_videos", "http_tt_own_works"},
    {"GET", "/api/v1/fb/user-profile", "command.query_fb_account_info", "http"},
    {"GET", "/api/v1/fb/user-videos", "command.query_fb_user_videos", "http"},
    {"POST", "/api/v1/fb/publish-video", "command.fb_publish_video", "http",
     R"({"video":{"data":"aGVsbG8=","mime_type":"video/mp4"},"instanceId":"instance-1"})"},
    {"POST", "/api/v1/fb/publish-image", "command.fb_publish_image", "http",
     R"({"images":[{"data":"aGVsbG8=","mime_type":"image/jpeg"}],"instanceId":"instance-1"})"},
    {"POST", "/api/v1/fb/follows", "command.fb_follow_user", "http"},
    {"POST", "/api/v1/fb/unfollows", "command.fb_unfollow_user", "http"},
    {"POST", "/api/v1/fb/like", "command.fb_set_like", "http"},
    {"GET", "/api/v1/fb/following-follower", "command.query_fb_following_list", "http"},
    {"GET", "/api/v1/fb/search-user", "command.query_fb_user_search", "http"},
    {"GET", "/api/v1/fb/post-detail", "command.query_fb_post_detail", "http"},
    {"GET", "/api/v1/fb/post-permalink", "command.query_fb_post_permalink", "http"},
    {"GET", "/api/v1/fb/comments", "command.query_fb_comment_list", "http"},
    {"POST", "/api/v1/fb/comment", "command.fb_publish_comment", "http"},
    {"POST", "/api/v1/fb/comment/delete", "command.fb_delete_comment", "http"},
    {"GET", "/api/v1/sph/account-info", "command.query_sph_account_info", "http"},
    {"GET", "/api/v1/sph/user-videos", "command.query_sph_user_videos", "http"},
    {"POST", "/api/v1/sph/publish-video", "command.sph_publish_video", "http",
     R"({"video":{"data":"aGVsbG8=","mime_type":"video/mp4"},"instanceId":"instance-1"})"},
    {"POST", "/api/v1/sph/publish-image", "command.sph_publish_image", "http",
     R"({"images":[{"data":"aGVsbG8=","mime_type":"image/bmp"}],"instanceId":"instance-1"})"},
    {"GET", "/api/v1/sph/comments", "command.query_sph_comment_list", "http"},
    {"POST", "/api/v1/sph/comment", "command.sph_publish_comment", "http"},
    {"POST", "/api/v1/sph/comment/like", "command.sph_like_comment", "http"},
    {"POST", "/api/v1/sph/comment/delete", "command.sph_delete_comment", "http"},
};

bool is_lower_uuid(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])) || std::isupper(text[i]))
            return false;
    }
    return text[14] == '4';
}

TEST_F(PlatformRoutesTest, EveryRouteReachesTheExtensionAndMapsItsReply) {
    std::set<std::pair<std::string, std::string>> mounted;
    for (const auto& route : rest::platform_route_list())
        mounted.emplace(route.method, route.path);
    std::set<std::pair<std::string, std::string>> tabled;
    for (const auto& c : route_cases)
        tabled.emplace(c.method, c.path);
    EXPECT_EQ(mounted, tabled);
    EXPECT_EQ(mounted.size(), 131u);  // with the 16 root and task pairs: all 147

    for (const auto& c : route_cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.method, c.path));
        auto path = std::string(c.path);
        if (auto at = path.find(":tweet_id"); at != std::string::npos)
            path.replace(at, 9, "t1");
        net::HttpResponse response;
        Json sent;
        if (std::string_view(c.method) == "GET") {
            response = http_->send("GET", path + "?instanceId=instance-1&k=v");
        } else {
            sent = Json::parse(c.body ? c.body : R"({"instanceId":"instance-1","k":"v"})");
            response = http_->json(c.method, path, sent);
        }
        ASSERT_EQ(response.status, 200) << response.body;
        EXPECT_EQ(response.headers.get("Content-Type").value_or(""), "application/json");
        auto reply = body_json(response);
        EXPECT_EQ(reply["type"], c.type);
        EXPECT_EQ(reply["source"], "ZuvorEdarazAva");
        EXPECT_EQ(reply["target"], "duduZivir");
        const std::string id = reply["id"].get<std::string>();
        const std::string prefix = std::string(c.id_prefix) + "_";
        ASSERT_TRUE(id.starts_with(prefix)) << id;
        EXPECT_TRUE(is_lower_uuid(std::string_view(id).substr(prefix.size()))) << id;
        // Writes and body reads carry the body; a query object never carries instanceId.
        if (!sent.is_null() && prefix == "http_" && sent.contains("k"))
            EXPECT_EQ(reply["payload"]["k"], "v");
        if (reply["payload"].is_object())
            EXPECT_FALSE(std::string_view(c.method) == "GET" && reply["payload"].contains("instanceId"));
    }
}

TEST_F(PlatformRoutesTest, PayloadsFollowEachRoutesShape) {
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        const char* body;  // nullptr for GET
        const char* payload;
        const char* instance = "instance-1";
    };
    const Case cases[] = {
        {"XActionWordReplacesTheCallers", "POST", "/api/v1/x/likes", R"({"action":"retweet","tweetId":"1"})",
         R"({"action":"like","tweetId":"1"})"},
        {"XActionLeavesANonObjectAlone", "POST", "/api/v1/x/unlikes", R"([1,2])", "[1,2]"},
        {"XReplyWord", "POST", "/api/v1/x/replies", R"({})", R"({"action":"reply_tweet"})"},
        {"XPostIsUnchanged", "POST", "/api/v1/x/tweets", R"({"text":"hi"})", R"({"text":"hi"})"},
        {"TweetIdFromPathWins", "GET", "/api/v1/x/tweets/123?tweetId=999", nullptr, R"({"tweetId":"123"})"},
        {"TweetRepliesKeepTheQuery", "GET", "/api/v1/x/tweets/123/replies?cursor=abc", nullptr,
         R"({"cursor":"abc","tweetId":"123"})"},
        {"XStatusDropsTheQuery", "GET", "/api/v1/x/status?foo=1", nullptr, "{}"},
        {"QueryValuesStayText", "GET", "/api/v1/x/timeline?count=20&count=30", nullptr, R"({"count":"30"})"},
        {"XhsIntimacyListSendsNull", "GET", "/api/v1/xhs/intimacy_list?a=1", nullptr, "null"},
        {"XhsWriteBodyUnchanged", "POST", "/api/v1/xhs/like", R"({"noteId":"n","instanceId":7})",
         R"({"instanceId":7,"noteId":"n"})"},
        {"IgNotificationsSendNull", "GET", "/api/v1/ig/notifications?cursor=x", nullptr, "null"},
        {"IgSearchForwardsTheBody", "POST", "/api/v1/ig/search", R"({"q":"cats"})", R"({"q":"cats"})"},
        {"DyFollowingListDefaults", "GET", "/api/v1/dy/following-list?max_cursor=5", nullptr,
         R"({"count":20,"cursor":"0","sec_uid":""})"},
        {"DyCountReadsASignedNumber", "GET", "/api/v1/dy/following-list?count=%2B7&cursor=", nullptr,
         R"({"count":7,"cursor":"","sec_uid":""})", "instance-2"},
        {"DyBadCountsTakeTheDefault", "GET", "/api/v1/dy/comments?count=1e3&cursor=abc&aweme_id=a", nullptr,
         R"({"aweme_id":"a","count":10,"cursor":0})"},
        {"DyCountOutOfRange", "GET", "/api/v1/dy/user-videos?count=99999999999999999999&max_cursor=-3", nullptr,
         R"({"count":18,"max_cursor":-3,"sec_uid":""})"},
        {"DyDoubledSign", "GET", "/api/v1/dy/search-users?count=%2B-1&keyword=k", nullptr,
         R"({"count":10,"cursor":0,"keyword":"k"})"},
        {"DyFollowerCursorIsText", "GET", "/api/v1/dy/follower-list?cursor=40", nullptr,
         R"({"count":20,"cursor":"40","sec_uid":""})"},
        {"TtOwnWorks", "GET", "/api/v1/tt/own-works?count=abc&x=1", nullptr, R"({"count":12,"cursor":"0"})"},
        {"TtPassThrough", "GET", "/api/v1/tt/follower-list?count=abc&foo=1", nullptr,
         R"({"count":"abc","foo":"1"})"},
        {"SphPageKeepsItsForm", "GET", "/api/v1/sph/user-videos?page=%20007%20", nullptr, R"({"page":" 007 "})"},
        {"SphRootGivenKeepsSpaces", "POST", "/api/v1/sph/comment",
         R"({"replyCommentId":"r","rootCommentId":" c1 "})", R"({"replyCommentId":"r","rootCommentId":" c1 "})"},
        {"TabNavigateWithoutTabId", "POST", "/duduzivir/navigate-tab", R"({"path":"/a","platform":"","extra":1})",
         R"({"path":"/a"})"},
        {"TabOpenKeepsPlatform", "POST", "/duduzivir/open-tab", R"({"path":"/b?q=1","platform":"x"})",
         R"({"path":"/b?q=1","platform":"x"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Header> instance = {{"x-instance-id", c.instance}};
        auto response = c.body ? http_->send(c.method, c.target, c.body,
                                             {{"x-instance-id", c.instance}, {"Content-Type", "application/json"}})
                               : http_->send(c.method, c.target, {}, instance);
        ASSERT_EQ(response.status, 200) << response.body;
        EXPECT_EQ(sorted(body_json(response)["payload"]), sorted(Json::parse(c.payload)));
    }
}

TEST_F(PlatformRoutesTest, InstanceChoiceFollowsQueryHeaderThenBody) {
    struct Case {
        const char* name;
        const char* target;
        std::vector<Header> headers;
        const char* body;
        const char* instance;  // the connection that must answer
    };
    const Case cases[] = {
        {"QueryWins", "/api/v1/ig/search?instanceId=instance-2", {{"x-instance-id", "instance-1"}},
         R"({"instanceId":"instance-1"})", "instance-2"},
        {"HeaderBeforeBody", "/api/v1/xhs/search", {{"x-instance-id", "instance-2"}}, R"({"instanceId":"instance-1"})",
         "instance-2"},
        {"BodyLast", "/api/v1/xhs/collection/list", {}, R"({"instanceId":"instance-2"})", "instance-2"},
        {"TabBodyFirst", "/duduzivir/close-tab?instanceId=instance-1", {}, R"({"tabId":1,"instanceId":"instance-2"})",
         "instance-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto headers = c.headers;
        headers.push_back({"Content-Type", "application/json"});
        auto before = second_->received().size();
        auto response = http_->send("POST", c.target, c.body, headers);
        ASSERT_EQ(response.status, 200) << response.body;
        EXPECT_EQ(second_->received().size() > before, std::string_view(c.instance) == "instance-2");
    }
    // No instance named while two are connected.
    auto ambiguous = http_->send("GET", "/api/v1/ig/feed");
    EXPECT_EQ(ambiguous.status, 503);
    EXPECT_EQ(body_json(ambiguous)["error"],
              "ambiguous_target: multiple duduZivir instances instance-1, instance-2, specify instanceId");
}

TEST_F(PlatformRoutesTest, PacedRoutesAnswer429WithRetryAfter) {
    // Tab control and TikTok own videos are paced too; a refused call never reaches the extension.
    const std::pair<const char*, const char*> paced[] = {
        {"/api/v1/ig/status", "ig.status"}, {"/api/v1/tt/own-works", "tt.own_videos"}, {"/duduzivir/open-tab", "tab.open_tab"}};
    for (const auto& [target, action] : paced) {
        SCOPED_TRACE(target);
        const bool post = std::string_view(target).starts_with("/duduzivir");
        auto call = [&](const char* instance) {
            std::vector<Header> headers = {{"x-instance-id", instance}};
            return post ? http_->json("POST", target, {{"path", "/home"}}, headers)
                        : http_->send("GET", target, {}, headers);
        };
        ASSERT_EQ(call("instance-1").status, 200);
        const auto seen = extension_->received().size();
        auto refused = call("instance-1");
        ASSERT_EQ(refused.status, 429);
        const auto retry = refused.headers.get("Retry-After");
        ASSERT_TRUE(retry.has_value());
        EXPECT_GE(std::stoi(std::string(*retry)), 1);
        auto body = body_json(refused);
        EXPECT_EQ(body["code"], "LOCAL_RATE_LIMITED");
        EXPECT_EQ(body["action"], action);
        EXPECT_EQ(body["retry_after_seconds"], std::stoi(std::string(*retry)));
        EXPECT_EQ(extension_->received().size(), seen);
        EXPECT_EQ(call("instance-2").status, 200);  // its own count
    }
    // HEAD runs the GET handler and is paced with it.
    EXPECT_EQ(http_->send("HEAD", "/api/v1/x/timeline?instanceId=instance-1").status, 200);
    EXPECT_EQ(http_->send("GET", "/api/v1/x/timeline?instanceId=instance-1").status, 429);
    EXPECT_EQ(http_->send("HEAD", "/api/v1/x/timeline?instanceId=instance-1").status, 429);
}

TEST_F(PlatformRoutesTest, WriteGuardRefusesUnmanagedAccountsOnEveryPlatform) {
    {
        std::lock_guard lock(app_.mutex);
        app_.managed = {"acc-2"};
    }
    const char* writes[] = {"/api/v1/x/likes",        "/api/v1/xhs/like",     "/api/v1/ig/follows",
                            "/api/v1/dy/digg",        "/api/v1/tt/repost",    "/api/v1/fb/like",
                            "/api/v1/sph/comment/like", "/api/v1/ig/media/delete"};
    const auto seen = extension_->received().size();
    for (const char* target : writes) {
        SCOPED_TRACE(target);
        auto refused = http_->json("POST", target, {{"instanceId", "instance-1"}});
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(body_json(refused)["code"], "ACCOUNT_NOT_MANAGED");
        // Given back: the same write on the managed instance passes at once.
        EXPECT_EQ(http_->json("POST", target, {{"instanceId", "instance-2"}}).status, 200);
    }
    EXPECT_EQ(extension_->received().size(), seen);
    {
        std::lock_guard lock(app_.mutex);
        app_.workspace.reset();
    }
    auto closed = http_->json("POST", "/api/v1/tt/comment", {{"instanceId", "instance-2"}});
    EXPECT_EQ(closed.status, 503);
    EXPECT_EQ(body_json(closed)["code"], "WORKSPACE_NOT_OPEN");
    // Reads pass whichever account is signed in.
    EXPECT_EQ(http_->json("POST", "/api/v1/xhs/search", {{"instanceId", "instance-1"}}).status, 200);
}

TEST_F(PlatformRoutesTest, RoutesRefuseBadInputBeforeSending) {
    const std::string big_media = std::string(28 * 1024 * 1024, 'A');  // 21 MiB decoded
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        std::string body;
        const char* content_type;
        int status;
        const char* code;  // JSON "code", "" for none; text the body must hold otherwise
    };
    const Case cases[] = {
        {"SphPageZero", "GET", "/api/v1/sph/user-videos?page=0", "", nullptr, 400, "SPH_PAGE_INVALID"},
        {"SphPageTooBig", "GET", "/api/v1/sph/user-videos?page=9223372036854775808", "", nullptr, 400,
         "SPH_PAGE_INVALID"},
        {"SphPageFraction", "GET", "/api/v1/sph/user-videos?page=1.5", "", nullptr, 400, "SPH_PAGE_INVALID"},
        {"SphReplyWithoutRoot", "POST", "/api/v1/sph/comment", R"({"replyCommentId":"r","rootCommentId":"  "})",
         "application/json", 400, "SPH_COMMENT_ROOT_REQUIRED"},
        {"NotJsonType", "POST", "/api/v1/dy/digg", "{}", "text/plain", 415, "Content-Type"},
        {"EmptyBody", "POST", "/api/v1/dy/digg", "", "application/json", 400, "Failed to parse"},
        {"TabUrlNotPath", "POST", "/duduzivir/open-tab", R"({"path":"https://evil.example/"})", "application/json",
         422, "path"},
        {"TabSchemeRelative", "POST", "/duduzivir/navigate-tab", R"({"path":"//evil.example/"})", "application/json",
         422, "path"},
        {"TabScriptUrl", "POST", "/duduzivir/open-tab", R"js({"path":"javascript:alert(1)"})js", "application/json", 422,
         "path"},
        {"TabControlChar", "POST", "/duduzivir/open-tab", "{\"path\":\"/a\\nb\"}", "application/json", 422, "path"},
        {"TabCloseNeedsId", "POST", "/duduzivir/close-tab", R"({"tabId":null})", "application/json", 422, "tabId"},
        {"TabPlatformNull", "POST", "/duduzivir/open-tab", R"({"path":"/a","platform":null})", "application/json",
         422, "platform"},
        {"TabBodyTooLarge", "POST", "/duduzivir/open-tab",
         R"({"path":"/a","pad":")" + std::string(70 * 1024, 'x') + R"("})", "application/json", 413, ""},
        {"PublishNotObject", "POST", "/api/v1/dy/publish-image", "[]", "application/json", 400,
         "PUBLISH_MEDIA_INVALID"},
        {"PublishImageWithoutImages", "POST", "/api/v1/fb/publish-image", R"({"title":"t"})", "application/json",
         400, "PUBLISH_MEDIA_INVALID"},
        {"PublishMixOnDouyin", "POST", "/api/v1/dy/publish-video",
         R"({"images":[{"data":"aGVsbG8=","mime_type":"image/png"}],"video":{"data":"aGVsbG8=","mime_type":"video/mp4"}})",
         "application/json", 400, "PUBLISH_MEDIA_INVALID"},
        {"PublishBadBase64", "POST", "/api/v1/sph/publish-image", R"({"images":[{"data":"@@@@"}]})",
         "application/json", 400, "PUBLISH_MEDIA_INVALID"},
        {"PublishImageTooLarge", "POST", "/api/v1/tt/publish-image",
         R"({"images":[{"data":")" + big_media + R"(","mime_type":"image/png"}]})", "application/json", 400,
         "PUBLISH_MEDIA_INVALID"},
    };
    const auto seen = extension_->received().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Header> headers = {{"x-instance-id", "instance-1"}};
        if (c.content_type)
            headers.push_back({"Content-Type", c.content_type});
        auto response = http_->send(c.method, c.target, c.body, headers);
        EXPECT_EQ(response.status, c.status) << response.body.substr(0, 300);
        auto json = util::parse_json(response.body);
        if (json && json->is_object() && json->contains("code"))
            EXPECT_EQ((*json)["code"], c.code);
        else
            EXPECT_THAT(response.body, HasSubstr(c.code));
    }
    EXPECT_EQ(extension_->received().size(), seen);
    auto page = body_json(http_->send("GET", "/api/v1/sph/user-videos?page=", {}, {{"x-instance-id", "instance-1"}}));
    EXPECT_EQ(page["error"], "page must be an integer starting from 1 (got \"\")");
    // Refusals are given back: a valid page passes right after.
    EXPECT_EQ(http_->send("GET", "/api/v1/sph/user-videos?page=%2B5", {}, {{"x-instance-id", "instance-1"}}).status,
              200);
}

TEST_F(PlatformRoutesTest, WebOriginsAndForeignHostsAreRefused) {
    const auto seen = extension_->received().size();
    struct Case {
        const char* name;
        std::vector<Header> headers;
        int status;
    };
    const Case cases[] = {
        {"WebPage", {{"Origin", "https://evil.example"}}, 403},
        {"NullOrigin", {{"Origin", "null"}}, 403},
        {"RebindingHost", {{"Host", "attacker.example:20088"}}, 403},
        {"Extension", {{"Origin", "chrome-extension://abcdefghijklmnop"}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto headers = c.headers;
        headers.push_back({"Content-Type", "application/json"});
        headers.push_back({"x-instance-id", "instance-2"});
        auto response = http_->send("POST", "/duduzivir/open-tab", R"({"path":"/home"})", headers);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(http_->send("GET", "/api/v1/x/timeline?instanceId=instance-1", {}, c.headers).status,
                  c.status == 200 ? 200 : 403);
    }
    EXPECT_EQ(extension_->received().size(), seen + 1);  // the extension's own timeline read only
}

TEST(PublishChecksTest, AppliesThePlatformMediaLimits) {
    set_english_predicate([] { return true; });
    auto item = [](std::uint64_t bytes, const char* mime) {
        return Json{{"data", std::string((bytes + 2) / 3 * 4, 'A')}, {"mime_type", mime}};
    };
    auto images = [&](std::size_t count, std::uint64_t bytes, const char* mime = "image/png") {
        Json list = Json::array();
        for (std::size_t i = 0; i < count; ++i)
            list.push_back(item(bytes, mime));
        return list;
    };
    constexpr std::uint64_t mib = 1024 * 1024;
    using rest::PublishKind;
    struct Case {
        const char* name;
        const char* platform;
        PublishKind kind;
        Json body;
        const char* message;  // "" when accepted
    };
    const Case cases[] = {
        {"NineOnDouyin", "dy", PublishKind::image, {{"images", images(9, 10)}}, ""},
        {"TenOnDouyin", "dy", PublishKind::image, {{"images", images(10, 10)}},
         "10 images exceed the Douyin limit of 9 images"},
        {"TikTokTakes35", "tt", PublishKind::image, {{"images", images(35, 10)}}, ""},
        {"SphHasNoCount", "sph", PublishKind::image, {{"images", images(60, 10, "image/gif")}}, ""},
        {"WebpNotOnInstagram", "ig", PublishKind::media,
         {{"imageBase64List", Json::array({std::string(8, 'A')})}, {"mimeType", "image/webp"}},
         "Instagram does not support webp images"},
        {"FormatBeforeSize", "fb", PublishKind::image, {{"images", Json::array({item(30 * mib, "image/heic")})}},
         "Facebook does not support heic images"},
        {"ExactLimitPasses", "fb", PublishKind::image, {{"images", Json::array({item(20 * mib - 2, "image/jpeg")})}},
         ""},
        {"OverImageLimit", "dy", PublishKind::image, {{"images", Json::array({item(21 * mib, "image/jpeg")})}},
         "Image is 21.0MB, over the Douyin limit of 20MB. Compress it and retry."},
        {"TotalOver48", "tt", PublishKind::image, {{"images", images(3, 17 * mib)}},
         "Total image size 51.0MB exceeds the TikTok single-upload limit of 48MB"},
        {"AviOnTikTok", "tt", PublishKind::video, {{"video", item(10, "video/x-msvideo")}},
         "TikTok does not support avi videos; only mp4/mov/webm are allowed. Convert the file and retry."},
        {"AviOnFacebook", "fb", PublishKind::video, {{"video", item(10, "video/x-msvideo")}}, ""},
        {"SphVideoOver45", "sph", PublishKind::video, {{"video", item(46 * mib, "video/mp4")}},
         "Video is 46.0MB, over the WeChat Channels limit of 45MB. Upload and publish it manually."},
        {"TikTokMix", "tt", PublishKind::image, {{"images", images(1, 10)}, {"video", item(10, "video/mp4")}},
         "TikTok cannot mix photos and video. Split it into a photo post or a video post."},
        {"VideoRouteNeedsVideo", "sph", PublishKind::video, {{"images", images(1, 10)}}, "A video post needs a video"},
        {"IgVideoByUpload", "ig", PublishKind::media,
         {{"uploadIds", Json::array({"v"})}, {"videoUploadId", "v"}, {"videoDuration", 1000}}, ""},
        {"IgNothing", "ig", PublishKind::media, {{"caption", "c"}}, "A post needs at least one image or video"},
        {"IgMixedDuration", "ig", PublishKind::media,
         {{"uploadIds", Json::array({"a", "v"})}, {"videoUploadId", "v"}, {"videoDuration", 61000}},
         "Video duration 61s exceeds the Instagram mixed carousel limit of 60s. Trim it to 60 seconds or less (this "
         "limit does not apply to standalone videos)."},
        {"IgMixedAtLimit", "ig", PublishKind::media,
         {{"uploadIds", Json::array({"a", "v"})}, {"videoUploadId", "v"}, {"videoDuration", 60000}}, ""},
        {"NullMediaItem", "dy", PublishKind::image, {{"images", Json::array({nullptr})}},
         "images[0] is not a media item with Base64 \"data\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = rest::check_publish_body(c.platform, c.kind, c.body);
        EXPECT_EQ(got.value_or(""), c.message);
    }
    // 20 uploaded images plus the video: 21 carousel items.
    Json twenty = Json::array();
    for (int i = 0; i < 21; ++i)
        twenty.push_back(fmt::format("u{}", i));
    EXPECT_EQ(rest::check_publish_body("ig", PublishKind::media, {{"uploadIds", twenty}, {"videoUploadId", "v"}})
                  .value_or(""),
              "Instagram carousels allow at most 20 media items; currently 20 images + 1 video = 21 items. Remove some "
              "images.");
    set_english_predicate(nullptr);
}

// Base64 of a PNG header of the given size.
std::string png_of(std::uint32_t width, std::uint32_t height) {
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (std::uint32_t value : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    bytes += std::string(13, '\0');
    return util::base64_encode(bytes);
}

// A baseline JPEG: SOI, an APP0 segment, then SOF0 with the size.
std::string jpeg_of(std::uint16_t width, std::uint16_t height) {
    std::string bytes = {'\xFF', '\xD8', '\xFF', '\xE0', 0, 4, 'J', 'F', '\xFF', '\xC0', 0, 11, 8};
    for (std::uint16_t value : {height, width}) {
        bytes.push_back(static_cast<char>(value >> 8));
        bytes.push_back(static_cast<char>(value & 0xFF));
    }
    bytes += std::string(8, '\0');
    return util::base64_encode(bytes);
}

TEST(PublishChecksTest, InstagramImagesKeepToTheHardLimits) {
    set_english_predicate([] { return true; });
    struct Case {
        const char* name;
        std::string image;
        const char* message;
    };
    const Case cases[] = {
        {"EdgeAt4096", png_of(4096, 4096), ""},
        {"EdgeOver", png_of(4097, 4000),
         "Image size 4097×4000 has a long edge of 4097, over the Instagram hard limit of 4096px. IG will reject "
         "transcoding outright (not retryable); resize it locally and retry."},
        {"TallestShape", jpeg_of(800, 1000), ""},
        {"WidestShape", jpeg_of(1910, 1000), ""},
        {"TooTall", jpeg_of(799, 1000),
         "Image aspect ratio 0.80 is outside the Instagram allowed range of 0.80~1.91. The platform will reject it "
         "outright; crop it locally and retry."},
        {"UnreadableHeaderPasses", util::base64_encode("not an image"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json body = {{"imageBase64List", Json::array({c.image})}, {"mimeType", "image/jpeg"}};
        EXPECT_EQ(rest::check_publish_body("ig", rest::PublishKind::media, body).value_or(""), c.message);
    }
    // Only Instagram refuses by size and shape.
    EXPECT_FALSE(rest::check_publish_body(
        "fb", rest::PublishKind::image, {{"images", Json::array({{{"data", png_of(9000, 100)}, {"mime_type", "image/png"}}})}}));
    set_english_predicate(nullptr);
}

TEST(PublishChecksTest, Base64SizeIsExactAndStrict) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> size;
    };
    const Case cases[] = {{"aGVsbG8=", 5}, {"aGVsbA==", 4}, {"aGVs", 3}, {"", 0},
                          {"aGVsbG8", std::nullopt}, {"aG=sbG8=", std::nullopt}, {"aGVs\nbG8=", std::nullopt},
                          {"a===", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rest::base64_decoded_size(c.text), c.size);
    }
}

}  // namespace
}  // namespace rudevezivi::services::local_bridge
