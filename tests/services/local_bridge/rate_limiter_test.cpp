#include "services/local_bridge/rest/rate_limiter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rudevezivi::services::local_bridge::rest {
namespace {

using namespace std::chrono_literals;

class ManualClock final : public Clock {
public:
    // Starts well past the clock's epoch, like a machine that has been up for days.
    Instant now() const override { return now_; }
    void advance(std::chrono::milliseconds by) { now_ += by; }

private:
    Instant now_ = Instant{} + std::chrono::hours(24 * 30);
};

// A limiter with a controllable clock and a fixed jitter.
struct Limiter {
    explicit Limiter(std::uint64_t jitter = 0)
        : clock(std::make_shared<ManualClock>()),
          limiter(clock, [jitter, this](std::uint64_t max) {
              jitter_bounds.push_back(max);
              return std::min(jitter, max);
          }) {}
    std::shared_ptr<ManualClock> clock;
    std::vector<std::uint64_t> jitter_bounds;
    RateLimiter limiter;
};

// One step of a scenario on one key: wait, then check; nullopt expects admission.
struct Step {
    std::chrono::milliseconds wait;
    std::optional<std::string_view> refused_window;
    std::uint64_t retry_after_ms = 0;
    std::uint32_t current = 0;
    std::uint32_t max = 0;
};

struct ScenarioCase {
    const char* name;
    const char* action;
    std::uint64_t jitter;
    std::vector<Step> steps;
};

// x.like: 8,000 ms, 40/h, 100/d. fb.user_videos: 0 ms, 30/h, 100/d.
// xhs.publish: 300,000 ms, 6/h, 20/d (jitter bound capped at 10,000).
std::vector<Step> repeat(int times, Step step) {
    return std::vector<Step>(static_cast<std::size_t>(times), step);
}

// `count` admitted calls, the first after `wait`, the rest at the same instant.
std::vector<Step> batch(std::chrono::milliseconds wait, int count) {
    auto steps = repeat(count, {0ms, {}});
    steps.front().wait = wait;
    return steps;
}

std::vector<Step> concat(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

void PrintTo(const ScenarioCase& c, std::ostream* os) { *os << c.name; }

const ScenarioCase scenario_cases[] = {
    {"FirstCallAdmittedSecondTooSoon", "x.like", 0,
     {{0ms, {}}, {7999ms, "min_interval", 1}, {1ms, {}}}},
    {"JitterLengthensTheInterval", "x.like", 700,
     {{0ms, {}}, {8000ms, "min_interval", 700}, {699ms, "min_interval", 1}, {1ms, {}}}},
    {"ZeroIntervalRunsUntilHourlyCap", "fb.user_videos", 0,
     concat({repeat(30, {0ms, {}}), {{0ms, "1h", 3'600'000, 30, 30}}})},
    // The oldest call stays counted while exactly one hour old, and leaves a millisecond later.
    {"HourlyCapWaitEndsAnHourAfterOldest", "fb.user_videos", 0,
     concat({batch(0ms, 1), repeat(29, {10ms, {}}), {{1000ms, "1h", 3'600'000 - 1290, 30, 30},
                                                     {3'598'710ms, "1h", 0, 30, 30}, {1ms, {}}}})},
    {"DailyCapOnlyWhenHourHasRoom", "fb.user_videos", 0,
     concat({batch(0ms, 30), batch(3601s, 30), batch(3601s, 30), batch(3601s, 10),
             {{3601s, "1d", 86'400'000 - 4 * 3'601'000, 100, 100}}})},
    {"IntervalIsTestedBeforeCaps", "xhs.publish", 0,
     concat({repeat(6, {300s, {}}), {{1s, "min_interval", 299'000}}, {{299s, "1h", 1'800'000, 6, 6}}})},
    {"JitterBoundCapsAtTenSeconds", "xhs.publish", 50'000,
     {{0ms, {}}, {300s, "min_interval", 10'000}, {10s, {}}}},
    {"UnlistedActionNeverLimited", "x.media_upload", 0, repeat(50, {0ms, {}})},
};

class RateLimiterScenarioTest : public testing::TestWithParam<ScenarioCase> {};

TEST_P(RateLimiterScenarioTest, AdmitsAndRefusesAsPaced) {
    const auto& c = GetParam();
    Limiter fixture(c.jitter);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const auto& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        fixture.clock->advance(step.wait);
        auto result = fixture.limiter.check("inst-1", c.action);
        ASSERT_EQ(result.has_value(), !step.refused_window.has_value())
            << (result ? "admitted" : std::string(result.error().window));
        if (!step.refused_window)
            continue;
        EXPECT_EQ(result.error().window, *step.refused_window);
        EXPECT_EQ(result.error().action, c.action);
        EXPECT_EQ(result.error().retry_after_ms, step.retry_after_ms);
        EXPECT_EQ(result.error().current, step.current);
        EXPECT_EQ(result.error().max, step.max);
    }
}

INSTANTIATE_TEST_SUITE_P(All, RateLimiterScenarioTest, testing::ValuesIn(scenario_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RateLimiterTest, JitterIsDrawnFromAFifthOfTheIntervalCappedAtTenSeconds) {
    Limiter fixture;
    ASSERT_TRUE(fixture.limiter.check("a", "x.like"));          // 8,000 ms
    ASSERT_TRUE(fixture.limiter.check("a", "xhs.publish"));     // 300,000 ms
    ASSERT_TRUE(fixture.limiter.check("a", "fb.user_videos"));  // 0 ms
    EXPECT_THAT(fixture.jitter_bounds, testing::ElementsAre(1600u, 10'000u, 0u));
}

TEST(RateLimiterTest, BucketsAndActionsAreCountedSeparately) {
    Limiter fixture;
    ASSERT_TRUE(fixture.limiter.check("default", "x.like"));
    EXPECT_TRUE(fixture.limiter.check("inst-1", "x.like"));
    EXPECT_TRUE(fixture.limiter.check("inst-2", "x.like"));
    EXPECT_TRUE(fixture.limiter.check("default", "x.follow"));
    EXPECT_FALSE(fixture.limiter.check("inst-1", "x.like"));
}

TEST(RateLimiterTest, RefusalLeavesLastCallAndJitterUntouched) {
    Limiter fixture(500);
    ASSERT_TRUE(fixture.limiter.check("a", "x.like"));
    fixture.clock->advance(4000ms);
    ASSERT_FALSE(fixture.limiter.check("a", "x.like"));
    fixture.clock->advance(4000ms);
    auto refused = fixture.limiter.check("a", "x.like");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().retry_after_ms, 500u);  // still measured from the first call, same jitter
    EXPECT_EQ(fixture.jitter_bounds.size(), 1u);
}

TEST(RateLimiterTest, RollbackUncountsTheNewestCallAndClearsJitter) {
    Limiter fixture(900);
    ASSERT_TRUE(fixture.limiter.check("a", "x.like"));
    fixture.clock->advance(9000ms);
    ASSERT_TRUE(fixture.limiter.check("a", "x.like"));
    { RateLimitRollback failed_call(fixture.limiter, "a", "x.like"); }

    // Measured against the first call again, with no jitter: 9,000 ms already passed.
    auto rows = fixture.limiter.snapshot();
    auto like = std::find_if(rows.begin(), rows.end(), [](const auto& row) { return row.action == "x.like"; });
    ASSERT_NE(like, rows.end());
    ASSERT_EQ(like->accounts.size(), 1u);
    EXPECT_EQ(like->accounts[0].current_1h, 1u);
    EXPECT_EQ(like->accounts[0].current_1d, 1u);
    EXPECT_TRUE(fixture.limiter.check("a", "x.like"));
}

TEST(RateLimiterTest, RollbackOfOnlyCallClearsLastCallAndDisarmedGuardKeepsCount) {
    Limiter fixture;
    ASSERT_TRUE(fixture.limiter.check("a", "x.like"));
    { RateLimitRollback failed_call(fixture.limiter, "a", "x.like"); }
    ASSERT_TRUE(fixture.limiter.check("a", "x.like"));  // no last call any more
    {
        RateLimitRollback succeeded(fixture.limiter, "a", "x.like");
        succeeded.disarm();
    }
    EXPECT_FALSE(fixture.limiter.check("a", "x.like"));
    { RateLimitRollback unknown(fixture.limiter, "never-seen", "x.like"); }  // no counter: no effect
}

TEST(RateLimiterTest, SnapshotListsEveryRuleSortedWithAccountsOfTheLastDay) {
    Limiter fixture;
    ASSERT_TRUE(fixture.limiter.check("a", "x.like"));
    ASSERT_TRUE(fixture.limiter.check("b", "x.like"));
    ASSERT_TRUE(fixture.limiter.check("a", "x.media_upload"));
    fixture.clock->advance(2h);
    ASSERT_TRUE(fixture.limiter.check("a", "x.follow"));

    auto rows = fixture.limiter.snapshot();
    ASSERT_EQ(rows.size(), 132u);
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const auto& l, const auto& r) { return l.action < r.action; }));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.action);
        if (row.action == "x.like") {
            EXPECT_EQ(row.accounts.size(), 2u);
            for (const auto& usage : row.accounts) {
                EXPECT_EQ(usage.current_1h, 0u);
                EXPECT_EQ(usage.current_1d, 1u);
            }
        } else if (row.action == "x.follow") {
            ASSERT_EQ(row.accounts.size(), 1u);
            EXPECT_EQ(row.accounts[0].current_1h, 1u);
        } else {
            EXPECT_TRUE(row.accounts.empty());
        }
    }
    fixture.clock->advance(23h);
    for (const auto& row : fixture.limiter.snapshot()) {
        if (row.action == "x.like") {
            EXPECT_TRUE(row.accounts.empty());
        }
    }
    EXPECT_EQ(util::to_compact_json(to_json(rows.front())).substr(0, 10), R"({"action":)");
}

TEST(RateLimiterTest, ConcurrentChecksOfOneKeyAdmitOnlyOne) {
    Limiter fixture;
    std::atomic<int> admitted = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (fixture.limiter.check("a", "x.like"))
                ++admitted;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(admitted.load(), 1);
}

TEST(RateLimiterTest, RandomJitterStaysWithinBounds) {
    EXPECT_EQ(random_jitter(0), 0u);
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 200; ++i) {
        auto value = random_jitter(3);
        EXPECT_LE(value, 3u);
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), 4u);  // both ends are reachable
}

}  // namespace
}  // namespace rudevezivi::services::local_bridge::rest
