// Keyword search: the request each platform gets, the cursors, and the one item shape of all hits.
#include "fixture.hpp"

#include "agent_tools/search_items.hpp"

#include <gmock/gmock.h>

namespace rudevezivi::agent_tools::testing_support {
namespace {

namespace index = services::vorizevovid::account_instance_index;
namespace sc = search_content_tool;
using testing::StartsWith;

TEST(SearchItems, FallbacksSkipsAndLinks) {
    // X users: only TimelineUser entries with a text rest_id; the first source of the right type wins.
    auto user_entry = [](json result, const char* type = "TimelineUser") {
        return json{{"content", {{"itemContent", {{"__typename", type}, {"user_results", {{"result", result}}}}}}}};
    };
    auto x = sc::parse_x_user_items({
        user_entry({{"rest_id", "1"},
                    {"is_blue_verified", false},
                    {"legacy", {{"verified", true}, {"followers_count", 12.5}, {"screen_name", ""}}},
                    {"relationship_counts", {{"followers", 7}}}}),
        user_entry({{"rest_id", "2"}}),
        user_entry({{"rest_id", 3}}),
        user_entry({{"rest_id", "4"}}, "timelineuser"),
    });
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[0]["author"]["verified"], false);
    EXPECT_EQ(x[0]["author"]["followers_count"], 7);
    EXPECT_EQ(x[0]["raw"]["profile_url"], "https://x.com/");
    EXPECT_TRUE(x[1]["text"].is_null());
    EXPECT_TRUE(x[1]["raw"]["profile_url"].is_null());
    EXPECT_EQ(x[1]["author"]["user_id"], "2");

    // Xiaohongshu users: counts read leniently, raw values kept as received.
    struct Fans {
        json fans;
        json count;
    };
    for (const auto& f : std::vector<Fans>{{"1.2\xE4\xB8\x87", nullptr}, {"+15", 15}, {"-3", -3}, {" 15", nullptr},
                                           {15.0, nullptr}, {15, 15}}) {
        auto items = sc::parse_xhs_user_items({{{"id", "u"}, {"fans", f.fans}}});
        EXPECT_EQ(items[0]["author"]["followers_count"], f.count) << f.fans.dump();
        EXPECT_EQ(items[0]["raw"]["fans"], f.fans);
        EXPECT_TRUE(items[0]["raw"]["profile_url"].is_null());
    }
    auto xhs = sc::parse_xhs_items({{{"id", "n1"}, {"note_card", {{"desc", "only desc"}, {"user", {{"user_id", "u1"}, {"nickname", "Ann"}}}}}},
                                    {{"id", "n2"}}});
    EXPECT_EQ(xhs.first[0]["text"], "only desc");
    EXPECT_TRUE(xhs.first[1]["raw"]["note_card"].is_null());
    EXPECT_EQ(xhs.second, (std::vector<std::string>{"u1|Ann", "|"}));

    // Instagram: media wins over user; users searches keep users only.
    const std::vector<json> ig = {{{"media", {{"id", "m1"}, {"code", "C1"}, {"user", json::object()},
                                              {"owner", {{"id", "o"}, {"username", "own"}}}}},
                                   {"user", {{"username", "x"}}}},
                                  {{"media", nullptr}, {"user", {{"id", "u9"}, {"username", "amy"}}}}};
    auto posts = sc::parse_ig_items(ig, false);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["raw"]["permalink"], "https://www.instagram.com/p/C1/");
    EXPECT_EQ(posts[0]["author"]["user_id"], "") << "the empty user object is the owner";
    EXPECT_EQ(posts[0]["created_at"], "");
    auto people = sc::parse_ig_items(ig, true);
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0]["raw"]["profile_url"], "https://www.instagram.com/amy/");

    services::vorizevovid::DySearchUser dy;
    dy.uid = "1";
    EXPECT_TRUE(sc::parse_dy_user_items({dy})[0]["raw"]["profile_url"].is_null());
    services::vorizevovid::FbSearchUser fb;
    fb.userId = "9";
    EXPECT_EQ(sc::parse_fb_user_items({fb})[0]["raw"]["profile_url"], "https://www.facebook.com/9");
    EXPECT_EQ(sc::authors_truth(people, "/author/screen_name"), "u9|amy|amy");
    EXPECT_EQ(sc::authors_truth({}, "/raw/sec_uid"), "");
}

class SearchContentTest : public ToolTest {
protected:
    void SetUp() override { start_bridge(); }
    // A fresh instance and account per call: every search action is paced per account.
    std::pair<test_support::ScriptedExtension*, std::string> account(const char* platform, const char* table,
                                                                     const char* column, const char* type,
                                                                     util::Json reply_payload) {
        const auto id = fmt::format("acct-{}", ++n_);
        auto& ext = connect("inst-" + id, {{type, reply(std::move(reply_payload))}});
        manage(table, column, id);
        index::set(platform, id, "inst-" + id, "duduZivir");
        return {&ext, id};
    }
    int n_ = 0;
};

