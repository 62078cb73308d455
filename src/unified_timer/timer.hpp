#pragma once

#include "util/json.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace rudevezivi::unified_timer {

// UTC instants with nanoseconds.
using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Fires every `period_seconds`, counted from the last run (or from now when it never ran).
struct Interval {
    std::uint64_t period_seconds = 0;
};
// A cron expression, evaluated in the local time zone each time it is needed.
struct Cron {
    std::string expression;
};
// Fires once at `at`.
struct Once {
    TimePoint at;
};
// Never fires; the text and number are free for the creator.
struct Unscheduled {
    std::string text;
    std::optional<std::int64_t> number;
};

using TimerType = std::variant<Interval, Cron, Once, Unscheduled>;

// One scheduled job of a workspace. A plain value, copied at every hand-over.
struct Timer {
    TimerType timer_type;
    std::string id;
    std::string name;
    std::string executor;  // registered executor name
    util::Json metadata;   // handed unchanged to the executor
    std::optional<TimePoint> next_execution;
    std::optional<TimePoint> last_execution;
    bool enabled = true;
    std::uint8_t priority = 0;

    // The next occurrence strictly after `now` by the rules of the kind; reads no clock.
    [[nodiscard]] std::optional<TimePoint> calculate_next_execution(TimePoint now) const;
};

// Queue order: true when `a` leaves the queue before `b`. Timers without a next execution first,
// then the earlier next execution, then the higher priority, then the greater id (bytewise).
[[nodiscard]] bool fires_before(const std::optional<TimePoint>& a_next, std::uint8_t a_priority, std::string_view a_id,
                                const std::optional<TimePoint>& b_next, std::uint8_t b_priority, std::string_view b_id);
[[nodiscard]] bool fires_before(const Timer& a, const Timer& b);

// RFC 3339 in UTC with "Z"; the fraction is left out when zero, else 3, 6 or 9 digits, the fewest
// that show it exactly.
[[nodiscard]] std::string format_time(TimePoint time);
[[nodiscard]] std::string format_optional_time(const std::optional<TimePoint>& time);  // "None" when absent

// True for "task-<id>" and for ids beginning "task-<id>-".
[[nodiscard]] bool is_timer_of_task(std::string_view timer_id, std::string_view task_id);

}  // namespace rudevezivi::unified_timer
