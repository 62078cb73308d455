#pragma once

#include "unified_timer/timer.hpp"
#include "util/json.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The timer of a running monetize task. Pure functions of their inputs, except the two readers,
// which read one file each.
namespace rudevezivi::workspace {

using TimePoint = unified_timer::TimePoint;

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
