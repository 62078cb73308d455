#pragma once

#include "commands/command_registry.hpp"

// The settings page's view of the bridge to the browser extension: the connection test and the
// list of connected extension instances.
namespace rudevezivi::commands {

void register_vorizevovid_commands(CommandRegistry& registry);

}  // namespace rudevezivi::commands
