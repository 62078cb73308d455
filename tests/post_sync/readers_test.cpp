#include "../publish/english.hpp"

#include "post_sync/post_sync.hpp"
#include "runtime/runtime.hpp"
#include "services/local_bridge/bridge.hpp"
#include "services/local_bridge/config.hpp"
#include "services/settings_store.hpp"
#include "support/temp_home.hpp"
#include "support/scripted_extension.hpp"
#include "util/time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rudevezivi::post_sync {
namespace {

namespace asio = boost::asio;
namespace bridge = services::local_bridge::bridge;
using task_database::PostSyncPlatform;
using test_support::InstanceScript;
using test_support::Reaction;
using test_support::ScriptedExtension;
using testing::HasSubstr;
using util::Json;

template <class T>
T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime::Runtime::global().executor(), std::move(task), asio::use_future).get();
}

Reaction reply(Json payload) {
    Reaction r;
    r.payload = std::move(payload);
    return r;
}

ToolPlazaInstance instance_of(PostSyncPlatform platform, std::int64_t range_days = -1) {
    ToolPlazaInstance instance;
    instance.id = "inst-1";
    instance.platform = platform;
    instance.account_source = std::string(task_database::key(task_database::default_account_source(platform)));
    instance.sync_range_days = range_days;
    return instance;
}

std::vector<std::string> ids(const PostFetchResult& result) {
    std::vector<std::string> out;
    for (const auto& post : result.posts)
        out.push_back(post.platform_post_id);
    return out;
}

// A running bridge on free ports with one scripted extension instance.
class ReaderTest : public test_support::EnglishTest {
protected:
    void SetUp() override {
        services::local_bridge::config::Config cfg;
        cfg.ws.listen = {{"127.0.0.1", 0, true}};
        cfg.rest.listen = {{"127.0.0.1", 0, true}};
        auto started = run(bridge::start_with_cfg(nullptr, cfg, home_.path() / "tasks"));
        ASSERT_TRUE(started) << started.error().text();
    }
    void TearDown() override {
        extensions_.clear();
        run(bridge::stop());
    }
    // Calls of one action to one instance are paced by the bridge, so repeated reads use instances
    // of their own.
    ScriptedExtension& connect(std::map<std::string, Reaction> answers, std::string id = "ext-1") {
        InstanceScript script;
        script.instance_id = std::move(id);
        script.answers = std::move(answers);
        script.rest_port = bridge::current()->rest_port();
        auto started = ScriptedExtension::start(runtime::Runtime::global().executor(), bridge::current()->ws_port(),
                                                std::move(script));
        EXPECT_TRUE(started) << (started ? "" : started.error());
        extensions_.push_back(std::move(*started));
        return *extensions_.back();
    }
    std::map<std::string, Reaction> golden(const char* folder) {
        auto answers = test_support::golden_answers(test_support::golden_folder(folder));
        EXPECT_TRUE(answers) << (answers ? "" : answers.error());
        return answers ? *answers : std::map<std::string, Reaction>{};
    }
    util::Result<PostFetchResult> read(PostSyncPlatform platform, std::string account, std::optional<std::string> cursor,
                                       std::int64_t max, std::optional<std::string> ext = "ext-1",
                                       std::int64_t range_days = -1) {
        const auto instance = instance_of(platform, range_days);
        return run(fetch_posts(VorizEvovidFetch{&client_}, instance, std::move(account), std::move(ext), std::nullopt,
                               std::nullopt, std::move(cursor), max));
    }

    VorizEvovidClient client_{3000};
    std::vector<std::unique_ptr<ScriptedExtension>> extensions_;
};

