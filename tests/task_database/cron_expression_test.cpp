#include "task_database/cron_expression.hpp"
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace rudevezivi::task_database {
namespace {

using TimePoint = CronExpression::TimePoint;

// Runs every case in a fixed zone (UTC+8, no daylight saving) so local times are predictable.
class CronExpressionTest : public ::testing::Test {
protected:
    CronExpressionTest() {
        if (const char* tz = std::getenv("TZ"))
            old_tz_ = tz;
        set_zone("<+08>-8");
    }
    ~CronExpressionTest() override {
        if (old_tz_)
            ::setenv("TZ", old_tz_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    static void set_zone(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    static TimePoint at(const char* rfc3339) { return util::parse_rfc3339(rfc3339).value(); }
    std::optional<std::string> old_tz_;
};

struct NextCase {
    const char* name;
    const char* expression;
    const char* after;                 // RFC 3339
    std::optional<const char*> want;  // nullopt: no occurrence
};

const NextCase next_cases[] = {
    {"SameDayLater", "0 0 9 * * *", "2025-03-01T00:00:00+08:00", "2025-03-01T01:00:00+00:00"},
    {"StrictlyAfterEvenWithinTheSecond", "0 0 9 * * *", "2025-03-01T09:00:00.500+08:00", "2025-03-02T01:00:00+00:00"},
    {"NoonDailyIsStrictlyAfter", "0 0 12 * * ?", "2026-12-17T04:00:00Z", "2026-12-18T04:00:00Z"},
    {"DayOfWeekOneIsSunday", "0 0 12 * * 1", "2025-03-03T00:00:00+08:00", "2025-03-09T04:00:00+00:00"},
    {"WeekdayRangeSkipsToFriday", "0 30 9 * * Mon-Fri", "2026-12-17T02:00:00Z", "2026-12-18T01:30:00Z"},
    {"WeekdayRangeSkipsWeekend", "0 30 9 * * MON-FRI", "2026-12-18T02:00:00Z", "2026-12-21T01:30:00Z"},
    {"DayOfMonthAndWeekMustBothMatch", "0 0 0 13 * 6", "2025-01-01T00:00:00+08:00", "2025-06-12T16:00:00+00:00"},
    {"DayOfMonthAndWeekdayNameBothMatch", "0 0 0 13 * Fri", "2026-01-01T00:00:00Z", "2026-02-12T16:00:00Z"},
    {"NamesInAnyCase", "0 30 8 * jan-Feb MON", "2025-01-01T00:00:00+08:00", "2025-01-06T00:30:00+00:00"},
    {"NamedMonthsAndWeekday", "0 0 8 * JAN,jul sun", "2026-12-17T00:00:00Z", "2027-01-03T00:00:00Z"},
    {"StepsAndLists", "*/20 5,10 * * * ?", "2025-03-01T00:05:40+08:00", "2025-02-28T16:10:00+00:00"},
    {"SecondStepFromFraction", "*/15 * * * * *", "2026-12-17T02:00:07.500Z", "2026-12-17T02:00:15Z"},
    {"ValueWithStepRunsToMax", "5/20 * * * * *", "2026-12-17T02:00:06Z", "2026-12-17T02:00:25Z"},
    {"HourlyShorthand", "@hourly", "2026-12-17T02:20:00Z", "2026-12-17T03:00:00Z"},
    {"LeapDayWaitsForLeapYear", "0 0 0 29 2 *", "2026-03-01T00:00:00Z", "2028-02-28T16:00:00Z"},
    {"YearField", "0 0 0 1 1 * 2027", "2025-06-01T00:00:00+08:00", "2026-12-31T16:00:00+00:00"},
    {"OnlyPastYears", "0 0 0 1 1 * 2000-2010", "2025-06-01T00:00:00+08:00", std::nullopt},
    {"YearInThePast", "0 0 0 1 1 * 2020", "2026-12-17T00:00:00Z", std::nullopt},
};

class CronNextTest : public CronExpressionTest, public ::testing::WithParamInterface<NextCase> {};

TEST_P(CronNextTest, FindsTheFirstMatchingSecondAfterTheReference) {
    const auto& c = GetParam();
    auto cron = CronExpression::parse(c.expression);
    ASSERT_TRUE(cron.has_value()) << cron.error();
    auto next = cron->next_after(at(c.after));
    ASSERT_EQ(next.has_value(), c.want.has_value());
    if (c.want) {
        EXPECT_EQ(*next, at(*c.want)) << util::format_rfc3339_utc(*next);
    }
}

INSTANTIATE_TEST_SUITE_P(All, CronNextTest, ::testing::ValuesIn(next_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ParseErrorCase {
    const char* expression;
    const char* error;
};

TEST_F(CronExpressionTest, RefusesWithTheParserMessage) {
    const ParseErrorCase cases[] = {
        {"0 0 12 * *", "Invalid cron expression."},
        {"* * * * *", "Invalid cron expression."},
        {"0 0 12 * * * * *", "Invalid cron expression."},
        {"0 0 0 * * * 2025 1", "Invalid cron expression."},
        {"@fortnightly", "Invalid cron expression."},
        {"61 * * * * *", "Seconds must be less than 60. ('61' specified.)"},
        {"0 75 * * * *", "Minutes must be less than 60. ('75' specified.)"},
        {"0 0 24 * * *", "Hours must be less than 24. ('24' specified.)"},
        {"0 0 0 0 * *", "Days of Month must be greater than or equal to 1. ('0' specified.)"},
        {"0 0 0 * 13 *", "Months must be less than 13. ('13' specified.)"},
        {"0 0 0 * * 8", "Days of Week must be less than 8. ('8' specified.)"},
        {"0 0 0 * * * 2101", "Years must be less than 2101. ('2101' specified.)"},
        {"0 0 0 * Foo *", "'Foo' is not a valid month name."},
        {"0 0 0 * * Funday", "'Funday' is not a valid day of the week."},
        {"0 0 jan * * *", "The 'Hours' field does not support using names. 'jan' specified."},
        {"? * * * * *", "Invalid cron expression."},
        {"*/0 * * * * *", "Invalid cron expression."},
        {"0 */0 * * * *", "Invalid cron expression."},
        {"0 0 5-2 * * *", "Invalid cron expression."},
        {"0 0 5-1 * * *", "Invalid cron expression."},
        {"0 0 1x * * *", "Invalid cron expression."},
        {"*/61 * * * * *", "Seconds must be between 1 and 59. ('61' specified.)"},
        {"0 */60 * * * *", "Minutes must be between 1 and 59. ('60' specified.)"},
        {"0 0 */25 * * *", "Hours must be between 1 and 23. ('25' specified.)"},
        {"0 0 0 1/32 * *", "Days of Month must be between 1 and 31. ('32' specified.)"},
        {"0 0 0 1 */13 *", "Months must be between 1 and 12. ('13' specified.)"},
        {"0 0 0 ? * */8", "Days of Week must be between 1 and 7. ('8' specified.)"},
        {"0 0 0 1 1 * 2030/2101", "Years must be between 1 and 2100. ('2101' specified.)"},
        {"0 0 0 ? * Tue/2", "Invalid cron expression."},
        {"0 0 0 1 Jan/2 *", "Invalid cron expression."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        auto parsed = CronExpression::parse(c.expression);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.error);
    }
    for (const char* good : {"0 0 12 * * ?", "@daily", "*/59 * */23 * */12 Mon-Fri/2", "0 0 0 1 1 * 2030/2100", "0 0/5 8-18 ? * MON-FRI 2030", "0 0 0 1 january,DEC ?",
                             "0\xE3\x80\x80" "0 9 * * *"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(CronExpression::parse(good).has_value());
    }
}

TEST_F(CronExpressionTest, DaylightSavingGapStillMovesForward) {
    set_zone("America/New_York");
    auto cron = CronExpression::parse("0 30 2 * * *").value();  // 02:30 does not exist on 2025-03-09
    const auto after = at("2025-03-08T12:00:00-05:00");
    auto next = cron.next_after(after);
    ASSERT_TRUE(next);
    EXPECT_GT(*next, after);
    EXPECT_LT(*next - after, std::chrono::hours(48));
}

TEST_F(CronExpressionTest, RepeatedHourAtFallBackFiresInBothPassesOnce) {
    set_zone("America/New_York");  // 2025-11-02 02:00 EDT becomes 01:00 EST
    // Every quarter hour of real time, through both passes of 01:xx, each instant once.
    auto quarter = CronExpression::parse("0 */15 * * * *").value();
    std::vector<TimePoint> fired;
    for (auto t = at("2025-11-02T04:40:00Z"); t < at("2025-11-02T08:00:00Z");) {
        auto next = quarter.next_after(t);
        ASSERT_TRUE(next);
        fired.push_back(*next);
        t = *next;
    }
    ASSERT_EQ(fired.front(), at("2025-11-02T04:45:00Z"));
    for (std::size_t i = 1; i < fired.size(); ++i)
        EXPECT_EQ(fired[i] - fired[i - 1], std::chrono::minutes(15)) << util::format_rfc3339_utc(fired[i]);

    struct Case {
        const char* expression;
        const char* after;
        const char* want;
    };
    const Case cases[] = {
        {"0 30 1 * * *", "2025-11-02T01:10:00-04:00", "2025-11-02T01:30:00-04:00"},  // first pass
        {"0 30 1 * * *", "2025-11-02T01:30:00-04:00", "2025-11-02T01:30:00-05:00"},  // then the second
        {"0 30 1 * * *", "2025-11-02T01:30:00-05:00", "2025-11-03T01:30:00-05:00"},
        {"0 0 * * * *", "2025-11-02T01:50:00-04:00", "2025-11-02T01:00:00-05:00"},   // back in the hour
        {"0 45 1 * * *", "2025-11-02T01:50:00-04:00", "2025-11-02T01:45:00-05:00"},
        {"0 0 3 * * *", "2025-11-02T01:50:00-04:00", "2025-11-02T03:00:00-05:00"},
        {"0 30 2 * * *", "2025-03-09T01:00:00-05:00", "2025-03-10T02:30:00-04:00"},  // a skipped time never runs
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expression) + " after " + c.after);
        auto next = CronExpression::parse(c.expression).value().next_after(at(c.after));
        ASSERT_TRUE(next);
        EXPECT_EQ(*next, at(c.want)) << util::format_rfc3339_utc(*next);
    }
}

TEST_F(CronExpressionTest, CountsFieldsAcrossUnicodeWhiteSpace) {
    EXPECT_EQ(CronExpression::count_fields("0  0\t9 *\xE3\x80\x80* *"), 6u);  // U+3000 ideographic space
    EXPECT_EQ(CronExpression::count_fields("  "), 0u);
}

}  // namespace
}  // namespace rudevezivi::task_database
