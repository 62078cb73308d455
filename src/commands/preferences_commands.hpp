#pragma once

#include "commands/command_registry.hpp"
#include "services/local_bridge/startup.hpp"
#include "services/settings_records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// UI commands of the settings page: interface preferences, the local bridge panel and the X
// credentials. Parts that belong to subsystems started later (the tray, the bridge run time, the
// open workspace's timers) are reached through the hooks below, which the app installs at start;
// a hook that is not installed answers a bilingual "not available yet" error, or the plain truth
// where there is one (no bridge has been started: stopped, no rate-limit data).
namespace rudevezivi::commands {

// A listening address that is taken; the bridge start-up finds and describes them.
using PortConflict = services::local_bridge::startup::PortConflict;

// The X OAuth sync timer of the open workspace, as `update_x_oauth_config` refreshes it.
struct XOAuthSyncTimer {
    std::string id = "system-x-oauth-sync";
    std::string name = "X OAuth Account Sync";
    std::string executor = "x_oauth_sync";
    std::uint64_t interval_seconds = 1;
    std::uint8_t priority = 100;
    // As the workspace start registers it: kept out of the run queue (it does not fire by itself).
    bool enabled = false;
    // Metadata {} and next run "now" are the same as at the workspace start.
};
// Interval of the timer for a stored `sync_interval_ms`: whole seconds, at least 1.
XOAuthSyncTimer x_oauth_sync_timer(std::uint64_t sync_interval_ms);

struct PreferencesHooks {
    // Rebuilds the tray menu in the current language (never fails the caller).
    std::function<void()> refresh_tray_menu;
    // runtime::restart_async: nothing, or the user-facing error text.
    std::function<boost::asio::awaitable<util::Result<void>>()> restart_bridge;
    // The stop of the bridge; always succeeds.
    std::function<void()> stop_bridge;
    // VorizEvovidRuntimeStatus as JSON ("state", optional "detail", "conflicts").
    std::function<util::Json()> runtime_status;
    // RateLimiter::snapshot as a JSON list, or none when no bridge is running.
    std::function<std::optional<util::Json>()> rate_limit_snapshot;
    // Port test; defaults to the bridge start-up's check_port_conflicts.
    std::function<std::vector<PortConflict>(const std::vector<std::pair<std::string, services::VorizEvovidAddressConfig>>&)>
        check_port_conflicts;
    // Refreshes the open workspace's X OAuth timer. Answers false when no workspace is open
    // (nothing to refresh), true after a refresh, or the refresh's error text. `before_refresh`
    // runs while the workspace slot is held and returns the timer to register (or an error).
    std::function<boost::asio::awaitable<util::Result<bool>>(
        std::function<util::Result<XOAuthSyncTimer>(const std::string& workspace_path)> before_refresh)>
        refresh_x_oauth_timer;
};
// Installs the hooks, replacing earlier ones; a field left empty uses its default.
void set_preferences_hooks(PreferencesHooks hooks);

void register_preferences_commands(CommandRegistry& registry);

}  // namespace rudevezivi::commands
