#include "task_database/cron_schedule.hpp"
#include "task_database/time_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace rudevezivi::task_database {
namespace {

// Runs every case in a fixed zone (UTC+8, no daylight saving) so local times are predictable.
class CronScheduleTest : public ::testing::Test {
protected:
    CronScheduleTest() {
        if (const char* tz = std::getenv("TZ"))
            old_tz_ = tz;
        ::setenv("TZ", "Asia/Shanghai", 1);
        ::tzset();
    }
    ~CronScheduleTest() override {
        if (old_tz_)
            ::setenv("TZ", old_tz_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    static Clock::time_point at(const char* rfc3339) { return *parse_rfc3339(rfc3339); }
    std::optional<std::string> old_tz_;
};

struct NextCase {
    const char* name;
    const char* expression;
    const char* after;                 // RFC 3339
    std::optional<const char*> want;  // UTC, nullopt: no occurrence
};

const NextCase next_cases[] = {
    {"SameDayLater", "0 0 9 * * *", "2025-03-01T00:00:00+08:00", "2025-03-01T01:00:00+00:00"},
    {"StrictlyAfterEvenWithinTheSecond", "0 0 9 * * *", "2025-03-01T09:00:00.500+08:00", "2025-03-02T01:00:00+00:00"},
    {"DayOfWeekOneIsSunday", "0 0 12 * * 1", "2025-03-03T00:00:00+08:00", "2025-03-09T04:00:00+00:00"},
    {"DayOfMonthAndWeekMustBothMatch", "0 0 0 13 * 6", "2025-01-01T00:00:00+08:00", "2025-06-12T16:00:00+00:00"},
    {"NamesInAnyCase", "0 30 8 * jan-Feb MON", "2025-01-01T00:00:00+08:00", "2025-01-06T00:30:00+00:00"},
    {"StepsAndLists", "*/20 5,10 * * * ?", "2025-03-01T00:05:40+08:00", "2025-02-28T16:10:00+00:00"},
    {"YearField", "0 0 0 1 1 * 2027", "2025-06-01T00:00:00+08:00", "2026-12-31T16:00:00+00:00"},
    {"OnlyPastYears", "0 0 0 1 1 * 2000-2010", "2025-06-01T00:00:00+08:00", std::nullopt},
};

class CronNextTest : public CronScheduleTest, public ::testing::WithParamInterface<NextCase> {};

TEST_P(CronNextTest, FindsTheFirstMatchingSecondAfterTheReference) {
    const auto& c = GetParam();
    auto schedule = CronSchedule::parse(c.expression);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    auto next = schedule->next_after(at(c.after));
    ASSERT_EQ(next.has_value(), c.want.has_value());
    if (c.want)
        EXPECT_EQ(format_rfc3339(*next), *c.want);
}

INSTANTIATE_TEST_SUITE_P(All, CronNextTest, ::testing::ValuesIn(next_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CronScheduleTest, RefusesMalformedExpressions) {
    for (const char* bad : {"* * * * *", "61 * * * * *", "0 0 24 * * *", "0 0 0 0 * *", "0 0 0 * 13 *",
                            "0 0 0 * * 8", "0 0 0 * * * 2101", "0 0 0 * * Funday", "0 0 5-1 * * *", "0 */0 * * * *",
                            "0 0 0 * * * 2025 1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(CronSchedule::parse(bad).has_value());
    }
}

TEST_F(CronScheduleTest, DaylightSavingGapStillMovesForward) {
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    auto schedule = CronSchedule::parse("0 30 2 * * *").value();  // 02:30 does not exist on 2025-03-09
    const auto after = at("2025-03-08T12:00:00-05:00");
    auto next = schedule.next_after(after);
    ASSERT_TRUE(next);
    EXPECT_GT(*next, after);
    EXPECT_LT(*next - after, std::chrono::hours(48));
}

TEST_F(CronScheduleTest, CountsFieldsAcrossUnicodeWhiteSpace) {
    EXPECT_EQ(CronSchedule::count_fields("0  0\t9 *\xE3\x80\x80* *"), 6u);  // U+3000 ideographic space
    EXPECT_EQ(CronSchedule::count_fields("  "), 0u);
}

}  // namespace
}  // namespace rudevezivi::task_database
