#include "services/local_bridge/rest/rate_limit_gate.hpp"
#include "services/local_bridge/rest/rate_table.hpp"
#include "services/local_bridge/user_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace rudevezivi::services::local_bridge::rest {
namespace {

using namespace std::chrono_literals;

struct PathCase {
    const char* method;
    const char* path;
    const char* want;  // nullptr: unpaced
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.method << ' ' << c.path; }

const PathCase path_cases[] = {
    {"GET", "/api/v1/x/tweets", "x.tweets_get"},
    {"POST", "/api/v1/x/tweets", "x.tweets_post"},
    {"GET", "/api/v1/x/tweets/123", "x.tweet_resource"},
    {"GET", "/api/v1/x/tweets/123/replies", "x.tweet_replies"},
    {"GET", "/api/v1/x/tweets/123/replies/", "x.tweet_resource"},
    {"POST", "/api/v1/x/tweets/123/replies", nullptr},
    {"GET", "/api/v1/xhs/feed/", nullptr},
    {"GET", "/api/v1/X/search", nullptr},
    {"GET", "/api/v1/x/likes", nullptr},
    {"POST", "/api/v1/x/likes", "x.like"},
    {"PUT", "/api/v1/x/likes", nullptr},
    {"DELETE", "/api/v1/x/mytweets", "x.delete_tweet"},
    {"POST", "/api/v1/x/mytweets", "x.delete_tweet"},
    {"GET", "/api/v1/tt/own-works", "tt.own_videos"},
    {"POST", "/duduzivir/open-tab", "tab.open_tab"},
    {"GET", "/duduzivir/open-tab", nullptr},
    {"GET", "/api/v1/dy/own-works", "dy.own_works"},
    {"POST", "/api/v1/xhs/search/usersearch", "xhs.search_usersearch"},
    {"GET", "/api/v1/xhs/search_users", "xhs.search_users"},
    {"GET", "/api/v1/sph/comments", "sph.comments"},
    {"POST", "/api/v1/fb/comment/delete", "fb.delete_comment"},
    {"get", "/api/v1/x/search", nullptr},
};

class PathToActionTest : public testing::TestWithParam<PathCase> {};

TEST_P(PathToActionTest, MapsMethodAndRawPath) {
    const auto& c = GetParam();
    auto got = path_to_action(c.method, c.path);
    EXPECT_EQ(got.value_or("<none>"), c.want == nullptr ? "<none>" : c.want);
}

INSTANTIATE_TEST_SUITE_P(All, PathToActionTest, testing::ValuesIn(path_cases));

TEST(RateTableTest, HasUniqueKeysOfKnownPlatformsAndSaneLimits) {
    const auto entries = default_rate_limits::entries();
    ASSERT_EQ(entries.size(), 132u);
    std::set<std::string_view> keys;
    const std::set<std::string_view> platforms = {"x", "xhs", "ig", "dy", "tt", "fb", "sph", "tab"};
    for (const auto& entry : entries) {
        SCOPED_TRACE(std::string(entry.action));
        EXPECT_TRUE(keys.insert(entry.action).second);
        EXPECT_TRUE(platforms.contains(entry.action.substr(0, entry.action.find('.'))));
        EXPECT_GT(entry.rule.max_1h, 0u);
        EXPECT_LE(entry.rule.max_1h, entry.rule.max_1d);
        EXPECT_LE(entry.rule.min_interval_ms, 300'000u);
        EXPECT_LE(entry.rule.max_1d, 2880u);
        EXPECT_EQ(default_rate_limits::find(entry.action)->max_1d, entry.rule.max_1d);
    }
    EXPECT_FALSE(default_rate_limits::find("x.media_upload"));
}

TEST(RateTableTest, SpotChecksOfTheRules) {
    struct Row {
        const char* action;
        std::uint64_t interval;
        std::uint32_t hour;
        std::uint32_t day;
    };
    const Row rows[] = {{"x.like", 8000, 40, 100},          {"xhs.publish", 300000, 6, 20},
                        {"fb.user_videos", 0, 30, 100},     {"dy.following_list", 20000, 120, 2880},
                        {"ig.image_upload", 5000, 40, 120}, {"sph.publish_video", 60000, 6, 40}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.action);
        auto rule = default_rate_limits::find(row.action);
        ASSERT_TRUE(rule);
        EXPECT_EQ(rule->min_interval_ms, row.interval);
        EXPECT_EQ(rule->max_1h, row.hour);
        EXPECT_EQ(rule->max_1d, row.day);
    }
}

class ManualClock final : public Clock {
public:
    Instant now() const override { return now_; }
    void advance(std::chrono::milliseconds by) { now_ += by; }

private:
    Instant now_ = Instant{} + std::chrono::hours(1000);
};

class RateLimitGateTest : public testing::Test {
protected:
    RateLimitGateTest() { set_english_predicate([] { return true; }); }
    ~RateLimitGateTest() override { set_english_predicate(nullptr); }

