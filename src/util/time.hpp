#pragma once

#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace rudevezivi::util {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Milliseconds / whole seconds since the Unix epoch (UTC).
[[nodiscard]] std::int64_t now_ms();
[[nodiscard]] std::int64_t now_seconds();

// Millisecond timestamps <-> time points. A time point keeps nanoseconds, so it covers only about
// the years 1678..2262; from_ms saturates a day inside those ends instead of overflowing, and every
// function here treats time points beyond them the same way. to_ms rounds toward the past (floor),
// also before 1970.
[[nodiscard]] TimePoint from_ms(std::int64_t ms);
[[nodiscard]] std::int64_t to_ms(TimePoint time);

// "2026-12-17 19:03:04.123" in the local time zone (TZ), the form of every log line.
[[nodiscard]] std::string format_local_timestamp(TimePoint time);
[[nodiscard]] std::string local_timestamp_now();

// "2026-12-17": the local calendar date of `time`, and of now.
[[nodiscard]] std::string local_date(TimePoint time);
[[nodiscard]] std::string today_local_date();

enum class Fraction { Milliseconds, None };

// RFC 3339 in UTC: "2026-12-17T19:03:04.123Z" (or "2026-12-17T19:03:04Z" with Fraction::None).
[[nodiscard]] std::string format_rfc3339_utc(TimePoint time, Fraction fraction = Fraction::Milliseconds);
[[nodiscard]] std::string format_rfc3339_utc_ms(std::int64_t ms, Fraction fraction = Fraction::Milliseconds);

// Parses an RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". Accepts a lower-case
// 't'/'z' or a space as separator; a fraction of 1..9 digits. A leap second (:60) counts as the next
// second. The zone is required: a time without one is ambiguous and is an error.
[[nodiscard]] Result<TimePoint> parse_rfc3339(std::string_view text);
// The same, as milliseconds since the epoch (fraction beyond milliseconds is floored).
[[nodiscard]] Result<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace rudevezivi::util
