#pragma once

#include "util/result.hpp"

#include <bitset>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace rudevezivi::task_database {

// A cron expression of 6 or 7 fields: second minute hour day-of-month month day-of-week [year].
// Day of week 1-7 from Sunday; months and days may be English names in any case; lists, ranges
// and steps ("1,5", "2-6", "*/15", "10-50/10"); "?" stands for "*". Day of month and day of week
// must both match. Evaluated in the local time zone of the process.
class CronSchedule {
public:
    [[nodiscard]] static util::Result<CronSchedule> parse(std::string_view expression);
    // Fields separated by runs of (Unicode) white space.
    static std::size_t count_fields(std::string_view expression);

    // The first whole second strictly after `after` that matches, or nothing before year 2101.
    std::optional<std::chrono::system_clock::time_point> next_after(std::chrono::system_clock::time_point after) const;

private:
    std::bitset<60> seconds_;
    std::bitset<60> minutes_;
    std::bitset<24> hours_;
    std::bitset<32> days_of_month_;  // 1..31
    std::bitset<13> months_;         // 1..12
    std::bitset<8> days_of_week_;    // 1..7, 1 = Sunday
    std::bitset<131> years_;         // 1970..2100
};

}  // namespace rudevezivi::task_database
