// Following and unfollowing from managed accounts: each platform's action and how its reply is judged.
#include "fixture.hpp"

#include <gmock/gmock.h>

namespace rudevezivi::agent_tools::testing_support {
namespace {

namespace index = services::vorizevovid::account_instance_index;
using testing::HasSubstr;

class FollowToolsTest : public ToolTest {
protected:
    void SetUp() override { start_bridge(); }
};

TEST_F(FollowToolsTest, EachPlatformActsAndJudgesItsReply) {
    struct Case {
        const char* name;
        const char* tool;
        json input;  // account and target
        const char* table;
        const char* column;
        const char* index_platform;
        std::map<std::string, util::Json> answers;
        const char* sent;  // the action's message type
        std::string error;  // empty: success
    };
    const std::vector<Case> cases = {
        {"x by id", "FollowUser", {{"account_id", "x-1"}, {"target_user_id", "42"}, {"target_screen_name", "bob"}},
         "x_accounts", "twitter_id", "twitter", {{"request.exec_action", {{"anything", 1}}}}, "request.exec_action", ""},
        {"xhs follows", "FollowUser",
         {{"platform", "xhs"}, {"account_id", "h-1"}, {"target_user_id", "u9"}, {"target_screen_name", "ignored"}},
         "xhs_accounts", "xhs_user_id", "xhs",
         {{"command.xhs_follow_user", {{"success", true}, {"data", {{"fstatus", "mutual"}}}}}},
         "command.xhs_follow_user", ""},
        {"xhs unfollow without effect", "UnfollowUser", {{"platform", "xhs"}, {"account_id", "h-2"}, {"target_user_id", "u9"}},
         "xhs_accounts", "xhs_user_id", "xhs",
         {{"command.xhs_unfollow_user", {{"success", true}, {"code", 7}, {"data", {{"fstatus", "follows"}}}}}},
         "command.xhs_unfollow_user",
         "Unfollow failed: Xiaohongshu unfollow did not take effect: fstatus=follows (expected none or followed), "
         "success=true, code=7"},
        {"ig unfollow", "UnfollowUser", {{"platform", "ig"}, {"account_id", "i-1"}, {"target_user_id", " 123 "}},
         "ig_accounts", "ig_user_id", "instagram", {{"command.ig_unfollow_user", {{"following", false}}}},
         "command.ig_unfollow_user", ""},
        {"dy follow without effect", "FollowUser", {{"platform", "dy"}, {"account_id", "d-1"}, {"target_user_id", "5"}},
         "douyin_accounts", "douyin_user_id", "douyin",
         {{"command.dy_set_follow", {{"followType", 1}, {"followStatus", 0}}}}, "command.dy_set_follow",
         "Follow failed: Douyin follow did not take effect: follow_status=0"},
        {"tt follow through the looked-up ids", "FollowUser",
         {{"platform", "tt"}, {"account_id", "t-1"}, {"target_unique_id", "amy"}, {"target_user_id", "ignored"}},
         "tiktok_accounts", "tiktok_user_id", "tiktok",
         {{"command.query_tt_account_info", {{"userId", "777"}, {"secUid", "SEC"}, {"uniqueId", "amy"},
                                            {"nickname", "Amy"}, {"verified", false}, {"privateAccount", false}}},
          {"command.tt_set_follow", {{"followStatus", 1}, {"statusCode", 0}, {"statusMsg", ""}}}},
         "command.tt_set_follow", ""},
        {"tt reply without status", "FollowUser", {{"platform", "tt"}, {"account_id", "t-2"}, {"target_unique_id", "amy"}},
         "tiktok_accounts", "tiktok_user_id", "tiktok",
         {{"command.query_tt_account_info", {{"userId", "777"}, {"secUid", "SEC"}, {"uniqueId", "amy"},
                                            {"nickname", "Amy"}, {"verified", false}, {"privateAccount", false}}},
          {"command.tt_set_follow", {{"statusCode", 0}, {"statusMsg", ""}}}},
         "command.tt_set_follow", "Follow failed: TikTok follow did not take effect: follow_status=None"},
        {"fb unreadable reply", "FollowUser", {{"platform", "fb"}, {"account_id", "f-1"}, {"target_user_id", "9"}},
         "facebook_accounts", "facebook_user_id", "facebook", {{"command.fb_follow_user", {{"subscribed", "yes"}}}},
         "command.fb_follow_user", "Follow failed: Failed to parse the response: "},
        {"sph refused after the checks", "FollowUser", {{"platform", "sph"}, {"account_id", "s-1"}, {"target_user_id", "9"}},
         "wechat_channels_accounts", "sph_user_id", "wechat_channels", {}, "", "WeChat Channels does not support following users"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, test_support::Reaction> answers;
        for (const auto& [type, payload] : c.answers)
            answers[type] = reply(payload);
        const std::string instance = fmt::format("inst-{}", ++n);
        auto& ext = connect(instance, answers);
        const std::string account = c.input["account_id"];
        manage(c.table, c.column, account);
        index::set(c.index_platform, account, instance, "duduZivir");
        auto result = call(c.tool, c.input);
        if (c.error.empty()) {
            ASSERT_FALSE(result.is_error) << result.content;
            auto doc = json::parse(result.content);
            EXPECT_EQ(doc["acted_as_instance_id"], instance);
            EXPECT_EQ(doc[std::string(c.tool) == "FollowUser" ? "followed" : "unfollowed"], true);
            EXPECT_EQ(doc["platform"], c.input.value("platform", "x"));
        } else {
            EXPECT_TRUE(result.is_error);
            EXPECT_THAT(result.content, HasSubstr(c.error));
        }
        if (*c.sent)
            EXPECT_EQ(ext.requests(c.sent).size(), 1u);
        else
            EXPECT_TRUE(ext.requests().empty());
        if (std::string(c.name) == "x by id") {
            auto doc = json::parse(result.content);
            EXPECT_EQ(doc["target_screen_name"], "bob");
            EXPECT_EQ(ext.requests("request.exec_action")[0]["payload"], (util::Json{{"action", "follow"}, {"userId", "42"}}));
        }
        if (std::string(c.name) == "ig unfollow")
            EXPECT_EQ(json::parse(result.content)["target_user_id"], " 123 ");
        if (std::string(c.name).starts_with("xhs follows"))
            EXPECT_TRUE(json::parse(result.content)["target_screen_name"].is_null());
        if (std::string(c.name).starts_with("tt follow")) {
            auto doc = json::parse(result.content);
            EXPECT_EQ(doc["target_user_id"], "777");
            EXPECT_EQ(doc["target_unique_id"], "amy");
            auto sent = ext.requests("command.tt_set_follow")[0]["payload"];
            EXPECT_EQ(sent["sec_user_id"], "SEC");
        }
    }
}

TEST_F(FollowToolsTest, RefusesBeforeReachingTheExtension) {
    struct Case {
        const char* tool;
        json input;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"FollowUser", {{"platform", "X"}, {"account_id", "a"}}, "Unsupported platform: X (supported: x / xhs / ig / dy / tt / fb / sph)"},
        {"FollowUser", {{"account_id", "  "}, {"target_user_id", "1"}}, "Missing account_id"},
        {"FollowUser", {{"account_id", "a"}, {"target_user_id", " "}},
         "Missing target_user_id or target_screen_name; at least one is required"},
        {"UnfollowUser", {{"platform", "tt"}, {"account_id", "a"}, {"target_user_id", "1"}},
         "Unfollowing on TikTok requires target_unique_id (username, used to resolve sec_uid + user_id)"},
        {"FollowUser", {{"platform", "fb"}, {"account_id", "a"}}, "Following on Facebook requires target_user_id (numeric user_id)"},
        {"FollowUser", {{"account_id", 5}}, "Invalid input: invalid type: integer `5`, expected a string"},
        {"FollowUser", {{"account_id", "x-off"}, {"target_user_id", "1"}}, "Failed to resolve instance_id: "},
    };
    for (const auto& c : cases) {
        auto result = call(c.tool, c.input);
        EXPECT_TRUE(result.is_error);
        EXPECT_THAT(result.content, testing::StartsWith(c.error)) << c.input.dump();
    }
}

}  // namespace
}  // namespace rudevezivi::agent_tools::testing_support
