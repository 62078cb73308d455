#include "unified_timer/timer.hpp"

#include "task_database/cron_expression.hpp"
#include "task_database/time_text.hpp"

#include <cmath>
#include <limits>

namespace rudevezivi::unified_timer {
namespace {

// The latest instant a TimePoint holds, minus a margin, in whole seconds since the epoch.
constexpr std::int64_t max_seconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 86'400;

std::optional<TimePoint> add_seconds(TimePoint base, long double seconds) {
    const auto base_seconds = std::chrono::duration_cast<std::chrono::seconds>(base.time_since_epoch()).count();
    if (seconds < 0 || static_cast<long double>(base_seconds) + seconds > static_cast<long double>(max_seconds))
        return std::nullopt;
    return base + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::optional<TimePoint> next_interval(const Interval& interval, const std::optional<TimePoint>& last, TimePoint now) {
    if (interval.period_seconds == 0)
        return std::nullopt;
    const auto period = static_cast<long double>(interval.period_seconds);
    if (!last)
        return add_seconds(now, period);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
    long double periods = std::floor(static_cast<long double>(elapsed) / period);
    if (periods < 0)
        periods = 0;
    return add_seconds(*last, (periods + 1) * period);
}

}  // namespace

std::optional<TimePoint> Timer::calculate_next_execution(TimePoint now) const {
    struct Visitor {
        const Timer& timer;
        TimePoint now;
        std::optional<TimePoint> operator()(const Interval& interval) const {
            return next_interval(interval, timer.last_execution, now);
        }
        std::optional<TimePoint> operator()(const Cron& cron) const {
            auto parsed = task_database::CronExpression::parse(cron.expression);
            if (!parsed)
                return std::nullopt;
            return parsed->next_after(now);
        }
        std::optional<TimePoint> operator()(const Once& once) const {
            if (once.at > now)
                return once.at;
            return std::nullopt;
        }
        std::optional<TimePoint> operator()(const Unscheduled&) const { return std::nullopt; }
    };
    return std::visit(Visitor{*this, now}, timer_type);
}

bool fires_before(const std::optional<TimePoint>& a_next, std::uint8_t a_priority, std::string_view a_id,
                  const std::optional<TimePoint>& b_next, std::uint8_t b_priority, std::string_view b_id) {
    if (!a_next && b_next)
        return true;
    if (a_next && !b_next)
        return false;
    if (a_next && b_next && *a_next != *b_next)
        return *a_next < *b_next;
    if (a_priority != b_priority)
        return a_priority > b_priority;
    return a_id > b_id;  // std::string_view compares bytes as unsigned char
}

bool fires_before(const Timer& a, const Timer& b) {
    return fires_before(a.next_execution, a.priority, a.id, b.next_execution, b.priority, b.id);
}

std::string format_time(TimePoint time) {
    return task_database::format_rfc3339(time, task_database::UtcSuffix::Z);
}

std::string format_optional_time(const std::optional<TimePoint>& time) {
    return time ? format_time(*time) : std::string("None");
}

bool is_timer_of_task(std::string_view timer_id, std::string_view task_id) {
    constexpr std::string_view prefix = "task-";
    if (!timer_id.starts_with(prefix))
        return false;
    const auto rest = timer_id.substr(prefix.size());
    if (!rest.starts_with(task_id))
        return false;
    const auto tail = rest.substr(task_id.size());
    return tail.empty() || tail.front() == '-';
}

}  // namespace rudevezivi::unified_timer
