#include "services/settings_store.hpp"
#include "services/vorizevovid/client.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_extension.hpp"
#include "support/temp_home.hpp"
#include "util/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace rudevezivi::services::vorizevovid {
namespace {

using records::read_record;
using util::Json;

// A reader of one record, reduced to its error text (empty: read).
using Reader = std::function<std::string(const Json&)>;
template <class R>
Reader reader() {
    return [](const Json& value) {
        auto read = read_record<R>(value);
        return read ? std::string() : read.error();
    };
}

Json golden(const std::string& platform, const std::string& type) {
    auto text = util::read_file(test_support::golden_folder(platform) + "/" + type + ".json");
    EXPECT_TRUE(text) << platform << "/" << type;
    return text ? Json::parse(*text) : Json();
}

struct GoldenCase {
    const char* platform;
    const char* type;
    Reader read;
};

const std::vector<GoldenCase>& golden_cases() {
    static const std::vector<GoldenCase> cases = {
        {"x", "request.query_x_tabs_status", reader<XStatus>()},
        {"ig", "command.ig_get_self_info", reader<IgUser>()},
        {"dy", "command.query_dy_account_info", reader<DyUser>()},
        {"dy", "command.dy_set_follow", reader<DyFollowResult>()},
        {"dy", "command.query_dy_user_search", reader<DyUserSearchResult>()},
        {"dy", "command.query_dy_comment_list", reader<DyCommentListResult>()},
        {"dy", "command.dy_get_own_works", reader<DyOwnWorksResult>()},
        {"tt", "command.query_tt_account_info", reader<TtUser>()},
        {"tt", "command.tt_set_follow", reader<TtFollowResult>()},
        {"tt", "command.query_tt_user_search", reader<TtUserSearchResult>()},
        {"tt", "command.query_tt_comment_list", reader<TtCommentListResult>()},
        {"tt", "command.tt_get_own_videos", reader<TtOwnVideosResult>()},
        {"sph", "command.query_sph_account_info", reader<SphUser>()},
        {"sph", "command.query_sph_user_videos", reader<SphUserVideosResult>()},
        {"sph", "command.query_sph_comment_list", reader<SphCommentsResult>()},
        {"sph", "command.sph_publish_image", reader<SphImagePublishResult>()},
        {"fb", "command.query_fb_account_info", reader<FbUser>()},
        {"fb", "command.fb_follow_user", reader<FbFollowResult>()},
        {"fb", "command.fb_unfollow_user", reader<FbFollowResult>()},
        {"fb", "command.query_fb_user_search", reader<FbUserSearchResult>()},
        {"fb", "command.query_fb_user_videos", reader<FbUserVideosResult>()},
        {"fb", "command.query_fb_comment_list", reader<FbCommentListResult>()},
        {"fb", "command.query_fb_post_detail", reader<FbPostDetail>()},
        {"fb", "command.query_fb_post_permalink", reader<FbPostPermalink>()},
    };
    return cases;
}

TEST(ReplyRecordsTest, EveryGoldenReplyReads) {
    for (const auto& c : golden_cases()) {
        SCOPED_TRACE(std::string(c.platform) + "/" + c.type);
        EXPECT_EQ(c.read(golden(c.platform, c.type)), "");
        EXPECT_THAT(c.read(Json()), testing::StartsWith("invalid type: null, expected struct "));
    }
}

TEST(ReplyRecordsTest, GoldenRepliesKeepTheirValues) {
    auto ig = read_record<IgUser>(golden("ig", "command.ig_get_self_info")).value();
    EXPECT_EQ(ig.userId, "178414000000001") << "a numeric id becomes its decimal text";
    auto works = read_record<DyOwnWorksResult>(golden("dy", "command.dy_get_own_works")).value();
    ASSERT_EQ(works.works.size(), 1u);
    EXPECT_EQ(works.works[0].statistics.shareCount, 5);
    auto sph = read_record<SphUserVideosResult>(golden("sph", "command.query_sph_user_videos")).value();
    EXPECT_FALSE(sph.cursor) << "a null cursor is absent";
    EXPECT_EQ(sph.items[0].media[0].fileSize, "1024");
    auto fb = read_record<FbPostDetail>(golden("fb", "command.query_fb_post_detail")).value();
    EXPECT_EQ(fb.comments[0].text, "");
    EXPECT_EQ(fb.commentsPageInfo, std::nullopt);
    auto status = read_record<XStatus>(golden("x", "request.query_x_tabs_status")).value();
    EXPECT_EQ(status.tabs[0].tabId, 101);
}

// One field of a golden reply broken; the whole read fails with the reader's text.
struct Broken {
    const char* name;
    GoldenCase base;
    std::function<void(Json&)> mutate;
    const char* want;
};

TEST(ReplyRecordsTest, BrokenRepliesFailWithTheFieldsError) {
    const std::vector<Broken> cases = {
        {"x status without isLoggedIn", {"x", "request.query_x_tabs_status", reader<XStatus>()},
         [](Json& j) { j.erase("isLoggedIn"); }, "missing field `isLoggedIn`"},
        {"x tab id beyond i32", {"x", "request.query_x_tabs_status", reader<XStatus>()},
         [](Json& j) { j["tabs"][0]["tabId"] = 3000000000LL; }, "invalid value: integer `3000000000`, expected i32"},
        {"ig user id null", {"ig", "command.ig_get_self_info", reader<IgUser>()}, [](Json& j) { j["userId"] = nullptr; },
         "expected string or number"},
        {"ig follower count as text", {"ig", "command.ig_get_self_info", reader<IgUser>()},
         [](Json& j) { j["followerCount"] = "321"; }, "invalid type: string \"321\", expected i64"},
        {"ig without username", {"ig", "command.ig_get_self_info", reader<IgUser>()},
         [](Json& j) { j.erase("username"); }, "missing field `username`"},
        {"dy fans count as text", {"dy", "command.query_dy_account_info", reader<DyUser>()},
         [](Json& j) { j["fansCount"] = "88"; }, "invalid type: string \"88\", expected i64"},
        {"dy search cursor as text", {"dy", "command.query_dy_user_search", reader<DyUserSearchResult>()},
         [](Json& j) { j["cursor"] = "10"; }, "invalid type: string \"10\", expected i64"},
        {"dy comment page without total", {"dy", "command.query_dy_comment_list", reader<DyCommentListResult>()},
         [](Json& j) { j.erase("total"); }, "missing field `total`"},
        {"dy comment with null user", {"dy", "command.query_dy_comment_list", reader<DyCommentListResult>()},
         [](Json& j) { j["comments"][0]["user"] = nullptr; }, "invalid type: null, expected struct DyCommentUser"},
        {"dy own work statistics as text", {"dy", "command.dy_get_own_works", reader<DyOwnWorksResult>()},
         [](Json& j) { j["works"][0]["statistics"] = "x"; }, "invalid type: string \"x\", expected struct DyOwnWorkStatistics"},
        {"dy own work image urls null", {"dy", "command.dy_get_own_works", reader<DyOwnWorksResult>()},
         [](Json& j) { j["works"][0]["imageUrls"] = nullptr; }, "invalid type: null, expected a sequence"},
        {"dy next cursor as number", {"dy", "command.dy_get_own_works", reader<DyOwnWorksResult>()},
         [](Json& j) { j["nextCursor"] = 5; }, "invalid type: integer `5`, expected a string"},
        {"tt user without verified", {"tt", "command.query_tt_account_info", reader<TtUser>()},
         [](Json& j) { j.erase("verified"); }, "missing field `verified`"},
        {"tt follow without statusMsg", {"tt", "command.tt_set_follow", reader<TtFollowResult>()},
         [](Json& j) { j.erase("statusMsg"); }, "missing field `statusMsg`"},
        {"tt comment noShow as 0", {"tt", "command.query_tt_comment_list", reader<TtCommentListResult>()},
         [](Json& j) { j["comments"][0]["noShow"] = 0; }, "invalid type: integer `0`, expected a boolean"},
        {"tt video desc null", {"tt", "command.tt_get_own_videos", reader<TtOwnVideosResult>()},
         [](Json& j) { j["works"][0]["desc"] = nullptr; }, "invalid type: null, expected a string"},
        {"tt video stats null", {"tt", "command.tt_get_own_videos", reader<TtOwnVideosResult>()},
         [](Json& j) { j["works"][0]["stats"] = nullptr; }, "invalid type: null, expected struct TtUserVideoStats"},
        {"tt comments null", {"tt", "command.query_tt_comment_list", reader<TtCommentListResult>()},
         [](Json& j) { j["comments"] = nullptr; }, "invalid type: null, expected a sequence"},
        {"sph user id as number", {"sph", "command.query_sph_account_info", reader<SphUser>()},
         [](Json& j) { j["userId"] = 123; }, "invalid type: integer `123`, expected a string"},
        {"sph user under another key", {"sph", "command.query_sph_account_info", reader<SphUser>()},
         [](Json& j) { j["UserId"] = j["userId"]; j.erase("userId"); }, "missing field `userId`"},
        {"sph media file size as number", {"sph", "command.query_sph_user_videos", reader<SphUserVideosResult>()},
         [](Json& j) { j["items"][0]["media"][0]["fileSize"] = 1024; }, "invalid type: integer `1024`, expected a string"},
        {"sph comment like count 3.0", {"sph", "command.query_sph_comment_list", reader<SphCommentsResult>()},
         [](Json& j) { j["comments"][0]["likeCount"] = 3.0; }, "invalid type: floating point `3.0`, expected i64"},
        {"sph comment cursor null", {"sph", "command.query_sph_comment_list", reader<SphCommentsResult>()},
         [](Json& j) { j["cursor"] = nullptr; }, "invalid type: null, expected a string"},
        {"sph comment page holding a string", {"sph", "command.query_sph_comment_list", reader<SphCommentsResult>()},
         [](Json& j) { j["comments"][0] = "c"; }, "invalid type: string \"c\", expected struct SphCommentItem"},
        {"fb user id as number", {"fb", "command.query_fb_account_info", reader<FbUser>()},
         [](Json& j) { j["userId"] = 123; }, "invalid type: integer `123`, expected a string"},
        {"fb second post without id", {"fb", "command.query_fb_user_videos", reader<FbUserVideosResult>()},
         [](Json& j) { j["posts"].push_back(Json{{"message", "m"}}); }, "missing field `postId`"},
        {"fb hasMore as text", {"fb", "command.query_fb_user_search", reader<FbUserSearchResult>()},
         [](Json& j) { j["hasMore"] = "true"; }, "invalid type: string \"true\", expected a boolean"},
        {"fb total count null", {"fb", "command.query_fb_comment_list", reader<FbCommentListResult>()},
         [](Json& j) { j["totalCount"] = nullptr; }, "invalid type: null, expected i64"},
        {"fb post detail without feedback id", {"fb", "command.query_fb_post_detail", reader<FbPostDetail>()},
         [](Json& j) { j.erase("feedbackId"); }, "missing field `feedbackId`"},
        {"a wrong value is reported before a missing key", {"fb", "command.query_fb_post_detail", reader<FbPostDetail>()},
         [](Json& j) { j.erase("feedbackId"); j["imageWidth"] = 1.5; }, "invalid type: floating point `1.5`, expected i64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = golden(c.base.platform, c.base.type);
        c.mutate(value);
        EXPECT_EQ(c.base.read(value), c.want);
    }
}

TEST(ReplyRecordsTest, NumbersAndPresenceFollowTheKinds) {
    struct Case {
        Json value;
        const char* want;  // "" reads
    };
    const Case counts[] = {
        {-5, ""},
        {1.5, "invalid type: floating point `1.5`, expected i64"},
        {Json::parse("1e3"), "invalid type: floating point `1000.0`, expected i64"},
        {Json::parse("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
        {Json::parse("18446744073709551616"), "invalid type: floating point `1.8446744073709552e+19`, expected i64"},
        {true, "invalid type: boolean `true`, expected i64"},
        {Json::array(), "invalid type: sequence, expected i64"},
        {Json::object(), "invalid type: map, expected i64"},
    };
    for (const auto& c : counts) {
        SCOPED_TRACE(c.value.dump());
        Json follow = {{"followType", c.value}, {"followStatus", 1}};
        EXPECT_EQ(reader<DyFollowResult>()(follow), c.want);
    }
    auto user = read_record<DyUser>(Json{{"uid", "1"}, {"secUid", "s"}, {"nickname", "n"}, {"fansCount", nullptr},
                                         {"Nickname", 5}, {"extra", {{"deep", nullptr}}}});
    ASSERT_TRUE(user) << user.error();
    EXPECT_FALSE(user->fansCount);
    auto empty = read_record<TtUserVideo>(Json{{"itemId", ""}}).value();
    EXPECT_EQ(empty.stats, TtUserVideoStats{});
    EXPECT_EQ(read_record<IgFollowResult>(Json::object()).value().following, false);
    EXPECT_EQ(read_record<XhsFollowResult>(Json{{"data", Json::object()}}).value().data.fstatus, "");
    EXPECT_EQ(reader<XhsFollowResult>()(Json{{"code", nullptr}}), "invalid type: null, expected i64");
    EXPECT_EQ(records::deserialize_string_or_number(1.0).value(), "1.0");
    EXPECT_EQ(records::deserialize_string_or_number(-7).value(), "-7");
}

TEST(ReplyRecordsTest, WrittenRecordsReadBackEqual) {
    DyOwnWork work = read_record<DyOwnWorksResult>(golden("dy", "command.dy_get_own_works")).value().works[0];
    work.coverUrl.reset();
    work.desc = "line\n\"quoted\"\x01 茶\x7f";
    const auto dy_text = write_dy_own_work(work);
    EXPECT_THAT(dy_text, testing::HasSubstr(R"("desc":"line\n\"quoted\"\u0001 茶)"));
    EXPECT_THAT(dy_text, testing::HasSubstr(R"("coverUrl":null,"imageUrls":[],"statistics":{"commentCount":1,)"));
    EXPECT_EQ(read_record<DyOwnWork>(Json::parse(dy_text)).value(), work);

    const auto tt = read_record<TtUserVideo>(Json{{"itemId", "v"}}).value();
    EXPECT_EQ(write_tt_user_video(tt),
              R"({"itemId":"v","desc":"","createTime":0,"coverUrl":null,"isPicWord":false,"imageUrls":[],)"
              R"("stats":{"diggCount":0,"commentCount":0,"shareCount":0,"playCount":0,"collectCount":0}})");
    EXPECT_EQ(read_record<TtUserVideo>(Json::parse(write_tt_user_video(tt))).value(), tt);

    const auto post = read_record<SphUserVideosResult>(golden("sph", "command.query_sph_user_videos")).value().items[0];
    EXPECT_EQ(read_record<SphPostItem>(Json::parse(write_sph_post_item(post))).value(), post);
    EXPECT_EQ(Json::parse(write_sph_post_item(SphPostItem{})).size(), 17u);

    EXPECT_EQ(write_fb_user_video(FbUserVideo{.postId = "p"}),
              R"({"postId":"p","message":null,"creationTime":null,"permalinkUrl":null,"feedbackId":null,)"
              R"("mediaType":null,"reactionCount":null,"commentCount":null})");
}

TEST(ReplyRecordsTest, SampleScenariosAreWellFormed) {
    std::size_t read = 0;
    for (const auto& file : std::filesystem::directory_iterator(test_support::golden_folder("scenarios"))) {
        SCOPED_TRACE(file.path().string());
        auto scenario = Json::parse(util::read_file(file.path()).value());
        for (const auto& instance : scenario["instances"]) {
            auto script = test_support::InstanceScript::from_json(instance);
            EXPECT_TRUE(script) << (script ? "" : script.error());
            ++read;
        }
    }
    EXPECT_GE(read, 2u);
    EXPECT_FALSE(test_support::InstanceScript::from_json(Json{{"answers", {{"t", {{"delayMs", 5}}}}}}));
}

class ParsersTest : public testing::Test {
protected:
    ParsersTest() { services::settings_store::clear_cache(); }
    ~ParsersTest() override { services::settings_store::clear_cache(); }
    test_support::TempHome home_;
    test_support::ScopedEnv lang_{"LANG", "en_US.UTF-8"};
    test_support::ScopedEnv all_{"LC_ALL", "en_US.UTF-8"};
};

TEST_F(ParsersTest, XUsersTweetsAndTimelines) {
    auto viewer = parse_user_from_response(golden("x", "request.query_x_basic_info")).value();
    EXPECT_EQ(viewer.id, "1500000001");
    EXPECT_EQ(viewer.screen_name, "alice_ex");
    EXPECT_EQ(viewer.verified, false) << "is_blue_verified false wins";
    auto bob = parse_user_from_response(golden("x", "request.query_user_profile")).value();
    EXPECT_EQ(bob.name, "Bob");
    EXPECT_EQ(bob.followers_count, 50);
    EXPECT_EQ(bob.verified, true);
    EXPECT_THAT(parse_user_from_response(Json{{"data", {{"user", Json::object()}}}}).error(),
                testing::StartsWith("No Twitter/X login was detected on this instance."));
    EXPECT_EQ(parse_user_from_response(Json{{"data", {{"user", {{"result", {{"rest_id", 5}}}}}}}}).error(),
              "Unable to parse the X account profile");

    auto fallback = parse_user_result(Json{{"rest_id", "1"},
                                           {"legacy", {{"name", nullptr}, {"followers_count", 12.0}}},
                                           {"core", {{"name", "Core"}}},
                                           {"relationship_counts", {{"followers", -3}}}});
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->name, "Core");
    EXPECT_EQ(fallback->followers_count, -3);

    auto tweet = parse_tweet_from_response(
        Json{{"data", {{"tweetResult", {{"result", {{"rest_id", "5"}, {"legacy", {{"full_text", "hi"}}},
                                                    {"core", {{"user_results", Json::object()}}}}}}}}}});
    EXPECT_EQ(tweet.error(), "The tweet data has an invalid format") << "no author result at all";
    EXPECT_EQ(parse_tweet_from_response(Json::object()).error(), "Unable to parse the tweet data");

    const auto search = golden("x", "request.query_search_timeline");
    auto tweets = parse_tweets_from_timeline(search).value();
    ASSERT_EQ(tweets.size(), 1u) << "a visibility wrapper is dropped from search pages";
    EXPECT_EQ(tweets[0].view_count, 15);
    EXPECT_EQ(tweets[0].author->screen_name, "carol");
    EXPECT_EQ(extract_bottom_cursor(search), "DAACCgAC");

    struct ViewCase {
        Json count;
        std::optional<std::int64_t> want;
    };
    for (const auto& c : std::vector<ViewCase>{{"-3", -3}, {"1,000", std::nullopt}, {"", std::nullopt},
                                               {15, std::nullopt}, {"99999999999999999999", std::nullopt}}) {
        Json t = {{"rest_id", "1"}, {"legacy", {{"full_text", "x"}}}, {"core", {{"user_results", {{"result", nullptr}}}}},
                  {"views", {{"count", c.count}}}};
        auto tweet = parse_tweet_result(t);
        ASSERT_TRUE(tweet);
        EXPECT_EQ(tweet->view_count, c.want) << c.count.dump();
        EXPECT_FALSE(tweet->author);
    }

    const Json user_tweets = Json::parse(R"({"data": {"user": {"result": {"timeline": {"timeline": {"instructions": [
      {"type": "TimelineAddEntries", "entries": [
        {"entryId": "tweet-1", "content": {"itemContent": {"tweet_results": {"result":
          {"__typename": "TweetWithVisibilityResults", "tweet": {"rest_id": "1"}}}}}},
        {"entryId": "cursor-bottom-1", "content": {"value": "c1"}},
        {"entryId": "profile-conversation-42", "content": {"items": [
          {"item": {"itemContent": {"tweet_results": {"result": {"rest_id": "42"}}}}},
          {"item": {"itemContent": {"tweet_results": {"result": {"rest_id": "43"}}}}}]}},
        {"entryId": "conversationthread-7"}]},
      {"type": "TimelineAddEntries", "entries": [{"entryId": "cursor-bottom-2", "content": {"value": "c2"}}]}]}}}}}})");
    auto [values, cursor] = parse_user_tweets_with_cursor(user_tweets);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], (Json{{"rest_id", "1"}}));
    EXPECT_EQ(values[1]["rest_id"], "42");
    EXPECT_EQ(cursor, "c2") << "the last bottom cursor wins";
}

