// The read tools: the managed accounts online, instance resolution and published content listing.
#include "fixture.hpp"

#include <gmock/gmock.h>

namespace rudevezivi::agent_tools::testing_support {
namespace {

namespace index = services::vorizevovid::account_instance_index;
using testing::HasSubstr;
using testing::StartsWith;

class ListManagedAccountsTest : public ToolTest {};

TEST_F(ListManagedAccountsTest, FilterSelectsPlatformsAndOnlyOnlineAccountsAreListed) {
    manage("x_accounts", "twitter_id", "x-online");
    manage("x_accounts", "twitter_id", "x-offline");
    manage("xhs_accounts", "xhs_user_id", "xhs-1");
    manage("ig_accounts", "ig_user_id", "ig-1");
    manage("wechat_channels_accounts", "sph_user_id", "sph-1");
    manage("facebook_accounts", "facebook_user_id", "fb-1");
    for (auto [platform, id] : {std::pair{"twitter", "x-online"}, {"xhs", "xhs-1"}, {"instagram", "ig-1"},
                                {"wechat_channels", "sph-1"}, {"facebook", "fb-1"}})
        index::set(platform, id, "inst-1", "duduZivir");

    struct Case {
        json input;
        std::string filter;
        std::vector<std::string> ids;  // listed account ids, in order
    };
    const std::vector<Case> cases = {
        {json::object(), "all", {"x-online", "xhs-1", "ig-1", "fb-1", "sph-1"}},
        {{{"platform", nullptr}}, "all", {"x-online", "xhs-1", "ig-1", "fb-1", "sph-1"}},
        {{{"platform", "  XHS "}}, "xhs", {"xhs-1"}},
        {{{"platform", "Instagram"}}, "instagram", {"ig-1"}},
        {{{"platform", "wechat-channels"}}, "wechat-channels", {"sph-1"}},
        {{{"platform", "x"}, {"limit", 3}}, "x", {"x-online"}},
        {{{"platform", "dy"}}, "dy", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        auto result = call("ListManagedAccounts", c.input);
        ASSERT_FALSE(result.is_error) << result.content;
        auto doc = json::parse(result.content);
        EXPECT_EQ(doc["platform_filter"], c.filter);
        EXPECT_EQ(doc["count"], c.ids.size());
        std::vector<std::string> ids;
        for (const auto& entry : doc["accounts"])
            ids.push_back(entry["account_id"]);
        EXPECT_EQ(ids, c.ids);
    }
    // An X account without a snapshot: its display fields are null, and the keys are sorted.
    auto x = call("ListManagedAccounts", {{"platform", "x"}});
    EXPECT_EQ(x.content, R"({
  "accounts": [
    {
      "account_id": "x-online",
      "avatar_url": null,
      "connection_status": "online",
      "display_name": null,
      "followers_count": null,
      "following_count": null,
      "is_managed": true,
      "latest_snapshot_at": null,
      "platform": "x",
      "screen_name": null
    }
  ],
  "count": 1,
  "platform_filter": "x"
})");
    auto fb = json::parse(call("ListManagedAccounts", {{"platform", "fb"}}).content);
    EXPECT_FALSE(fb["accounts"][0].contains("latest_trend_at"));
}

TEST_F(ListManagedAccountsTest, RefusalsNeverTouchAMissingDatabase) {
    const auto empty = home_.make_workspace("empty");
    context_.working_dir = empty;
    struct Case {
        json input;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"platform", ""}}, R"(Unknown platform "". Expected one of: x / xhs / ig / dy / tt / fb / sph or "all".)"},
        {{{"platform", "Weibo"}}, R"(Unknown platform "weibo". Expected one of: x / xhs / ig / dy / tt / fb / sph or "all".)"},
        {{{"platform", 5}}, "Invalid input: invalid type: integer `5`, expected a string"},
        {json("x"), "Invalid input: invalid type: string \"x\", expected struct ListManagedAccountsInput"},
        {json::object(), fmt::format("Rudevezivi database not found at {}. Has the workspace been initialized?",
                                     (empty / ".rudevezivi" / "rudevezivi.db").string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        auto result = call("ListManagedAccounts", c.input);
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(result.content, c.error);
    }
    EXPECT_FALSE(fs::exists(empty / ".rudevezivi")) << "the tool never creates the database";
}

class ResolveInstanceTest : public ToolTest {};

TEST_F(ResolveInstanceTest, ResolvesAnAccountOrListsTheInstances) {
    start_bridge();
    connect("inst-b");
    connect("inst-a");
    ASSERT_TRUE(services::local_bridge::bridge::current());
    index::set("xhs", "xhs-1", "inst-a", "duduZivir");

    auto resolved = call("ResolveInstance", {{"platform", "xhs"}, {"account_id", "xhs-1"}});
    ASSERT_FALSE(resolved.is_error) << resolved.content;
    auto target = json::parse(resolved.content);
    EXPECT_EQ(target["instance_id"], "inst-a");
    EXPECT_EQ(target["account_id"], "xhs-1");
    EXPECT_TRUE(target.contains("account_label"));

    // A blank identifier counts as absent: the connected instances are listed, in id order.
    for (const json& input : {json{{"platform", "xhs"}, {"account_id", "   "}}, json::array({"sph", nullptr, nullptr})}) {
        SCOPED_TRACE(input.dump());
        auto listed = call("ResolveInstance", input);
        ASSERT_FALSE(listed.is_error) << listed.content;
        auto doc = json::parse(listed.content);
        EXPECT_EQ(doc["count"], 2);
        ASSERT_EQ(doc["instances"].size(), 2u);
        EXPECT_EQ(doc["instances"][0]["instance_id"], "inst-a");
        EXPECT_EQ(doc["instances"][1]["instance_id"], "inst-b");
        EXPECT_EQ(doc["instances"][0]["x_screen_name"], "");
    }

    struct Refusal {
        json input;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {{{"platform", "X"}, {"account_id", "1"}}, "Unsupported platform: X"},
        {{{"platform", " x"}}, "Unsupported platform:  x"},
        {{{"account_id", "1"}}, "Invalid input: missing field `platform`"},
        {json::array({"x", nullptr}), "Invalid input: invalid length 2, expected struct ResolveInstanceInput with 3 elements"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.input.dump());
        auto result = call("ResolveInstance", r.input);
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(result.content, r.error);
    }
    // The resolver's own text comes back unchanged.
    auto offline = call("ResolveInstance", {{"platform", "dy"}, {"account_id", "dy-9"}});
    EXPECT_TRUE(offline.is_error);
    EXPECT_THAT(offline.content, StartsWith("The Douyin account is currently offline"));
}

class ListPublishedContentTest : public ToolTest {};

TEST_F(ListPublishedContentTest, ReportsEachTargetAndRefusesUnmanagedAccounts) {
    start_bridge();
    auto& ext = connect("inst-x", {{"request.query_user_tweets",
                                    reply(util::Json::parse(R"({"data": {"user": {"result": {"timeline": {"timeline":
        {"instructions": [{"type": "TimelineAddEntries", "entries": [
          {"entryId": "tweet-1", "content": {"itemContent": {"tweet_results": {"result": {"rest_id": "7",
            "legacy": {"full_text": "hi", "favorite_count": 2}}}}}},
          {"entryId": "cursor-bottom-1", "content": {"value": "NEXT"}}]}]}}}}}})"))}});
    manage("x_accounts", "twitter_id", "x-1");
    manage("douyin_accounts", "douyin_user_id", "dy-1");
    index::set("twitter", "x-1", "inst-x", "duduZivir");

