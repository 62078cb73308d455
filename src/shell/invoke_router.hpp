#pragma once

#include "shell/shell.hpp"

namespace rudevezivi::app_context {
struct AppContext;
}

namespace rudevezivi::shell {

// Routes one call from a page: "plugin:" operations are checked against the capability table
// and run by the shell's facilities; anything else goes to the host's command dispatcher.
// Every call is answered: unknown names with "Command {} not found", refused operations with
// "Command {} not allowed by ACL".
void route_invoke(Shell& shell, ShellHost& host, const app_context::AppContext& context, InvokeCall call);

// The text every shell sends when the page's bridge script is installed (GTK, browser).
// `transport` is the script that defines `send(text)` for the bridge.
std::string bridge_script(std::string_view window_label, std::string_view transport);

}  // namespace rudevezivi::shell
