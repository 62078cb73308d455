#include "unified_timer/task_timers.hpp"

#include "util/json.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace rudevezivi::unified_timer {
namespace {

// A stored RFC 3339 time; nothing when absent or unparsable.
std::optional<TimePoint> stored_time(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    auto parsed = util::parse_rfc3339(*text);
    if (!parsed)
        return std::nullopt;
    return *parsed;
}

}  // namespace

util::Result<std::vector<Timer>> build_task_timers(const task_database::Task& task, StoredNextRun next_run) {
    const bool interval = task.schedule_mode == std::optional<std::string>("interval");
    const bool crontab = task.schedule_mode == std::optional<std::string>("crontab");
    if (!interval && !crontab) {
        const std::string mode = task.schedule_mode ? fmt::format("Some(\"{}\")", *task.schedule_mode) : "None";
        return util::fail(fmt::format("Invalid schedule_mode for task {}: {} (expected \"crontab\" or \"interval\")",
                                      task.id, mode));
    }
    const bool ai_session = task.execution_mode == "ai_session";
    const auto metadata = ai_session ? util::Json{{"task_id", task.id}}
                                     : util::Json{{"script_path", task.script_path},
                                                  {"task_id", task.id},
                                                  {"timeout", task.timeout.value_or(3600)}};
    const auto last = stored_time(task.last_execution_time);
    auto make = [&](TimerType type, std::string id) {
        Timer timer{std::move(type), std::move(id), task.name, ai_session ? "task_ai_session" : "python_script",
                    metadata};
        timer.last_execution = last;
        timer.enabled = true;
        timer.priority = 50;
        return timer;
    };
    std::vector<Timer> timers;
    if (crontab) {
        for (std::size_t n = 0; n < task.schedules.size(); ++n)
            timers.push_back(make(Cron{task.schedules[n]}, fmt::format("task-{}-{}", task.id, n)));
        return timers;
    }
    // The timer core cannot run a period of zero; a task without a positive one gets no timer.
    if (!task.interval_seconds || *task.interval_seconds <= 0)
        return timers;
    auto timer = make(Interval{static_cast<std::uint64_t>(*task.interval_seconds)}, "task-" + task.id);
    timer.next_execution = stored_time(task.next_execution_time);
    if (next_run == StoredNextRun::MoveMissedForward) {
        const auto now = Clock::now();
        if (!timer.next_execution || *timer.next_execution <= now)
            timer.next_execution = timer.calculate_next_execution(now);
    }
    timers.push_back(std::move(timer));
    return timers;
}

}  // namespace rudevezivi::unified_timer
