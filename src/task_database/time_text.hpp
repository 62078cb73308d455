#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rudevezivi::task_database {

using Clock = std::chrono::system_clock;

// RFC 3339 in UTC with the offset "+00:00" and 0, 3, 6 or 9 fraction digits, as many as the
// time needs ("2025-03-01T08:00:00.123456+00:00").
std::string format_rfc3339(Clock::time_point time);
std::string now_rfc3339();
// Accepts "T", "t" or a blank between date and time, any number of fraction digits and an
// offset of "Z" or "+HH:MM"/"-HH:MM". Returns nothing for anything else.
std::optional<Clock::time_point> parse_rfc3339(std::string_view text);

std::int64_t unix_millis(Clock::time_point time);
std::int64_t now_unix_millis();
std::int64_t now_unix_seconds();

}  // namespace rudevezivi::task_database