TEST_F(ReaderTest, EachPlatformsListBecomesRowsWithItsCursor) {
    struct Case {
        PostSyncPlatform platform;
        const char* folder;
        const char* message_type;
        const char* account;
        std::optional<std::string> cursor;
        std::int64_t max;
        std::vector<std::string> ids;
        std::optional<std::string> next;
        std::optional<std::string> stop;
        Json payload;  // what the reader sent
        std::string ext = "ext-1";
    };
    const Case cases[] = {
        {PostSyncPlatform::Twitter, "x", "request.query_user_tweets", "u1", "C1", 20, {"101", "102"}, "CUR-NEXT",
         std::nullopt, Json{{"userId", "u1"}, {"cursor", "C1"}}},
        {PostSyncPlatform::Twitter, "x", "request.query_user_tweets", "u1", "", 1, {"101"}, "CUR-NEXT",
         "Reached the per-run limit 1", Json{{"userId", "u1"}}, "ext-2"},
        {PostSyncPlatform::Xhs, "xhs", "command.xhs_get_published_notes", "x1", std::nullopt, 10, {"n1", "n2"}, "2",
         std::nullopt, Json::object()},
        {PostSyncPlatform::Ig, "ig", "command.ig_get_user_media", "", "A1", 12, {"42", "3100"}, "AFTER-2",
         std::nullopt, Json{{"userId", ""}, {"count", "12"}, {"after", "A1"}}},
        {PostSyncPlatform::Douyin, "dy", "command.dy_get_own_works", "d1", std::nullopt, 20, {"a1"}, std::nullopt,
         std::nullopt, Json{{"cursor", "0"}, {"count", 12}}},
        {PostSyncPlatform::Tiktok, "tt", "command.tt_get_own_videos", "secuid", "c1", 10, {"v1"}, "c2", std::nullopt,
         Json{{"cursor", "c1"}, {"count", 10}}},
        {PostSyncPlatform::Facebook, "fb", "command.query_fb_user_videos", "  ", std::nullopt, 10, {"p1"}, "next",
         std::nullopt, Json{{"count", "10"}}},
    };
    auto everything = [&] {
        auto all = golden("x");
        for (const char* folder : {"xhs", "ig", "dy", "tt", "fb"})
            all.merge(golden(folder));
        return all;
    };
    std::map<std::string, ScriptedExtension*> by_id = {{"ext-1", &connect(everything(), "ext-1")},
                                                       {"ext-2", &connect(everything(), "ext-2")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message_type + std::string(" max=") + std::to_string(c.max));
        auto& ext = *by_id[c.ext];
        const auto before = ext.requests(c.message_type).size();
        auto result = read(c.platform, c.account, c.cursor, c.max, c.ext);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(ids(*result), c.ids);
        EXPECT_EQ(result->next_cursor, c.next);
        EXPECT_EQ(result->stop_reason, c.stop);
        EXPECT_FALSE(result->last_error);
        EXPECT_EQ(result->pages, 1u);
        auto sent = ext.requests(c.message_type);
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back()["payload"], c.payload);
        for (const auto& post : result->posts) {
            EXPECT_EQ(post.instance_id, "inst-1");
            EXPECT_EQ(post.platform, c.platform);
            EXPECT_EQ(post.id.size(), 36u);
            EXPECT_FALSE(post.raw_data.empty());
            EXPECT_EQ(post.fetched_at, post.updated_at);
        }
    }
}

