#include "util/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>

namespace rudevezivi::util {
namespace {
using namespace std::chrono;

// Time points are clamped a day inside the clock's range, so the floor and calendar arithmetic below
// (which briefly steps past the value) cannot overflow.
constexpr auto margin = hours(24);
constexpr TimePoint earliest = TimePoint::min() + margin;
constexpr TimePoint latest = TimePoint::max() - margin;

TimePoint clamp_time(TimePoint time) {
    return std::clamp(time, earliest, latest);
}

// Whole seconds and milliseconds (0..999) of a time point, floored so times before 1970 work too.
struct SplitTime {
    std::time_t seconds;
    int millis;
};

SplitTime split(TimePoint time) {
    time = clamp_time(time);
    auto secs = floor<seconds>(time);
    auto millis = duration_cast<milliseconds>(time - secs).count();
    return {static_cast<std::time_t>(secs.time_since_epoch().count()), static_cast<int>(millis)};
}

// Local broken-down time; a zeroed 1970-01-01 if the C library cannot convert (never for in-range times).
std::tm local_tm(std::time_t seconds) {
    std::tm out{};
    if (::localtime_r(&seconds, &out) == nullptr) {
        out = std::tm{};
        out.tm_year = 70;
        out.tm_mday = 1;
    }
    return out;
}

// Reads exactly `count` digits at `pos`, advancing it.
bool read_digits(std::string_view text, std::size_t& pos, int count, int& value) {
    if (pos + static_cast<std::size_t>(count) > text.size())
        return false;
    value = 0;
    for (int i = 0; i < count; ++i) {
        char c = text[pos + static_cast<std::size_t>(i)];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(count);
    return true;
}

bool expect_char(std::string_view text, std::size_t& pos, char wanted) {
    if (pos >= text.size() || text[pos] != wanted)
        return false;
    ++pos;
    return true;
}

}  // namespace

std::int64_t now_ms() {
    return to_ms(Clock::now());
}

std::int64_t now_seconds() {
    return floor<seconds>(Clock::now()).time_since_epoch().count();
}

TimePoint from_ms(std::int64_t ms) {
    constexpr auto lowest = duration_cast<milliseconds>(earliest.time_since_epoch()).count();
    constexpr auto highest = duration_cast<milliseconds>(latest.time_since_epoch()).count();
    return TimePoint(duration_cast<TimePoint::duration>(milliseconds(std::clamp(ms, lowest, highest))));
}

std::int64_t to_ms(TimePoint time) {
    return floor<milliseconds>(clamp_time(time)).time_since_epoch().count();
}

std::string format_local_timestamp(TimePoint time) {
    auto [seconds, millis] = split(time);
    std::tm tm = local_tm(seconds);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::string local_timestamp_now() {
    return format_local_timestamp(Clock::now());
}

std::string local_date(TimePoint time) {
    std::tm tm = local_tm(split(time).seconds);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string today_local_date() {
    return local_date(Clock::now());
}

std::string format_rfc3339_utc(TimePoint time, Fraction fraction) {
    time = clamp_time(time);
    auto day = floor<days>(time);
    year_month_day date(day);
    hh_mm_ss clock(floor<milliseconds>(time - day));
    auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                            static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                            clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    if (fraction == Fraction::Milliseconds)
        text += fmt::format(".{:03}", clock.subseconds().count());
    text += 'Z';
    return text;
}

std::string format_rfc3339_utc_ms(std::int64_t ms, Fraction fraction) {
    return format_rfc3339_utc(from_ms(ms), fraction);
}

Result<TimePoint> parse_rfc3339(std::string_view text) {
    auto bad = [&](std::string_view why) {
        return fail(fmt::format("invalid date-time \"{}\": {}", text.substr(0, 64), why));
    };
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_digits(text, pos, 4, year) || !expect_char(text, pos, '-') || !read_digits(text, pos, 2, month) ||
        !expect_char(text, pos, '-') || !read_digits(text, pos, 2, day))
        return bad("expected YYYY-MM-DD");
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' '))
        return bad("expected 'T' after the date");
    ++pos;
    if (!read_digits(text, pos, 2, hour) || !expect_char(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
        !expect_char(text, pos, ':') || !read_digits(text, pos, 2, second))
        return bad("expected HH:MM:SS");

    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (digits < 9) {
                nanos = nanos * 10 + (text[pos] - '0');
                ++digits;
            }
            ++pos;
        }
        if (digits == 0)
            return bad("expected digits after '.'");
        for (int i = digits; i < 9; ++i)
            nanos *= 10;
    }

    int offset_minutes = 0;
    if (pos >= text.size())
        return bad("missing time zone (Z or +hh:mm)");
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int offset_hours = 0, offset_mins = 0;
        if (!read_digits(text, pos, 2, offset_hours) || !expect_char(text, pos, ':') ||
            !read_digits(text, pos, 2, offset_mins))
            return bad("expected zone offset +hh:mm");
        if (offset_hours > 23 || offset_mins > 59)
            return bad("zone offset out of range");
        offset_minutes = sign * (offset_hours * 60 + offset_mins);
    } else {
        return bad("expected Z or a zone offset");
    }
    if (pos != text.size())
        return bad("unexpected text after the time zone");

    year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok())
        return bad("no such date");
    if (hour > 23 || minute > 59 || second > 60)
        return bad("time out of range");

    // Nanosecond time points cover about 1678..2262; check in seconds before converting.
    auto total = sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) + seconds(second) -
                 minutes(offset_minutes);
    if (total < duration_cast<seconds>(earliest.time_since_epoch()) ||
        total > duration_cast<seconds>(latest.time_since_epoch()))
        return bad("outside the supported range of years");
    return TimePoint(duration_cast<TimePoint::duration>(total) + duration_cast<TimePoint::duration>(nanoseconds(nanos)));
}

Result<std::int64_t> parse_rfc3339_ms(std::string_view text) {
    auto time = RDZ_TRY(parse_rfc3339(text));
    return to_ms(time);
}

}  // namespace rudevezivi::util
