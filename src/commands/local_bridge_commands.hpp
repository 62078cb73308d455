#pragma once

#include "commands/preferences_commands.hpp"

// The local bridge behind the settings page: the app calls this on the hooks it is about to
// install with set_preferences_hooks, after (or before) starting the bridge with
// services::local_bridge::startup::start.
namespace rudevezivi::commands {

// Fills restart_bridge, stop_bridge, runtime_status, rate_limit_snapshot and check_port_conflicts;
// other fields are left as they are.
void fill_local_bridge_preferences_hooks(PreferencesHooks& hooks);

}  // namespace rudevezivi::commands
