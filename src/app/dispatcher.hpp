#pragma once

#include "app/command_table.hpp"
#include "commands/command_registry.hpp"
#include "shell/app_handle.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace rudevezivi::app {

// Routes every command of the table to the handler its feature registered. Synchronous
// commands run inline on the calling thread; asynchronous ones as a task on the run time.
// A command whose feature has not registered a handler answers a bilingual "not available yet"
// error naming it.
class Dispatcher {
public:
    Dispatcher(commands::CommandRegistry registry, shell::AppHandle& app);

    // False when the name is not in the table (the call is left untouched); otherwise the
    // answer goes to `call.respond`, before returning for synchronous commands.
    bool dispatch(shell::InvokeCall& call);

    // Table names with no handler yet, and registered names the table does not list (never
    // reachable), for start-up diagnostics.
    std::vector<std::string> missing_handlers() const;
    std::vector<std::string> unlisted_handlers() const;

private:
    struct Route {
        const CommandTableEntry* entry;
        const commands::CommandEntry* handler;  // null: feature not built yet
    };
    commands::CommandRegistry registry_;
    shell::AppHandle& app_;
    std::unordered_map<std::string_view, Route> routes_;
};

// "命令 {name} 暂不可用…" / "Command {name} is not available yet…"
std::string not_available_message(std::string_view name);

}  // namespace rudevezivi::app
