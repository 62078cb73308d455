#pragma once

#include "commands/command_registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace rudevezivi::shell {
class AppHandle;
}

namespace rudevezivi::commands {

// What the application shell commands need from the application layer above them.
struct AppCommandServices {
    // The X API environment check as JSON; blocking, run on the blocking pool.
    std::function<Json()> detect_environment;
    // Checks, downloads, verifies and installs an update, then restarts; answers an error text
    // on failure and does not return on success.
    std::function<boost::asio::awaitable<util::Result<Json>>(shell::AppHandle&)> install_update;
};

// get_app_version, get_app_env, cancel_close_request, quit_application_command, hide_to_tray,
// show_main_window_command, check_x_api_environment, install_update.
void register_app_commands(CommandRegistry& registry, AppCommandServices services);

}  // namespace rudevezivi::commands
