#include "util/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace rudevezivi::util {
namespace {

constexpr std::int64_t sample_ms = 1797534184123;  // 2026-12-17T19:03:04.123Z

// Sets TZ for one test and restores the previous value afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

TEST(LocalTimeTest, FormatsInTheLocalZoneWithMilliseconds) {
    struct Case {
        const char* zone;
        std::int64_t ms;
        const char* timestamp;
        const char* date;
    };
    const Case cases[] = {
        {"UTC0", sample_ms, "2026-12-17 19:03:04.123", "2026-12-17"},
        {"<+08>-8", sample_ms, "2026-12-18 03:03:04.123", "2026-12-18"},  // crosses local midnight
        {"<-0530>5:30", sample_ms, "2026-12-17 13:33:04.123", "2026-12-17"},
        {"UTC0", 0, "1970-01-01 00:00:00.000", "1970-01-01"},
        {"UTC0", -1, "1969-12-31 23:59:59.999", "1969-12-31"},  // floors before the epoch
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.zone << " " << c.ms);
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(format_local_timestamp(from_ms(c.ms)), c.timestamp);
        EXPECT_EQ(local_date(from_ms(c.ms)), c.date);
    }
}

TEST(LocalTimeTest, NowHasTheLogLineShape) {
    ScopedTimeZone zone("<+08>-8");
    EXPECT_THAT(local_timestamp_now(),
                testing::MatchesRegex(R"([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9])"));
    EXPECT_THAT(today_local_date(), testing::MatchesRegex(R"([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])"));
}

TEST(ClockTest, NowIsInMillisecondsAndSeconds) {
    auto before = std::chrono::floor<std::chrono::milliseconds>(Clock::now()).time_since_epoch().count();
    auto ms = now_ms();
    auto seconds = now_seconds();
    auto after = std::chrono::floor<std::chrono::milliseconds>(Clock::now()).time_since_epoch().count();
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    EXPECT_GE(seconds, before / 1000);
    EXPECT_LE(seconds, after / 1000);
}

TEST(ClockTest, MillisecondConversionsRoundTripAndSaturate) {
    for (std::int64_t ms : {std::int64_t{0}, std::int64_t{-1}, sample_ms, std::int64_t{-5000000000000}}) {
        SCOPED_TRACE(ms);
        EXPECT_EQ(to_ms(from_ms(ms)), ms);
    }
    // The ends saturate instead of wrapping around, and stay usable.
    EXPECT_GT(from_ms(INT64_MAX), from_ms(9000000000000));
    EXPECT_LT(from_ms(INT64_MIN), from_ms(-9000000000000));
    EXPECT_EQ(from_ms(INT64_MAX), from_ms(INT64_MAX - 1));
    EXPECT_THAT(format_rfc3339_utc(from_ms(INT64_MAX)), testing::StartsWith("2262-04-"));
    EXPECT_THAT(format_rfc3339_utc(TimePoint::min()), testing::StartsWith("1677-09-"));
    EXPECT_EQ(to_ms(TimePoint::max()), to_ms(from_ms(INT64_MAX)));
    EXPECT_EQ(to_ms(from_ms(sample_ms) + std::chrono::microseconds(999)), sample_ms);
    EXPECT_EQ(to_ms(from_ms(0) - std::chrono::microseconds(1)), -1);
}

TEST(Rfc3339Test, FormatsUtc) {
    EXPECT_EQ(format_rfc3339_utc_ms(sample_ms), "2026-12-17T19:03:04.123Z");
    EXPECT_EQ(format_rfc3339_utc_ms(sample_ms, Fraction::None), "2026-12-17T19:03:04Z");
    EXPECT_EQ(format_rfc3339_utc_ms(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(format_rfc3339_utc_ms(951782400000), "2000-02-29T00:00:00.000Z");
    ScopedTimeZone zone("<+08>-8");  // the local zone must not leak into UTC output
    EXPECT_EQ(format_rfc3339_utc(from_ms(0)), "1970-01-01T00:00:00.000Z");
}

struct ParseCase {
    const char* text;
    std::optional<std::int64_t> want;  // nullopt: must fail
};
const ParseCase parse_cases[] = {
    {"2026-12-17T19:03:04.123Z", sample_ms},
    {"2026-12-17t19:03:04.123z", sample_ms},
    {"2026-12-17 19:03:04.123Z", sample_ms},
    {"2026-12-18T03:03:04.123+08:00", sample_ms},
    {"2026-12-17T13:33:04.123-05:30", sample_ms},
    {"2026-12-17T19:03:04.123456789Z", sample_ms},  // floored to milliseconds
    {"2026-12-17T19:03:04.1239999999Z", sample_ms},  // digits beyond nanoseconds ignored
    {"2026-12-17T19:03:04.1Z", sample_ms - 23},
    {"2026-12-17T19:03:04Z", sample_ms - 123},
    {"2000-02-29T00:00:00Z", 951782400000},
    {"1969-12-31T23:59:59.999Z", -1},
    {"2025-12-31T23:59:60Z", 1767225600000},  // leap second
    {"2026-12-17T19:03:04", std::nullopt},     // no zone
    {"2026-12-17", std::nullopt},
    {"", std::nullopt},
    {"2026-13-01T00:00:00Z", std::nullopt},
    {"2026-02-29T00:00:00Z", std::nullopt},
    {"2026-04-31T00:00:00Z", std::nullopt},
    {"2026-12-17T24:00:00Z", std::nullopt},
    {"2026-12-17T19:60:00Z", std::nullopt},
    {"2026-12-17T19:03:04+24:00", std::nullopt},
    {"2026-12-17T19:03:04+0800", std::nullopt},
    {"2026-12-17T19:03:04.Z", std::nullopt},
    {"2026-12-17T19:03:04Z ", std::nullopt},
    {"2026-1-17T19:03:04Z", std::nullopt},
    {"+026-12-17T19:03:04Z", std::nullopt},
    {"9999-12-31T23:59:59Z", std::nullopt},  // beyond what a time point holds
};
class ParseRfc3339Test : public testing::TestWithParam<ParseCase> {};
TEST_P(ParseRfc3339Test, ParsesOrExplains) {
    const auto& c = GetParam();
    auto got = parse_rfc3339_ms(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? std::to_string(*got) : got.error());
    if (c.want)
        EXPECT_EQ(*got, *c.want);
    else
        EXPECT_THAT(got.error(), testing::HasSubstr("invalid date-time"));
}
INSTANTIATE_TEST_SUITE_P(All, ParseRfc3339Test, testing::ValuesIn(parse_cases));

TEST(Rfc3339Test, FormatThenParseRoundTrips) {
    for (std::int64_t ms : {std::int64_t{0}, std::int64_t{-1}, sample_ms, std::int64_t{-6000000000000},
                            std::int64_t{7000000000000}}) {
        SCOPED_TRACE(ms);
        auto parsed = parse_rfc3339_ms(format_rfc3339_utc_ms(ms));
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, ms);
    }
}

}  // namespace
}  // namespace rudevezivi::util
