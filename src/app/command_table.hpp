#pragma once

#include <span>
#include <string_view>

namespace rudevezivi::app {

// One command the web UI may invoke.
struct CommandTableEntry {
    std::string_view name;       // exact, case-sensitive
    int subsystem;               // owner of the handler
    bool async;                  // runs as a task of the run time (else inline in the dispatch)
    std::string_view arguments;  // argument keys with their types, "none" for no UI arguments
};

// The whole vocabulary of the dispatcher: every name the UI may send, and no other.
std::span<const CommandTableEntry> command_table();

}  // namespace rudevezivi::app
