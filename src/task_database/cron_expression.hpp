#pragma once

#include "util/result.hpp"

#include <bitset>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace rudevezivi::task_database {

// A cron schedule: a shorthand (@yearly, @monthly, @weekly, @daily, @hourly) or six or seven
// fields, seconds first: second minute hour day-of-month month day-of-week [year]. Fields are
// separated by runs of (Unicode) white space. Day of week runs 1-7 from Sunday; months and
// weekdays accept English names in any case; lists, ranges and steps ("1,5", "2-6", "*/15",
// "10-50/10"); "?" means any value in the two day fields. Day of month and day of week must both
// match.
class CronExpression {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // Errors are the parser's own English texts ("Invalid cron expression.", "Minutes must be
    // less than 60. ('75' specified.)", ...).
    [[nodiscard]] static util::Result<CronExpression> parse(std::string_view text);
    // Number of fields separated by runs of (Unicode) white space.
    [[nodiscard]] static std::size_t count_fields(std::string_view text);

    // The first whole second strictly after `now` that matches, in the process's local time
    // zone; nothing when the schedule has no later occurrence (years end at 2100). Local times
    // that a daylight-saving change skips do not occur; those of an hour it repeats occur in
    // both passes.
    [[nodiscard]] std::optional<TimePoint> next_after(TimePoint now) const;

private:
    // Moves the wall-clock time forward to the first one (inclusive) whose fields all match;
    // false past 2100.
    bool next_wall_match(int& year, int& month, int& day, int& hour, int& minute, int& second) const;

    std::bitset<60> seconds_;
    std::bitset<60> minutes_;
    std::bitset<24> hours_;
    std::bitset<32> days_of_month_;  // 1..31
    std::bitset<13> months_;         // 1..12
    std::bitset<8> days_of_week_;    // 1..7, 1 = Sunday
    std::bitset<131> years_;         // 1970..2100
};

}  // namespace rudevezivi::task_database
