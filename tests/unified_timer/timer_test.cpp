#include "unified_timer/timer.hpp"
#include "unified_timer/timer_registry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace rudevezivi::unified_timer {
namespace {

using namespace std::chrono_literals;

// Fixes the local zone at UTC+8 without daylight saving for the life of the object.
class FixedZone {
public:
    explicit FixedZone(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~FixedZone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

TimePoint utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

// Local times below are UTC+8: 09:30 local is 01:30 UTC. The expression syntax itself is covered
// by the cron expression tests; these check that a cron timer follows its expression.
struct NextCase {
    const char* name;
    const char* expression;
    TimePoint now;
    std::optional<TimePoint> want;
};

const NextCase next_cases[] = {
    {"WeekdayRangeSkipsToFriday", "0 30 9 * * Mon-Fri", utc(2026, 12, 17, 2, 0, 0), utc(2026, 12, 18, 1, 30, 0)},
    {"HourlyShorthand", "@hourly", utc(2026, 12, 17, 2, 20, 0), utc(2026, 12, 17, 3, 0, 0)},
    {"YearInThePast", "0 0 0 1 1 * 2020", utc(2026, 12, 17, 0, 0, 0), std::nullopt},
    {"FiveFieldsNeverFire", "30 9 * * *", utc(2026, 12, 17, 0, 0, 0), std::nullopt},
};

class CronNextTest : public testing::TestWithParam<NextCase> {};

TEST_P(CronNextTest, FindsFirstLocalOccurrenceAfterNow) {
    FixedZone zone("<+08>-8");
    const auto& c = GetParam();
    Timer timer{Cron{c.expression}, "t", "t", "dummy"};
    EXPECT_EQ(timer.calculate_next_execution(c.now), c.want);
}

INSTANTIATE_TEST_SUITE_P(All, CronNextTest, testing::ValuesIn(next_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct IntervalCase {
    const char* name;
    std::uint64_t period;
    std::optional<TimePoint> last;
    TimePoint now;
    std::optional<TimePoint> want;
};

TEST(IntervalTest, NextLiesOnTheGridOfTheLastRun) {
    const IntervalCase cases[] = {
        {"OnGrid", 600, utc(2026, 1, 1, 10, 0, 0), utc(2026, 1, 1, 10, 25, 7), utc(2026, 1, 1, 10, 30, 0)},
        {"NeverRun", 600, std::nullopt, utc(2026, 1, 1, 10, 25, 7), utc(2026, 1, 1, 10, 35, 7)},
        {"LastRunInFuture", 600, utc(2026, 1, 1, 11, 0, 0), utc(2026, 1, 1, 10, 0, 0), utc(2026, 1, 1, 11, 10, 0)},
        {"ExactlyOnBoundary", 60, utc(2026, 1, 1, 10, 0, 0), utc(2026, 1, 1, 10, 1, 0), utc(2026, 1, 1, 10, 2, 0)},
        {"ZeroPeriod", 0, std::nullopt, utc(2026, 1, 1, 10, 0, 0), std::nullopt},
        {"BeyondRepresentable", 1ULL << 62, std::nullopt, utc(2026, 1, 1, 10, 0, 0), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timer timer{Interval{c.period}, "t", "t", "dummy"};
        timer.last_execution = c.last;
        EXPECT_EQ(timer.calculate_next_execution(c.now), c.want);
    }
}

TEST(OnceTest, FiresOnlyWhenStrictlyLater) {
    const auto at = utc(2026, 1, 1, 10, 0, 0);
    Timer timer{Once{at}, "t", "t", "dummy"};
    EXPECT_EQ(timer.calculate_next_execution(at - 1ns), at);
    EXPECT_EQ(timer.calculate_next_execution(at), std::nullopt);
    Timer never{Unscheduled{"x", 1}, "u", "u", "dummy"};
    EXPECT_EQ(never.calculate_next_execution(at), std::nullopt);
}

Timer queued(std::string id, std::optional<TimePoint> next, std::uint8_t priority) {
    Timer timer{Unscheduled{}, std::move(id), "n", "dummy"};
    timer.next_execution = next;
    timer.priority = priority;
    return timer;
}

TEST(TimerRegistryTest, PopsInQueueOrder) {
    const auto t0 = utc(2030, 1, 1, 0, 0, 0);
    TimerRegistry registry;
    // Registered in an order unrelated to the expected one.
    for (auto timer : {queued("task-10", t0, 50), queued("task-a", t0, 50), queued("late", t0 + 1s, 255),
                       queued("task-9", t0, 50), queued("low", t0, 10), queued("task-b", t0, 50),
                       queued("early", t0 - 1s, 0), queued("high", t0, 100)}) {
        ASSERT_TRUE(registry.register_timer(timer));
    }
    // A one-shot in the past has no next execution and is still queued, ahead of all others.
    Timer past{Once{Clock::now() - 1h}, "past", "p", "dummy"};
    ASSERT_TRUE(registry.register_timer(past));
    std::vector<std::string> order;
    while (auto timer = registry.pop_next())
        order.push_back(timer->id);
    const std::vector<std::string> want = {"past",   "early",  "high",   "task-b", "task-a",
                                           "task-9", "task-10", "low",   "late"};
    EXPECT_EQ(order, want);
    EXPECT_EQ(registry.size(), want.size());
}

TEST(TimerRegistryTest, DuplicatesUpdatesAndDisabledTimers) {
    const auto t0 = utc(2030, 1, 1, 0, 0, 0);
    TimerRegistry registry;
    ASSERT_TRUE(registry.register_timer(queued("a", t0, 1)));
    auto duplicate = registry.register_timer(queued("a", t0 + 1h, 9));
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error(), "Timer with id a already exists");
    EXPECT_EQ(registry.get_timer("a")->next_execution, t0);
    EXPECT_EQ(registry.queue_size(), 1u);

    auto disabled = queued("d", t0 - 1h, 1);
    disabled.enabled = false;
    ASSERT_TRUE(registry.register_timer(disabled));
    EXPECT_EQ(registry.queue_size(), 1u);
    disabled.enabled = true;
    ASSERT_TRUE(registry.update_timer(disabled));
    EXPECT_EQ(registry.pop_next()->id, "d");

    auto missing = registry.update_timer(queued("zz", t0, 1));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Timer zz not found");
    EXPECT_EQ(registry.unregister("zz").error(), "Timer with id zz not found");

    // Moving a queued timer replaces its queue entry instead of adding a second one.
    auto moved = queued("a", t0 - 2h, 1);
    ASSERT_TRUE(registry.update_timer(moved));
    EXPECT_EQ(registry.queue_size(), 1u);
    ASSERT_TRUE(registry.unregister("a"));
    EXPECT_EQ(registry.queue_size(), 0u);
    EXPECT_FALSE(registry.pop_next());
    // A popped timer goes back only while it is stored.
    EXPECT_TRUE(registry.put_back("d"));
    EXPECT_EQ(registry.queue_size(), 1u);
    EXPECT_EQ(registry.put_back("gone").error(), "Timer gone not found");
}

TEST(TimerRegistryTest, CronTimerGetsItsNextExecutionOnRegistration) {
    TimerRegistry registry;
    ASSERT_TRUE(registry.register_timer(Timer{Cron{"0 0 12 * * ?"}, "c", "c", "dummy"}));
    ASSERT_TRUE(registry.register_timer(Timer{Cron{"30 9 * * *"}, "five", "f", "dummy"}));
    EXPECT_TRUE(registry.get_timer("c")->next_execution.has_value());
    EXPECT_FALSE(registry.get_timer("five")->next_execution.has_value());
}

TEST(TimerTest, TimersOfATaskAndTimeText) {
    EXPECT_TRUE(is_timer_of_task("task-1", "1"));
    EXPECT_TRUE(is_timer_of_task("task-1-0", "1"));
    EXPECT_TRUE(is_timer_of_task("task-1-12", "1"));
    EXPECT_FALSE(is_timer_of_task("task-10", "1"));
    EXPECT_FALSE(is_timer_of_task("monetize-1", "1"));
    const auto t = utc(2026, 12, 17, 19, 3, 4);
    EXPECT_EQ(format_time(t), "2026-12-17T19:03:04Z");
    EXPECT_EQ(format_time(t + 120ms), "2026-12-17T19:03:04.120Z");
    EXPECT_EQ(format_time(t + 120us), "2026-12-17T19:03:04.000120Z");
    EXPECT_EQ(format_time(t + 7ns), "2026-12-17T19:03:04.000000007Z");
}

}  // namespace
}  // namespace rudevezivi::unified_timer