TEST_F(ReaderTest, FieldMappingsOfEachPlatform) {
    connect([&] {
        auto all = golden("x");
        for (const char* folder : {"xhs", "ig", "dy", "tt", "fb"})
            all.merge(golden(folder));
        return all;
    }());
    auto x = read(PostSyncPlatform::Twitter, "u1", std::nullopt, 20);
    ASSERT_TRUE(x && x->posts.size() == 2);
    const auto& t = x->posts[0];
    EXPECT_EQ(t.content, "first tweet");
    EXPECT_EQ(t.posted_at, "2018-10-10T18:19:24+00:00");
    EXPECT_EQ((std::array{t.like_count, t.comment_count, t.share_count, t.collect_count, t.view_count}),
              (std::array<std::int64_t, 5>{7, 2, 1, 4, 1234}));
    EXPECT_EQ(t.media_urls, R"(["https://pbs.example/1.jpg","https://pbs.example/2.jpg"])");
    // Without `legacy`: no text or time, counts 0, the view count not a text gives 0, media "[]".
    EXPECT_EQ(x->posts[1].content, std::nullopt);
    EXPECT_EQ(x->posts[1].posted_at, std::nullopt);
    EXPECT_EQ(x->posts[1].view_count, 0);
    EXPECT_EQ(x->posts[1].media_urls, "[]");

    auto xhs = read(PostSyncPlatform::Xhs, "x1", std::nullopt, 10);
    ASSERT_TRUE(xhs && xhs->posts.size() == 2);
    EXPECT_EQ(xhs->posts[0].posted_at, "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(xhs->posts[0].media_urls, R"(["https://xhs.example/1.jpg"])");
    EXPECT_EQ((std::array{xhs->posts[0].view_count, xhs->posts[0].collect_count}), (std::array<std::int64_t, 2>{100, 5}));
    EXPECT_EQ(xhs->posts[1].posted_at, "2024-01-02T00:30:00+00:00");
    EXPECT_EQ(xhs->posts[1].media_urls, std::nullopt);
    EXPECT_EQ(xhs->posts[1].like_count, 0) << "a count given as text is not a count";

    auto ig = read(PostSyncPlatform::Ig, "", std::nullopt, 12);
    ASSERT_TRUE(ig && ig->posts.size() == 2);
    EXPECT_EQ(ig->posts[0].content, "");
    EXPECT_EQ(ig->posts[0].media_urls, R"(["https://ig.example/1.jpg"])");
    EXPECT_EQ(ig->posts[1].like_count, 0) << "a float is not a count";
    EXPECT_EQ(ig->posts[1].media_urls, std::nullopt);

    auto dy = read(PostSyncPlatform::Douyin, "d1", std::nullopt, 10);
    ASSERT_TRUE(dy && dy->posts.size() == 1);
    EXPECT_EQ(dy->posts[0].content, "t");
    EXPECT_EQ(dy->posts[0].media_urls, R"(["https://dy.example/c.jpg"])");
    EXPECT_EQ((std::array{dy->posts[0].comment_count, dy->posts[0].like_count, dy->posts[0].collect_count,
                          dy->posts[0].view_count, dy->posts[0].share_count}),
              (std::array<std::int64_t, 5>{1, 2, 3, 4, 5}));
    EXPECT_THAT(dy->posts[0].raw_data, HasSubstr(R"("awemeId":"a1")"));

    auto fb = read(PostSyncPlatform::Facebook, "uid", std::nullopt, 10);
    ASSERT_TRUE(fb && fb->posts.size() == 1);
    EXPECT_EQ((std::array{fb->posts[0].like_count, fb->posts[0].comment_count, fb->posts[0].view_count}),
              (std::array<std::int64_t, 3>{3, 1, 0}));
    EXPECT_EQ(fb->posts[0].posted_at, "2023-11-14T22:13:20+00:00");
}

TEST_F(ReaderTest, FailuresKeepTheCursorAndMissingInstancesSendNothing) {
    Reaction refused;
    refused.kind = Reaction::Kind::Error;
    refused.code = "RATE_LIMITED";
    refused.message = "slow down";
    auto& ext = connect({{"command.xhs_get_published_notes", refused},
                         {"command.dy_get_own_works", reply(Json{{"works", 5}})},
                         {"command.tt_get_own_videos", reply(Json("text"))}});
    auto xhs = read(PostSyncPlatform::Xhs, "x1", "3", 10);
    ASSERT_TRUE(xhs);
    EXPECT_THAT(xhs->last_error.value_or(""), HasSubstr("Request failed: "));
    EXPECT_THAT(xhs->last_error.value_or(""), HasSubstr("slow down"));
    EXPECT_EQ(xhs->next_cursor, "3");
    EXPECT_TRUE(xhs->posts.empty());

    for (auto platform : {PostSyncPlatform::Douyin, PostSyncPlatform::Tiktok}) {
        auto typed = read(platform, "d1", "c9", 10);
        ASSERT_TRUE(typed);
        EXPECT_THAT(typed->last_error.value_or(""), HasSubstr("Request failed: Failed to parse the response: "));
        EXPECT_EQ(typed->next_cursor, "c9");
    }

    const auto before = ext.requests().size();
    for (auto platform : {PostSyncPlatform::Douyin, PostSyncPlatform::Tiktok, PostSyncPlatform::Facebook,
                          PostSyncPlatform::WechatChannels})
        for (std::optional<std::string> missing : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
            auto result = read(platform, "a", std::nullopt, 10, missing);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "Missing VorizEvovid instance_id; unable to locate the browser instance");
        }
    EXPECT_EQ(ext.requests().size(), before);
}

TEST_F(ReaderTest, DouyinStopsAtTheTimeWindowAndOnlyCountsRowsWithIds) {
    const auto now = util::now_seconds();
    const Json base = golden("dy")["command.dy_get_own_works"].payload["works"][0];
    auto work = [&](const char* id, std::int64_t created) {
        Json w = base;
        w["awemeId"] = id;
        w["createTime"] = created;
        return w;
    };
    const Json works = Json::array({work("a", now - 3600), work("", now - 7200), work("b", now - 2 * 86400),
                                    work("c", now - 9 * 86400), work("d", now - 10 * 86400)});
    const Json page = {{"works", works}, {"nextCursor", "n2"}, {"hasMore", true}};
    struct Case {
        std::int64_t range_days, max;
        std::vector<std::string> ids;
        std::optional<std::string> stop, next;
    };
    const Case cases[] = {
        {7, 10, {"a", "b"}, "Reached the time range boundary (last 7 days)", std::nullopt},
        {-1, 10, {"a", "b", "c", "d"}, std::nullopt, "n2"},
        {0, 2, {"a", "b"}, "Reached the per-run limit 2", "n2"},
        {-1, 0, {}, "Reached the per-run limit 0", "n2"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range_days);
        const auto id = "dy-" + std::to_string(n++);
        connect({{"command.dy_get_own_works", reply(page)}}, id);
        auto result = read(PostSyncPlatform::Douyin, "d1", std::nullopt, c.max, id, c.range_days);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(ids(*result), c.ids) << result->last_error.value_or("");
        EXPECT_EQ(result->stop_reason, c.stop);
        EXPECT_EQ(result->next_cursor, c.next);
    }
}

TEST_F(ReaderTest, WechatChannelsReadsBothListsAndKeepsAFailedListsPage) {
    auto item = [](const char* object, const char* exported, std::int64_t created) {
        return Json{{"objectId", object}, {"exportId", exported}, {"createdAt", created}, {"title", ""},
                    {"description", " B "}, {"commentCount", 4}};
    };
    auto& ext = connect({});
    ext.set_answer_when("command.query_sph_user_videos", {{"type", "video"}},
                        reply(Json{{"items", Json::array({item("v1", "", 100), item("  ", "e1", 0)})}, {"hasMore", true}}));
    Reaction down;
    down.kind = Reaction::Kind::Error;
    down.code = "E";
    down.message = "image list down";
    ext.set_answer_when("command.query_sph_user_videos", {{"type", "image"}}, down);

    auto first = read(PostSyncPlatform::WechatChannels, "s", "video:2,image:5", 1);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->pages, 2u);
    EXPECT_EQ(ids(*first), (std::vector<std::string>{"v1", "e1"})) << "the whole page is kept past the limit";
    EXPECT_EQ(first->posts[0].content, " B ");
    EXPECT_EQ(first->posts[1].posted_at, std::nullopt);
    EXPECT_EQ(first->next_cursor, "video:3,image:5");
    EXPECT_THAT(first->last_error.value_or(""), HasSubstr("Image list request failed: "));
    EXPECT_FALSE(first->stop_reason);
    auto sent = ext.requests("command.query_sph_user_videos");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["payload"], (Json{{"type", "video"}, {"page", 2}}));

    auto done = read(PostSyncPlatform::WechatChannels, "s", "video:0,image:0", 10);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->pages, 0u);
    EXPECT_EQ(done->stop_reason, "No more posts");
    EXPECT_FALSE(done->next_cursor);
}

