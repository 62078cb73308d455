#include "workspace/task_timers.hpp"

#include "services/logging.hpp"
#include "task_database/time_text.hpp"
#include "util/files.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace rudevezivi::workspace {

namespace {

std::optional<TimePoint> parse_time(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    auto parsed = task_database::parse_rfc3339(*text);
    if (!parsed)
        return std::nullopt;
    return std::chrono::time_point_cast<TimePoint::duration>(*parsed);
}

std::filesystem::path monetize_doc_dir(const std::string& workspace, const std::string& task_id) {
    return std::filesystem::path(workspace) / ".rudevezivi" / "monetize" / task_id;
}

}  // namespace

util::Result<std::vector<unified_timer::Timer>> build_task_timers(const task_database::Task& task) {
    const bool interval = task.schedule_mode == std::optional<std::string>("interval");
    const bool crontab = task.schedule_mode == std::optional<std::string>("crontab");
    if (!interval && !crontab) {
        const std::string mode = task.schedule_mode ? fmt::format("Some(\"{}\")", *task.schedule_mode) : "None";
        return util::fail(fmt::format("Invalid schedule_mode for task {}: {} (expected \"crontab\" or \"interval\")",
                                      task.id, mode));
    }
    const bool ai_session = task.execution_mode == "ai_session";
    util::Json metadata = util::Json::object();
    if (ai_session) {
        metadata["task_id"] = task.id;
    } else {
        metadata["script_path"] = task.script_path;
        metadata["task_id"] = task.id;
        metadata["timeout"] = task.timeout.value_or(3600);
    }
    auto make = [&](unified_timer::TimerType type, std::string id) {
        unified_timer::Timer timer;
        timer.timer_type = std::move(type);
        timer.id = std::move(id);
        timer.name = task.name;
        timer.executor = ai_session ? "task_ai_session" : "python_script";
        timer.metadata = metadata;
        timer.last_execution = parse_time(task.last_execution_time);
        timer.enabled = true;
        timer.priority = 50;
        return timer;
    };
    std::vector<unified_timer::Timer> timers;
    if (interval) {
        if (!task.interval_seconds)
            return timers;
        // The core takes an unsigned period; a negative stored value becomes 0, which it refuses to run.
        const auto period = static_cast<std::uint64_t>(std::max<std::int64_t>(*task.interval_seconds, 0));
        auto timer = make(unified_timer::Interval{period}, "task-" + task.id);
        timer.next_execution = parse_time(task.next_execution_time);
        timers.push_back(std::move(timer));
        return timers;
    }
    for (std::size_t n = 0; n < task.schedules.size(); ++n)
        timers.push_back(make(unified_timer::Cron{task.schedules[n]}, fmt::format("task-{}-{}", task.id, n)));
    return timers;
}

std::uint64_t monetize_interval_seconds(const util::Json& publish_config) {
    constexpr std::uint64_t fallback = 43200;
    if (!publish_config.is_object())
        return fallback;
    auto it = publish_config.find("intervalSeconds");
    if (it == publish_config.end())
        return fallback;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return fallback;
}

TimePoint restored_next_execution(std::optional<TimePoint> pending, std::optional<TimePoint> last,
                                  std::uint64_t interval_seconds, TimePoint now) {
    if (pending)
        return *pending > now ? *pending : now;
    if (last) {
        // Saturate instead of overflowing the clock for absurd intervals.
        const auto max_seconds = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max() - *last).count();
        if (interval_seconds >= static_cast<std::uint64_t>(std::max<std::int64_t>(max_seconds, 0)))
            return TimePoint::max();
        const auto candidate = *last + std::chrono::seconds(static_cast<std::int64_t>(interval_seconds));
        return candidate > now ? candidate : now;
    }
    return now;
}

std::optional<TimePoint> read_monetize_last_run(const std::string& workspace, const std::string& task_id) {
    auto text = util::read_file(monetize_doc_dir(workspace, task_id) / "progress.md");
    if (!text || !util::is_valid_utf8(*text))
        return std::nullopt;
    for (auto line : util::split(*text, "\n")) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string_view rest = util::trim_start(line);
        if (rest.size() < 11 || !rest.starts_with("- last_run:"))
            continue;
        auto value = util::trim(rest.substr(rest.find(':') + 1));
        if (auto parsed = parse_time(std::string(value)))
            return parsed;
    }
    return std::nullopt;
}

std::optional<TimePoint> read_pending_next_run(const std::string& workspace, const std::string& task_id) {
    const auto file = monetize_doc_dir(workspace, task_id) / "schedule.json";
    auto text = util::read_file(file);
    if (!text)
        return std::nullopt;
    auto json = util::parse_json(*text);
    if (!json) {
        services::logging::warn("rudevezivi::workspace_context", "[MonetizeSchedule] unreadable {}, ignoring: {}",
                                file.string(), json.error());
        return std::nullopt;
    }
    auto it = json->find("nextRunAt");
    if (!json->is_object() || it == json->end() || !it->is_number_integer())
        return std::nullopt;
    const auto ms = it->get<std::int64_t>();
    // Beyond about the year 2255 a nanosecond time point would overflow.
    if (ms <= 0 || ms > 9'000'000'000'000)
        return std::nullopt;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace rudevezivi::workspace
