#pragma once

#include "task_database/task_types.hpp"
#include "unified_timer/timer.hpp"
#include "util/result.hpp"

#include <vector>

namespace rudevezivi::unified_timer {

// What an interval timer makes of the next run stored with its task.
enum class StoredNextRun {
    // Taken as stored, also when it lies in the past (the registry then fires the timer at once).
    Keep,
    // A missing or past next run becomes the next occurrence after now, so a run missed while
    // the workspace was closed is not made up.
    MoveMissedForward,
};

// The timers of a stored task: one Cron timer per expression ("task-<id>-<n>", no next run: the
// registry computes it) for "crontab", one Interval timer ("task-<id>") for "interval" unless the
// task has no positive interval. Looks at neither type, status nor enabled flag. Fails only for a
// schedule mode other than "interval" or "crontab".
[[nodiscard]] util::Result<std::vector<Timer>> build_task_timers(const task_database::Task& task,
                                                                 StoredNextRun next_run);

}  // namespace rudevezivi::unified_timer