TEST(SphCursorTest, ParsesPagesAndFallsBackToTheStart) {
    using wechat_channels::SphCursor;
    const std::pair<std::optional<std::string>, std::pair<std::int64_t, std::int64_t>> cases[] = {
        {std::nullopt, {1, 1}},          {"  ", {1, 1}},          {"video:3,image:1", {3, 1}},
        {" image : 2 ", {1, 2}},         {"video:-3", {0, 1}},    {"video:abc,foo:1", {1, 1}},
        {"video:+4,video:5", {5, 1}},    {"video:+", {1, 1}},     {"video:99999999999999999999", {1, 1}},
        {"video:0,image:4", {0, 4}},
    };
    for (const auto& [text, pages] : cases) {
        auto cursor = SphCursor::parse(text);
        EXPECT_EQ((std::pair{cursor.video_page, cursor.image_page}), pages) << text.value_or("(none)");
    }
    EXPECT_EQ((SphCursor{3, 0}).to_text(), "video:3,image:0");
}

class OauthReaderTest : public test_support::EnglishTest {};

TEST_F(OauthReaderTest, PagesLimitsAndFailures) {
    XOAuthTweet a{"t1", "one", "2025-01-31T08:00:00.000Z", {}, "{}", 1, 2, 3, 4};
    XOAuthTweet b{"t2", "two", std::nullopt, {"https://m/1"}, "{}", 0, 0, 0, 0};
    std::vector<std::tuple<std::int64_t, std::optional<std::string>, std::optional<std::string>>> asked;
    std::expected<XTweetsPage, XApiError> answer = XTweetsPage{{a, b, b}, "NEXT"};
    twitter_oauth::TweetsFetcher fetch = [&](const std::string&, std::int64_t size,
                                             const std::optional<std::string>& start_time,
                                             const std::optional<std::string>& token) {
        asked.emplace_back(size, start_time, token);
        return answer;
    };
    auto instance = instance_of(PostSyncPlatform::Twitter);
    auto limited = twitter_oauth::fetch_posts(fetch, "9", instance, std::nullopt, 2);
    EXPECT_EQ(std::get<0>(asked.back()), 5) << "the page size is at least 5";
    EXPECT_EQ(ids(limited), (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(limited.stop_reason, "Reached the per-run limit 2");
    EXPECT_EQ(limited.next_cursor, "NEXT");
    EXPECT_EQ(limited.posts[0].posted_at, "2025-01-31T08:00:00+00:00");
    EXPECT_EQ(limited.posts[0].comment_count, 2);
    EXPECT_EQ(limited.posts[0].media_urls, std::nullopt);
    EXPECT_EQ(limited.posts[1].media_urls, R"(["https://m/1"])");

    instance.sync_range_days = 7;
    (void)twitter_oauth::fetch_posts(fetch, "9", instance, "P", 250);
    EXPECT_EQ(std::get<0>(asked.back()), 100);
    EXPECT_EQ(std::get<2>(asked.back()), "P");
    ASSERT_TRUE(std::get<1>(asked.back()));
    auto start = util::parse_rfc3339(*std::get<1>(asked.back()));
    ASSERT_TRUE(start);
    EXPECT_NEAR(static_cast<double>(util::now_seconds() - std::chrono::duration_cast<std::chrono::seconds>(
                                                              start->time_since_epoch()).count()),
                7 * 86400.0, 5.0);
    EXPECT_TRUE(std::get<1>(asked.back())->ends_with("Z"));

    answer = XTweetsPage{{}, "DROPPED"};
    auto empty = twitter_oauth::fetch_posts(fetch, "9", instance, "P", 20);
    EXPECT_EQ(empty.stop_reason, "No more tweets");
    EXPECT_FALSE(empty.next_cursor);

    const std::tuple<XApiError, std::optional<std::string>, std::string> failures[] = {
        {{XApiError::Kind::Unauthorized, {}}, "Token expired; refresh and retry", "X API 401 Unauthorized"},
        {{XApiError::Kind::Forbidden, {}}, std::nullopt, "X API 403 Forbidden"},
        {{XApiError::Kind::Upstream, "boom"}, std::nullopt, "X API upstream error: boom"},
        {{XApiError::Kind::Parse, "bad"}, std::nullopt, "X API response parse failed: bad"},
    };
    for (const auto& [error, stop, text] : failures) {
        answer = std::unexpected(error);
        auto failed = twitter_oauth::fetch_posts(fetch, "9", instance, "P", 20);
        EXPECT_EQ(failed.stop_reason, stop);
        EXPECT_EQ(failed.last_error, text);
        EXPECT_EQ(failed.next_cursor, "P");
        EXPECT_TRUE(failed.posts.empty());
        EXPECT_EQ(failed.pages, 1u);
    }
}

TEST_F(OauthReaderTest, DispatchChecksTheOauthPathInOrder) {
    VorizEvovidClient client(1000);
    XOAuthService service("http://127.0.0.1:1");
    auto oauth = instance_of(PostSyncPlatform::Twitter);
    oauth.account_source = "x-oauth";
    auto go = [&](FetchClient fetch, const ToolPlazaInstance& instance, std::optional<std::string> user,
                  std::optional<std::string> token) {
        return run(fetch_posts(fetch, instance, "a", std::nullopt, std::move(user), std::move(token), std::nullopt, 20));
    };
    EXPECT_EQ(go(VorizEvovidFetch{&client}, oauth, std::nullopt, std::nullopt).error(),
              "The OAuth path is missing the oauth_account parameter");
    EXPECT_EQ(go(VorizEvovidFetch{&client}, oauth, "9", std::nullopt).error(),
              "The OAuth path is missing the oauth_access_token parameter");
    EXPECT_EQ(go(VorizEvovidFetch{&client}, oauth, "9", "tok").error(), "The OAuth path requires FetchClient::XOAuth");
    EXPECT_EQ(go(XOAuthFetch{&service}, instance_of(PostSyncPlatform::Xhs), std::nullopt, std::nullopt).error(),
              "The VorizEvovid path requires FetchClient::VorizEvovid");
    // A refused connection comes back inside the result, the cursor unchanged.
    auto refused = go(XOAuthFetch{&service}, oauth, "9", "tok");
    ASSERT_TRUE(refused);
    EXPECT_THAT(refused->last_error.value_or(""), HasSubstr("X API request failed: "));
    // A user id that is not a word cannot change the request's path.
    auto odd = run(fetch_posts(XOAuthFetch{&service}, oauth, "a", std::nullopt, std::string("../../x"),
                               std::string("tok"), std::nullopt, 20));
    ASSERT_TRUE(odd);
    EXPECT_THAT(odd->last_error.value_or(""), HasSubstr("X API response parse failed: invalid url: "));
}

}  // namespace
}  // namespace rudevezivi::post_sync

namespace rudevezivi::post_sync {
namespace {

TEST(XApiAddressTest, EnvironmentBeatsTheSettingWhichBeatsTheDefault) {
    test_support::TempHome home;
    services::settings_store::clear_cache();
    test_support::ScopedEnv no_env("RUDEVEZIVI_X_API_BASE_URL", std::nullopt);
    EXPECT_EQ(XOAuthService::configured_base_url(), "https://api.x.com");
    auto settings = services::settings_store::load_settings();
    ASSERT_TRUE(settings);
    settings->x_oauth.api_base_url = "  http://127.0.0.1:9/  ";
    ASSERT_TRUE(services::settings_store::save_settings(*settings));
    EXPECT_EQ(XOAuthService(XOAuthService::configured_base_url()).base_url(), "http://127.0.0.1:9");
    test_support::ScopedEnv env("RUDEVEZIVI_X_API_BASE_URL", "http://127.0.0.1:7");
    EXPECT_EQ(XOAuthService::configured_base_url(), "http://127.0.0.1:7");
    services::settings_store::clear_cache();
}

}  // namespace
}  // namespace rudevezivi::post_sync
