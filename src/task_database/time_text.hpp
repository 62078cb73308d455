#pragma once

#include "util/time.hpp"

#include <string>

namespace rudevezivi::task_database {

using Clock = util::Clock;

// How a UTC time names its zone: "+00:00" (the form the task records keep) or "Z".
enum class UtcSuffix { Offset, Z };

// RFC 3339 in UTC with 0, 3, 6 or 9 fraction digits, as many as the time needs
// ("2025-03-01T08:00:00.123456+00:00"). Parse with util::parse_rfc3339.
std::string format_rfc3339(Clock::time_point time, UtcSuffix suffix = UtcSuffix::Offset);
std::string now_rfc3339();

}  // namespace rudevezivi::task_database
