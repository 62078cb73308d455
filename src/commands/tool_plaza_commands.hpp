#pragma once

#include "commands/command_registry.hpp"

// The tool plaza: post-sync instances (create, change, pause, resume, delete, read, run now),
// their synced posts and runs, the comment module's switches and lists, and prompt tools.
namespace rudevezivi::commands {

void register_tool_plaza_commands(CommandRegistry& registry);

}  // namespace rudevezivi::commands