    auto result = call("ListPublishedContent", {{"targets", json::array({{{"platform", "x"}, {"account_id", "x-1"}, {"limit", 0}, {"extra", 1}},
                                                                         {{"platform", "dy"}, {"account_id", "dy-1"}, {"instance_id", "gone"}}})}});
    ASSERT_FALSE(result.is_error) << result.content;
    auto report = json::parse(result.content);
    EXPECT_EQ(report["summary"], (json{{"failed", 1}, {"notImplemented", 0}, {"success", 1}, {"total", 2}, {"totalItems", 1}}));
    EXPECT_EQ(report["requestedTargets"][0]["extra"], 1);
    const auto& ok = report["results"][0];
    EXPECT_EQ(ok["status"], "success");
    EXPECT_EQ(ok["nextCursor"], "NEXT");
    EXPECT_EQ(ok["hasMore"], true);
    EXPECT_EQ(ok["items"][0]["contentId"], "7");
    EXPECT_FALSE(ok["items"][0].contains("xsecToken"));
    const auto& failed = report["results"][1];
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["instanceId"], "gone");
    EXPECT_EQ(failed["accountId"], "dy-1");
    EXPECT_EQ(failed["hasMore"], false);
    EXPECT_TRUE(failed["items"].is_null());
    EXPECT_EQ(ext.requests("request.query_user_tweets").size(), 1u);

    // One account outside management fails the whole call with the guard's text.
    index::set("twitter", "x-2", "inst-x", "duduZivir");
    auto refused = call("ListPublishedContent", {{"targets", json::array({{{"platform", "x"}, {"account_id", "x-1"}},
                                                                          {{"platform", "x"}, {"account_id", "x-2"}}})}});
    EXPECT_TRUE(refused.is_error);
    EXPECT_THAT(refused.content, HasSubstr("is not managed"));

    struct Refusal {
        json input;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {{{"targets", json::array()}}, "targets must not be empty"},
        {{{"targets", json::array({{{"platform", "x"}, {"account_id", "x-1"}}, {{"platform", "x"}, {"account_id", " "}}})}},
         "targets[1] is missing account_id"},
        {{{"targets", json::array({{{"platform", "twitter"}, {"account_id", "x-1"}}})}},
         "targets[0].platform is not supported: twitter"},
        {{{"targets", json::array({{{"platform", "x"}, {"account_id", "x-1"}, {"limit", -1}}})}},
         "Failed to parse arguments: invalid value: integer `-1`, expected an integer between 0 and 4294967295"},
        {json::object(), "Failed to parse arguments: missing field `targets`"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.input.dump());
        auto refusal = call("ListPublishedContent", r.input);
        EXPECT_TRUE(refusal.is_error);
        EXPECT_EQ(refusal.content, r.error);
    }
}