TEST_F(SearchContentTest, EachPlatformsRequestAndPage) {
    struct Case {
        const char* name;
        const char* platform_code;
        const char* index_platform;
        const char* table;
        const char* column;
        const char* type;
        util::Json reply;
        json extra;  // input besides platform, query and account_id
        util::Json sent;  // the request payload
        json next_cursor;
        std::size_t count;
    };
    const std::vector<Case> cases = {
        {"xhs content, no more pages", "xhs", "xhs", "xhs_accounts", "xhs_user_id", "command.query_xhs_search",
         {{"data", {{"items", util::Json::array({{{"id", "n1"}}})}, {"cursor", "c2"}, {"has_more", false}}}},
         {{"cursor", " c1 "}},
         {{"keyword", "spring tea"}, {"page_size", 20}, {"cursor", " c1 "}}, nullptr, 1},
        {"xhs users never page", "xhs", "xhs", "xhs_accounts", "xhs_user_id", "command.xhs_search_usersearch",
         {{"data", {{"users", util::Json::array({{{"id", "u1"}, {"xsec_token", "T"}}})}, {"has_more", true}}}},
         {{"search_type", "users"}, {"cursor", "ignored"}, {"max_results", 5}},
         {{"keyword", "spring tea"}, {"page", 1}, {"page_size", 5}}, nullptr, 1},
        {"douyin offset", "dy", "douyin", "douyin_accounts", "douyin_user_id", "command.query_dy_user_search",
         {{"users", util::Json::array({{{"uid", "1"}, {"secUid", "S"}, {"nickname", "N"}}})}, {"cursor", 20}, {"hasMore", true}},
         {{"search_type", "users"}, {"cursor", "abc"}},
         {{"keyword", "spring tea"}, {"cursor", 0}, {"count", 20}}, "20", 1},
        {"tiktok offset and search id", "tt", "tiktok", "tiktok_accounts", "tiktok_user_id", "command.query_tt_user_search",
         {{"users", util::Json::array()}, {"cursor", 40}, {"hasMore", true}, {"searchId", " sid2 "}},
         {{"search_type", "users"}, {"cursor", "20:sid1"}},
         {{"keyword", "spring tea"}, {"cursor", "20"}, {"count", "20"}, {"search_id", "sid1"}}, "40:sid2", 0},
        {"facebook bsid only", "fb", "facebook", "facebook_accounts", "facebook_user_id", "command.query_fb_user_search",
         {{"users", util::Json::array({{{"userId", "9"}}})}, {"hasMore", true}},
         {{"search_type", "users"}, {"cursor", "|B"}},
         {{"keyword", "spring tea"}, {"bsid", "B"}}, "", 1},
        {"x users keep the product asked for", "x", "twitter", "x_accounts", "twitter_id", "request.query_search_timeline",
         {{"data", {{"search_by_raw_query", {{"search_timeline", {{"timeline", {{"instructions", util::Json::array()}}}}}}}}}},
         {{"search_type", "users"}, {"product", "Latest"}, {"max_results", 0}},
         {{"query", "spring tea"}, {"count", "0"}, {"product", "Latest"}}, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [ext, id] = account(c.index_platform, c.table, c.column, c.type, c.reply);
        json input{{"platform", c.platform_code}, {"query", "  spring   tea "}, {"account_id", id}};
        input.update(c.extra);
        auto result = call("SearchContent", input);
        ASSERT_FALSE(result.is_error) << result.content;
        auto doc = json::parse(result.content);
        EXPECT_EQ(doc["count"], c.count);
        EXPECT_EQ(doc["next_cursor"], c.next_cursor);
        EXPECT_EQ(doc["resolved_instance_id"], "inst-" + id);
        auto requests = ext->requests(c.type);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["payload"], c.sent);
    }
}

TEST_F(SearchContentTest, RefusalsAndFailures) {
    auto [ext, id] = account("douyin", "douyin_accounts", "douyin_user_id", "command.query_dy_user_search",
                             {{"users", "not a list"}, {"cursor", 0}, {"hasMore", false}});
    manage("wechat_channels_accounts", "sph_user_id", "s-1");
    index::set("wechat_channels", "s-1", "inst-" + id, "duduZivir");
    struct Case {
        json input;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"platform", "x"}, {"query", "   "}}, "query must not be empty"},
        {{{"platform", "X"}, {"query", "q"}}, "Unsupported platform: X (supported: x / xhs / ig / dy / tt / fb / sph)"},
        {{{"platform", "dy"}, {"query", "q"}},
         "Douyin only supports search_type=\"users\" (Douyin has no content search); pass search_type=\"users\" "
         "explicitly"},
        {{{"platform", "x"}, {"query", "q"}}, "Missing account_id"},
        {{{"platform", "x"}, {"query", "q"}, {"max_results", "20"}},
         "Invalid input: invalid type: string \"20\", expected an integer"},
        {{{"platform", "sph"}, {"query", "q"}, {"account_id", "s-1"}}, "WeChat Channels does not support content search"},
        {{{"platform", "dy"}, {"query", "q"}, {"search_type", "users"}, {"account_id", id}},
         "Search failed: Failed to parse the response: "},
    };
    for (const auto& c : cases) {
        auto result = call("SearchContent", c.input);
        EXPECT_TRUE(result.is_error);
        EXPECT_THAT(result.content, StartsWith(c.error)) << c.input.dump();
    }
}

}  // namespace
}  // namespace rudevezivi::agent_tools::testing_support
