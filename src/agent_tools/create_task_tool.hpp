#pragma once

#include "task_database/task_types.hpp"

#include <filesystem>
#include <functional>

// What the application does once the task tool has stored a task: announce it to the windows and
// register its timers when `workspace` (where the row was stored) is the workspace open in the
// application. Installed by the task commands at start-up.
namespace rudevezivi::agent_tools {

using TaskCreatedHandler =
    std::function<void(const task_database::Task& task, const std::filesystem::path& workspace)>;
void set_task_created_handler(TaskCreatedHandler handler);

}  // namespace rudevezivi::agent_tools