class FetchPostCommentsTest : public ToolTest {};

TEST_F(FetchPostCommentsTest, ReadsOnePageAsUniformEntries) {
    start_bridge();
    auto& ext = connect("inst-x", {{"request.query_tweet_replies", reply(util::Json::parse(R"({"data": {"data": {
        "threaded_conversation_with_injections_v2": {"instructions": [{"entries": [
          {"content": {"itemContent": {"tweet_results": {"result": {"tweet": {"rest_id": "r1",
            "legacy": {"full_text": "first"},
            "core": {"user_results": {"result": {"rest_id": "u1", "core": {"name": "Ann", "screen_name": "ann"}}}}}}}}}},
          {"content": {"entryType": "TimelineTimelineCursor", "cursorType": "Bottom", "value": "B"}}]}]}}}})"))}});
    manage("x_accounts", "twitter_id", "x-1");
    index::set("twitter", "x-1", "inst-x", "duduZivir");
    index::set("twitter", "x-2", "inst-x", "duduZivir");

    auto result = call("FetchPostComments", {{"platform", "x"}, {"post_id", " 99 "}, {"account_id", "x-1"}});
    ASSERT_FALSE(result.is_error) << result.content;
    auto doc = json::parse(result.content);
    EXPECT_EQ(doc["post_id"], "99");
    EXPECT_EQ(doc["count"], 1);
    EXPECT_EQ(doc["next_cursor"], "B");
    EXPECT_EQ(doc["resolved_instance_id"], "inst-x");
    const auto& entry = doc["comments"][0];
    EXPECT_EQ(entry.size(), 16u);
    EXPECT_EQ(entry["message_id"], "r1");
    EXPECT_EQ(entry["author"], "Ann@ann");
    EXPECT_TRUE(entry["ip_location"].is_null());
    EXPECT_EQ(ext.requests("request.query_tweet_replies")[0]["payload"]["tweetId"], "99");

    struct Refusal {
        json input;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {{{"platform", "x"}, {"post_id", "1"}}, "Missing account_id"},
        {{{"platform", "twitter"}, {"post_id", " "}, {"account_id", "x-1"}}, "post_id must not be empty"},
        {{{"platform", "twitter"}, {"post_id", "1"}, {"account_id", "x-1"}},
         "Unsupported platform: twitter (supported: x / xhs / ig / dy / tt / fb / sph)"},
        {{{"post_id", "1"}}, "Invalid input: missing field `platform`"},
        {{{"platform", "x"}, {"post_id", "1"}, {"account_id", "x-2"}},
         "The X (Twitter) account is not managed. Add it in Account Management first."},
        {{{"platform", "dy"}, {"post_id", "1"}, {"account_id", "d-1"}}, "Failed to resolve instance_id: "},
    };
    for (const auto& r : refusals) {
        auto refused = call("FetchPostComments", r.input);
        EXPECT_TRUE(refused.is_error);
        EXPECT_THAT(refused.content, StartsWith(r.error)) << r.input.dump();
    }
    EXPECT_EQ(ext.requests("request.query_tweet_replies").size(), 1u);
    EXPECT_NE(app_tool("FetchPostComments")->description().find("prompts/en/api-rate-limits.md"), std::string::npos);
}

class CommentOnPostTest : public ToolTest {};

TEST_F(CommentOnPostTest, CommentsFromAManagedAccountAndRefusesBadInput) {
    start_bridge();
    auto& ext = connect("inst-x", {{"request.exec_action", reply({{"id", "r-8"}})}});
    manage("x_accounts", "twitter_id", "x-1");
    index::set("twitter", "x-1", "inst-x", "duduZivir");
    index::set("twitter", "x-2", "inst-x", "duduZivir");

    auto result = call("CommentOnPost", {{"post_id", " 123 "}, {"account_id", "x-1"}, {"comment_id", "  "},
                                         {"text", "  nice post  "}, {"extra", true}});
    ASSERT_FALSE(result.is_error) << result.content;
    EXPECT_EQ(result.content, R"({
  "acted_as_instance_id": "inst-x",
  "comment_id": null,
  "commented": true,
  "platform": "x",
  "post_id": "123",
  "reply_id": "r-8"
})");
    auto sent = ext.requests("request.exec_action");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["payload"]["text"], "nice post");
    EXPECT_EQ(sent[0]["payload"]["tweetId"], "123");

    struct Refusal {
        json input;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {{{"account_id", "x-1"}, {"text", "t"}}, "Invalid input: missing field `post_id`"},
        {{{"platform", "twitter"}, {"post_id", "1"}, {"account_id", "x-1"}, {"text", "t"}},
         "Unsupported platform: twitter (supported: x / xhs / ig / dy / tt / fb / sph)"},
        {{{"post_id", " "}, {"account_id", "x-1"}, {"text", " "}}, "Comment text must not be empty"},
        {{{"post_id", " "}, {"account_id", "x-1"}, {"text", "t"}}, "Missing post_id (target post id)"},
        {{{"post_id", "1"}, {"text", "t"}}, "Missing account_id"},
        {{{"post_id", "1"}, {"account_id", "x-2"}, {"text", "t"}},
         "The X (Twitter) account is not managed. Add it in Account Management first."},
    };
    for (const auto& r : refusals) {
        auto refused = call("CommentOnPost", r.input);
        EXPECT_TRUE(refused.is_error);
        EXPECT_EQ(refused.content, r.error) << r.input.dump();
    }
    auto offline = call("CommentOnPost", {{"platform", "xhs"}, {"post_id", "1"}, {"account_id", "h-1"}, {"text", "t"}});
    EXPECT_THAT(offline.content, StartsWith("Failed to resolve instance_id: "));
    // A second comment at once is held back by the pacing of X replies and reported as a failure.
    auto paced = call("CommentOnPost", {{"post_id", "1"}, {"account_id", "x-1"}, {"text", "t"}});
    EXPECT_TRUE(paced.is_error);
    EXPECT_THAT(paced.content, StartsWith("Comment failed: "));
    EXPECT_EQ(ext.requests("request.exec_action").size(), 1u) << "refused calls send nothing";
}

}  // namespace
}  // namespace rudevezivi::agent_tools::testing_support
