#include "task_database/time_text.hpp"

#include <fmt/format.h>

#include <ctime>

namespace rudevezivi::task_database {

std::string format_rfc3339(Clock::time_point time, UtcSuffix suffix) {
    using namespace std::chrono;
    auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
    auto secs = floor<seconds>(since_epoch);
    auto nanos = (since_epoch - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            out += fmt::format(".{:06}", nanos / 1'000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    out += suffix == UtcSuffix::Offset ? "+00:00" : "Z";
    return out;
}

std::string now_rfc3339() {
    return format_rfc3339(Clock::now());
}

}  // namespace rudevezivi::task_database
