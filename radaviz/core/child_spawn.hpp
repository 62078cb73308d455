#pragma once

#include <spawn.h>

namespace radaviz::core {

// Initialises spawn attributes for a child that leads a new process group (so the whole group
// can be ended with it), blocks no signal and has SIGPIPE at its default action. The caller
// releases them with posix_spawnattr_destroy.
void init_group_leader_attributes(posix_spawnattr_t& attributes);

}  // namespace radaviz::core
