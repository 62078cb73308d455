// Engagement counts per content: how each platform's detail reply is read, and the per-target report.
#include "fixture.hpp"

#include "agent_tools/content_stats.hpp"

#include <gmock/gmock.h>

namespace rudevezivi::agent_tools::testing_support {
namespace {

namespace index = services::vorizevovid::account_instance_index;
namespace stats = fetch_content_stats;
using testing::StartsWith;

util::Json tweet_reply(util::Json result) {
    auto reply = util::Json::parse(R"({"data": {"data": {"threaded_conversation_with_injections_v2":
        {"instructions": [{"entries": [{"content": {"itemContent": {"tweet_results": {"result": null}}}}]}]}}}})");
    reply["data"]["data"]["threaded_conversation_with_injections_v2"]["instructions"][0]["entries"][0]["content"]
         ["itemContent"]["tweet_results"]["result"] = std::move(result);
    return reply;
}

TEST(ContentStatsReplies, EachPlatformsCounts) {
    test_support::ScopedEnv language("RUDEVEZIVI_LANGUAGE", "en-US");
    struct Case {
        const char* name;
        const char* platform;
        util::Json reply;
        json expected;  // the content entry
    };
    const std::vector<Case> cases = {
        {"x inside a visibility wrapper", "x",
         tweet_reply({{"tweet", {{"rest_id", "7"}, {"views", {{"count", "+5"}}},
                                 {"legacy", {{"favorite_count", 3}, {"reply_count", 1}, {"retweet_count", 2},
                                             {"quote_count", 0}, {"bookmark_count", 9}}}}}}),
         {{"contentId", "7"}, {"likes", 3}, {"comments", 1}, {"shares", 2}, {"quotes", 0}, {"views", 5}}},
        {"x views as a number or abbreviated", "x", tweet_reply({{"rest_id", "7"}, {"views", {{"count", "1.2K"}}}}),
         {{"contentId", "7"}, {"likes", nullptr}, {"comments", nullptr}, {"shares", nullptr}, {"views", nullptr}}},
        {"x tweet missing", "x", {{"data", json::object()}},
         {{"contentId", "7"}, {"likes", nullptr}, {"comments", nullptr}, {"shares", nullptr}, {"views", nullptr},
          {"error", "tweet 7 not found in response"}}},
        {"xhs shares from collects", "xhs",
         util::Json::parse(R"({"data": {"items": [{"note_card": {"interact_info":
             {"liked_count": "12", "collected_count": 7, "view_count": 40}}}]}})"),
         {{"contentId", "7"}, {"likes", nullptr}, {"comments", nullptr}, {"shares", 7}, {"views", 40}, {"collectedCount", 7}}},
        {"xhs refused", "xhs", {{"success", false}},
         {{"contentId", "7"}, {"likes", nullptr}, {"comments", nullptr}, {"shares", nullptr}, {"views", nullptr},
          {"error", "XHS request failed"}}},
        {"ig message without code is data", "ig", {{"message", "x"}, {"likeCount", 4}, {"playCount", 10}},
         {{"contentId", "7"}, {"likes", 4}, {"comments", nullptr}, {"shares", nullptr}, {"views", 10}}},
        {"dy error reply", "dy", {{"type", "response.error"}},
         {{"contentId", "7"}, {"likes", nullptr}, {"comments", nullptr}, {"shares", nullptr}, {"views", nullptr},
          {"error", "Unknown error"}}},
        {"tt stats", "tt", {{"stats", {{"diggCount", 1}, {"playCount", 2}, {"collectCount", -1}}}},
         {{"contentId", "7"}, {"likes", 1}, {"comments", nullptr}, {"shares", nullptr}, {"views", 2}, {"collectedCount", -1}}},
        {"fb reactions", "fb", {{"reactionCount", 8}, {"commentCount", 2}},
         {{"contentId", "7"}, {"likes", 8}, {"comments", 2}, {"shares", nullptr}, {"views", nullptr}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stats::to_json(stats::read_stats_reply(c.platform, "7", c.reply)), c.expected) << c.name;
}

class FetchContentStatsTest : public ToolTest {};

TEST_F(FetchContentStatsTest, ReportsEachTargetAndItsContents) {
    start_bridge();
    auto& ext = connect("inst-x", {{"request.query_tweet_detail",
                                    reply(tweet_reply({{"rest_id", "1"}, {"legacy", {{"favorite_count", 3}}}}))}});
    manage("x_accounts", "twitter_id", "x-1");
    manage("wechat_channels_accounts", "sph_user_id", "s-1");
    index::set("twitter", "x-1", "inst-x", "duduZivir");
    index::set("wechat_channels", "s-1", "inst-x", "duduZivir");

    auto result = call("FetchContentStats",
                       {{"targets", json::array({{{"platform", "x"}, {"account_id", "x-1"}, {"content_ids", {"1", "2"}}, {"note", 1}},
                                                 {{"platform", "sph"}, {"account_id", "s-1"}, {"content_ids", {"o1"}}},
                                                 {{"platform", "dy"}, {"account_id", "d-off"}, {"content_ids", {"a", "b"}}}})}});
    ASSERT_FALSE(result.is_error) << result.content;
    auto doc = json::parse(result.content);
    EXPECT_EQ(doc["summary"], (json{{"failed", 2}, {"partial", 1}, {"success", 0}, {"total", 3}, {"totalContentsQueried", 5}}));
    EXPECT_EQ(doc["requestedTargets"][0]["note"], 1);
    EXPECT_EQ(doc["resolvedTargets"].size(), 2u);
    const auto& x = doc["results"][0];
    EXPECT_EQ(x["status"], "partial");
    EXPECT_EQ(x["stats"][0]["likes"], 3);
    // The second id comes within X's minimum interval: the bridge refuses it, and only it fails.
    EXPECT_THAT(x["stats"][1]["error"].get<std::string>(), testing::HasSubstr("rate limited"));
    EXPECT_EQ(x["stats"][1]["contentId"], "2");
    EXPECT_THAT(doc["results"][1]["stats"][0]["error"].get<std::string>(), StartsWith("WeChat Channels has no stats"));
    EXPECT_TRUE(doc["results"][2]["stats"].is_null());
    EXPECT_EQ(ext.requests("request.query_tweet_detail").size(), 1u);

    struct Refusal {
        json input;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {json::object(), "Failed to parse arguments: missing field `targets`"},
        {{{"targets", json::array()}}, "targets must not be empty"},
        {{{"targets", json::array({{{"platform", "twitter"}, {"content_ids", {"1"}}}})}}, "targets[0] is missing account_id"},
        {{{"targets", json::array({{{"platform", "X"}, {"account_id", "a"}, {"content_ids", {"1"}}}})}},
         "targets[0].platform is not supported: X"},
        {{{"targets", json::array({{{"platform", "x"}, {"account_id", "a"}, {"content_ids", json::array()}}})}},
         "targets[0].content_ids must not be empty"},
        {{{"targets", json::array({{{"platform", "xhs"}, {"account_id", "a"}, {"content_ids", {"1"}}, {"xsec_token", nullptr}}})}},
         "targets[0] platform=xhs requires xsec_token"},
        {{{"targets", json::array({{{"platform", "x"}, {"account_id", "a"}}})}}, "Failed to parse arguments: missing field `content_ids`"},
    };
    for (const auto& r : refusals) {
        auto refused = call("FetchContentStats", r.input);
        EXPECT_TRUE(refused.is_error);
        EXPECT_EQ(refused.content, r.error) << r.input.dump();
    }
}

}  // namespace
}  // namespace rudevezivi::agent_tools::testing_support