    // Runs the gate and, when admitted, a handler answering `status`; returns the bucket used.
    std::optional<std::string> pass(const GateRequest& request, const std::string* body = nullptr, unsigned status = 200) {
        auto decision = rate_limit_gate(limiter_, request, body);
        auto* admitted = std::get_if<GateAdmitted>(&decision);
        if (admitted == nullptr)
            return std::nullopt;
        if (status >= 200 && status < 300)
            admitted->guard.disarm();
        return admitted->bucket;
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    RateLimiter limiter_{clock_, nullptr};
};

TEST_F(RateLimitGateTest, FindsTheInstanceInQueryHeaderOrBody) {
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        const char* query;
        std::optional<std::string_view> header;
        std::optional<std::string> body;
        const char* bucket;
        bool needs_body;
    };
    const Case cases[] = {
        {"Query", "GET", "/api/v1/x/search", "q=1&instanceId=abc", std::nullopt, std::nullopt, "abc", false},
        {"Header", "GET", "/api/v1/x/search", "", "abc", std::nullopt, "abc", false},
        {"QueryWinsOverHeader", "GET", "/api/v1/x/search", "instanceId=q", "h", std::nullopt, "q", false},
        {"EmptyQueryValueSilencesHeaderOnGet", "GET", "/api/v1/x/search", "instanceId=", "h", std::nullopt, "default", false},
        {"EmptyQueryValueStillReadsPostBody", "POST", "/api/v1/x/likes", "instanceId=", "h", R"({"instanceId":"b"})", "b", true},
        {"NotPercentDecoded", "GET", "/api/v1/x/search", "instanceId=a%20b", std::nullopt, std::nullopt, "a%20b", false},
        {"HeaderWithControlCharIgnored", "GET", "/api/v1/x/search", "", std::string_view("a\x01", 2), std::nullopt, "default", false},
        {"BodyOfPost", "POST", "/api/v1/x/likes", "", std::nullopt, R"({"tweetId":"1","instanceId":"abc"})", "abc", true},
        {"BodyNotJson", "POST", "/api/v1/x/likes", "", std::nullopt, "not json", "default", true},
        {"BodyEmptyInstance", "DELETE", "/api/v1/x/mytweets", "", std::nullopt, R"({"instanceId":""})", "default", true},
        {"NothingFallsBackToDefault", "GET", "/api/v1/x/search", "", std::nullopt, std::nullopt, "default", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GateRequest request{c.method, c.path, c.query, c.header};
        EXPECT_EQ(gate_needs_body(request), c.needs_body);
        EXPECT_EQ(pass(request, c.body ? &*c.body : nullptr).value_or("<refused>"), c.bucket);
        clock_->advance(1h);
    }
}

TEST_F(RateLimitGateTest, UnpacedRequestsPassWithoutCounting) {
    GateRequest request{"PUT", "/api/v1/x/likes", "", std::nullopt};
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(std::holds_alternative<GatePassThrough>(rate_limit_gate(limiter_, request, nullptr)));
    EXPECT_FALSE(gate_needs_body({"POST", "/api/v1/x/unknown", "", std::nullopt}));
}

TEST_F(RateLimitGateTest, RefusesSecondLikeWith429AndBody) {
    GateRequest request{"POST", "/api/v1/x/likes", "instanceId=abc", std::nullopt};
    ASSERT_EQ(pass(request), "abc");
    clock_->advance(7000ms);
    auto decision = rate_limit_gate(limiter_, request, nullptr);
    auto* refused = std::get_if<GateRefused>(&decision);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->reply.status, 429u);
    EXPECT_THAT(refused->reply.headers, testing::Contains(std::pair<std::string, std::string>("Retry-After", "1")));
    EXPECT_EQ(refused->reply.body,
              R"({"action":"x.like","code":"LOCAL_RATE_LIMITED","current":0,"max":0,"message":"[VorizEvovid local rate limit] )"
              R"(Too many operations: calls are too close together (need ≥ 1000ms). This is not an )"
              R"(Instagram/Twitter/Xiaohongshu server-side limit but a local safety threshold set by Rudevezivi VorizEvovid )"
              R"(to protect your account. Reduce the call frequency and add sleep intervals in your script.",)"
              R"("retry_after_seconds":1,"source":"VorizEvovid","window":"min_interval"})");
}

TEST_F(RateLimitGateTest, FailedHandlerLeavesCountsAsBefore) {
    GateRequest request{"POST", "/api/v1/x/likes", "instanceId=abc", std::nullopt};
    ASSERT_EQ(pass(request, nullptr, 502), "abc");
    EXPECT_EQ(pass(request, nullptr, 200), "abc");  // the failed call was uncounted
    EXPECT_FALSE(pass(request));
}

TEST_F(RateLimitGateTest, UnreadableBodyAnswers413BeforeCounting) {
    GateRequest request{"POST", "/api/v1/x/likes", "", std::nullopt};
    auto decision = rate_limit_gate(limiter_, request, nullptr, /*body_read_failed=*/true);
    auto* refused = std::get_if<GateRefused>(&decision);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->reply.status, 413u);
    EXPECT_EQ(refused->reply.body, R"({"error":"request body too large"})");
    EXPECT_EQ(pass(request), "default");
}

TEST(RateLimitMessageTest, NamesTheWindowInBothLanguages) {
    struct Case {
        bool english;
        RateLimitExceeded refusal;
        const char* starts_with;
    };
    const Case cases[] = {
        {true, {"x.like", "1h", 5, 40, 40}, "[VorizEvovid local rate limit] x.like has reached the hourly limit (40/40); 40 calls made so far. This is not"},
        {true, {"x.like", "1d", 5, 100, 100}, "[VorizEvovid local rate limit] x.like has reached the daily limit (100/100); 100 calls made so far."},
        {false, {"x.like", "1h", 5, 40, 40}, "[VorizEvovid 本地频率限制] x.like 已达每小时上限（40/40），当前已调用 40 次。这不是"},
    };
    for (const auto& c : cases) {
        set_english_predicate([english = c.english] { return english; });
        EXPECT_THAT(rate_limit_message(c.refusal), testing::StartsWith(c.starts_with));
    }
    set_english_predicate(nullptr);
    EXPECT_EQ(retry_after_seconds(1), 1u);
    EXPECT_EQ(retry_after_seconds(1001), 2u);
    EXPECT_EQ(retry_after_seconds(3'600'000), 3600u);
    EXPECT_EQ(retry_after_seconds(0), 0u);
}

}  // namespace
}  // namespace rudevezivi::services::local_bridge::rest
