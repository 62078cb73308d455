#pragma once

#include "commands/command_registry.hpp"

// The publish form's pre-check of local media against each chosen platform's publishing limits.
namespace rudevezivi::commands {

void register_media_limit_commands(CommandRegistry& registry);

}  // namespace rudevezivi::commands