TEST_F(ParsersTest, XiaohongshuMergeAndRawPages) {
    auto user = parse_xhs_user_combined(golden("xhs", "command.query_xhs_account_info"),
                                        golden("xhs", "command.xhs_get_user_info"))
                    .value();
    EXPECT_EQ(user.fans, 12);
    EXPECT_EQ(user.follows, 7);
    EXPECT_FALSE(user.likes) << "1.2w is no decimal text";
    EXPECT_EQ(user.ip_location, "上海");
    auto alone = parse_xhs_user_combined(Json{{"data", {{"user_id", "u"}, {"gender", 4294967298LL}, {"ip_location", "杭州"}}}},
                                         Json())
                     .value();
    EXPECT_EQ(alone.nickname, "");
    EXPECT_EQ(alone.gender, 2);
    EXPECT_EQ(alone.ip_location, "杭州");
    EXPECT_EQ(parse_xhs_user_combined(Json{{"data", {{"user_id", 123}}}}, Json()).error(), "Missing user_id");
    EXPECT_EQ(parse_xhs_user_combined(Json::object(), Json()).error(), "Unable to find the account data field");

    EXPECT_EQ(parse_xhs_published_notes(Json{{"data", {{"page", 0}}}}).second, "0");
    EXPECT_FALSE(parse_xhs_published_notes(Json{{"data", {{"page", -1}}}}).second);
    EXPECT_FALSE(parse_ig_user_media(Json{{"pageInfo", {{"hasNextPage", true}, {"endCursor", ""}}}}).second);
    EXPECT_EQ(parse_ig_user_media(Json{{"items", {1, 2}}, {"pageInfo", {{"hasNextPage", true}, {"endCursor", "e"}}}}),
              (std::pair<std::vector<Json>, std::optional<std::string>>{{1, 2}, "e"}));
}

}  // namespace
}  // namespace rudevezivi::services::vorizevovid
