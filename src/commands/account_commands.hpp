#pragma once

#include "commands/command_registry.hpp"

// The X account commands: the views of accounts seen through the browser extension, taking them
// into and out of management, the management flag of X OAuth accounts and the sync-now commands.
namespace rudevezivi::commands {

void register_account_commands(CommandRegistry& registry);

}  // namespace rudevezivi::commands
