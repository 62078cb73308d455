#pragma once

#include "commands/command_registry.hpp"

// The file browser of the calling window's workspace: list, summarise, preview, create, rename,
// move, delete and reveal entries.
namespace rudevezivi::commands {

void register_file_commands(CommandRegistry& registry);

}  // namespace rudevezivi::commands
