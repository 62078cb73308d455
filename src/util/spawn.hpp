#pragma once

#include <spawn.h>

namespace rudevezivi::util {

// Makes a spawned child close every descriptor above standard error, so it holds none of this
// process's sockets, pipes or files whatever their close-on-exec flag. Add it after the actions
// that set up descriptors 0-2.
inline void close_inherited_descriptors(posix_spawn_file_actions_t& actions) {
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

// Marks every descriptor above standard error close-on-exec, before this process replaces itself.
void mark_descriptors_close_on_exec();

}  // namespace rudevezivi::util
