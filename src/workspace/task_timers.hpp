#pragma once

#include "task_database/task_types.hpp"
#include "unified_timer/timer.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The timers that fire a stored task or a running monetize task. Pure functions of their inputs,
// except `read_monetize_last_run`, which reads one file.
namespace rudevezivi::workspace {

using TimePoint = unified_timer::TimePoint;

// One interval timer "task-<id>" or one cron timer "task-<id>-<n>" per expression. Fails only for a
// schedule mode other than "interval" or "crontab".
[[nodiscard]] util::Result<std::vector<unified_timer::Timer>> build_task_timers(const task_database::Task& task);

// "intervalSeconds" of the publish configuration when it is an integer >= 0, else 43,200.
[[nodiscard]] std::uint64_t monetize_interval_seconds(const util::Json& publish_config);
// The pending run when given (not before now); else last run + interval (not before now); else now.
[[nodiscard]] TimePoint restored_next_execution(std::optional<TimePoint> pending, std::optional<TimePoint> last,
                                                std::uint64_t interval_seconds, TimePoint now);
// The first parsable "- last_run:" line of `.rudevezivi/monetize/<id>/progress.md`.
[[nodiscard]] std::optional<TimePoint> read_monetize_last_run(const std::string& workspace, const std::string& task_id);
// "nextRunAt" (Unix ms, > 0) of `.rudevezivi/monetize/<id>/schedule.json`.
[[nodiscard]] std::optional<TimePoint> read_pending_next_run(const std::string& workspace, const std::string& task_id);

}  // namespace rudevezivi::workspace
