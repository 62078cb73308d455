#pragma once

#include "commands/command_registry.hpp"

// `report_frontend_log`: the web UI's own warnings and errors, written to the application log.
namespace rudevezivi::commands {
void register_logging_commands(CommandRegistry& registry);
}  // namespace rudevezivi::commands
