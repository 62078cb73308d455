#pragma once

#include "services/local_bridge/config.hpp"
#include "services/local_bridge/restapi/app_handle.hpp"
#include "services/settings_records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Starting, restarting and stopping the local bridge from the saved settings, and its status.
namespace rudevezivi::services::local_bridge::startup {

enum class RuntimeState { Running, Stopped, PortConflict, Failed };
std::string_view state_name(RuntimeState state);  // "running", "stopped", "portConflict", "failed"

struct PortConflict {
    std::string service;  // "Duduzivir WebSocket" or "REST API"
    std::string ip;
    std::uint16_t port = 0;
    bool operator==(const PortConflict&) const = default;
};
// {"service", "ip", "port"}.
util::Json to_json(const PortConflict& conflict);

struct RuntimeStatus {
    RuntimeState state = RuntimeState::Stopped;
    std::optional<std::string> detail;
    std::vector<PortConflict> conflicts;
};
// {"state", "detail" when present, "conflicts" when not empty}.
util::Json to_json(const RuntimeStatus& status);

struct InitFailure {
    std::vector<PortConflict> conflicts;  // not empty: a port conflict
    std::string message;
};

// Publishes a UI event ("vorizevovid-port-conflict", "vorizevovid-instances-changed"); never fails.
using EventSink = std::function<void(std::string event, util::Json payload)>;

struct StartOptions {
    EventSink events;
    // What the write guard needs of the app; null leaves every guarded write refused.
    std::shared_ptr<restapi::AppHandle> app;
    // Tests: the folder of the task stores (default ~/.rudevezivi/tasks).
    std::optional<std::filesystem::path> task_root;
};

// The app's set-up step: remembers the options for later restarts, runs one start attempt and
// blocks until it ends. Never fails; the outcome is in `current_runtime_status`. Not on an io thread.
void start(StartOptions options);
// The same, awaitable; the failure is the user message.
boost::asio::awaitable<util::Result<void>> initialize_inner();
boost::asio::awaitable<std::expected<void, InitFailure>> start_local_bridge();
// Stops, then starts again from the settings saved now.
boost::asio::awaitable<util::Result<void>> restart_async();
// Stops the bridge and records "stopped".
boost::asio::awaitable<void> stop_async();
// Blocking twin of stop_async for process exit. Not on an io thread.
void shutdown();

// Binds and releases each address; every failure is a conflict.
std::vector<PortConflict> check_port_conflicts(const VorizEvovidConfig& settings);
std::vector<PortConflict> check_port_conflicts(const std::vector<std::pair<std::string, VorizEvovidAddressConfig>>& addresses);
// "service（ip:port）" joined by "、".
std::string describe_conflicts(const std::vector<PortConflict>& conflicts);
config::Config build_config(const VorizEvovidConfig& settings);
std::filesystem::path default_task_root();

void set_runtime_status(RuntimeStatus status);
RuntimeStatus current_runtime_status();
RuntimeStatus status_for_init_result(const std::expected<void, InitFailure>& result);
// Hands `<folder>/.rudevezivi/rudevezivi.db` (or nothing) to the X token callback.
void sync_workspace_db_path(std::optional<std::string> workspace_folder);

// The rate limiter's usage rows as JSON, none when no bridge runs.
std::optional<util::Json> rate_limit_snapshot();

}  // namespace rudevezivi::services::local_bridge::startup
