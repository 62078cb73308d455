#include "commands/preferences_commands.hpp"

#include "commands/media_settings_commands.hpp"
#include "commands/task_commands.hpp"

#include "runtime/runtime.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "services/settings_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <type_traits>

namespace rudevezivi::commands {
namespace {

namespace asio = boost::asio;
namespace settings_store = services::settings_store;
namespace logging = services::logging;
namespace startup = services::local_bridge::startup;
using services::VorizEvovidAddressConfig;
using services::VorizEvovidConfig;
using session_constraints::process_msg;

constexpr std::string_view kTarget = "rudevezivi::commands::preferences";
constexpr const char* kWsLabel = "Duduzivir WebSocket";
constexpr const char* kRestLabel = "REST API";

std::mutex g_hooks_mutex;
PreferencesHooks g_hooks;

PreferencesHooks hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

std::string not_available(std::string_view what_zh, std::string_view what_en) {
    return process_msg(fmt::format("{}暂不可用：本地桥接服务尚未接入", what_zh),
                       fmt::format("{} is not available yet: the local bridge service is not connected", what_en));
}

// Runs settings work on the blocking pool. Closures capture by reference only: the awaiting
// coroutine keeps its locals alive until the job returns, and the pool moves the closure around.
template <class F>
auto blocking(F fn) {
    static_assert(std::is_trivially_copyable_v<F>, "capture by reference only");
    return runtime::spawn_blocking(std::move(fn));
}

util::Json runtime_status_json() {
    if (auto h = hooks(); h.runtime_status)
        return h.runtime_status();
    // No bridge run time is connected, so no bridge has been started: the initial status.
    return util::Json{{"state", "stopped"}};
}

asio::awaitable<util::Result<void>> restart_bridge() {
    auto h = hooks();
    if (!h.restart_bridge)
        co_return util::fail(not_available("重启 VorizEvovid", "Restarting VorizEvovid"));
    co_return co_await h.restart_bridge();
}

// ---- preferences ----

asio::awaitable<util::Result<Json>> get_preferences(CommandArgs) {
    auto preferences = co_await blocking([] { return settings_store::get_preferences(); });
    if (!preferences)
        co_return util::fail(preferences.error());
    co_return services::to_json(*preferences);
}

asio::awaitable<util::Result<Json>> save_preferences(CommandArgs args) {
    auto raw = args.required<Json>("preferences");
    if (!raw)
        co_return util::fail(raw.error());
    auto preferences = services::parse_preferences(*raw);
    if (!preferences)
        co_return util::fail(args.invalid("preferences", preferences.error()));
    auto outcome = co_await blocking([&preferences = *preferences]() -> util::Result<bool> {
        auto before = settings_store::get_preferences();
        RDZ_TRY_VOID(settings_store::save_preferences(preferences));
        return !before || before->language != preferences.language;
    });
    if (!outcome)
        co_return util::fail(outcome.error());
    if (*outcome) {
        if (auto h = hooks(); h.refresh_tray_menu)
            h.refresh_tray_menu();
    }
    co_return Json(nullptr);
}

// ---- local bridge ----

asio::awaitable<util::Result<Json>> get_local_bridge_config(CommandArgs) {
    auto config = co_await blocking([] { return settings_store::get_local_bridge_config(); });
    if (!config)
        co_return util::fail(config.error());
    co_return services::to_json(*config);
}

bool same_address(const VorizEvovidAddressConfig& a, const VorizEvovidAddressConfig& b) {
    return a.ip == b.ip && a.port == b.port;
}

asio::awaitable<util::Result<Json>> update_local_bridge_config(CommandArgs args) {
    auto raw = args.required<Json>("config");
    if (!raw)
        co_return util::fail(raw.error());
    auto parsed = services::parse_vorizevovid_config(*raw, "config");
    if (!parsed)
        co_return util::fail(args.invalid("config", parsed.error()));
    const VorizEvovidConfig config = *parsed;

    auto checked = co_await blocking([&config]() -> util::Result<std::pair<VorizEvovidConfig, std::vector<PortConflict>>> {
        auto saved = RDZ_TRY(settings_store::get_local_bridge_config());
        auto h = hooks();
        const std::vector<std::pair<std::string, VorizEvovidAddressConfig>> addresses = {
            {kWsLabel, config.fern_crest_ws}, {kRestLabel, config.rest_api}};
        auto conflicts = h.check_port_conflicts ? h.check_port_conflicts(addresses)
                                                : startup::check_port_conflicts(addresses);
        std::erase_if(conflicts, [&](const PortConflict& conflict) {
            const auto& own = conflict.service == kWsLabel ? saved.fern_crest_ws : saved.rest_api;
            return conflict.ip == own.ip && conflict.port == own.port;
        });
        return std::pair{saved, conflicts};
    });
    if (!checked)
        co_return util::fail(checked.error());
    const auto& [saved, conflicts] = *checked;
    if (!conflicts.empty())
        co_return util::fail("port_conflict:" + startup::describe_conflicts(conflicts));

    const bool addr_changed =
        !(same_address(config.rest_api, saved.rest_api) && same_address(config.fern_crest_ws, saved.fern_crest_ws));
    const bool was_running = runtime_status_json().value("state", "") == "running";

    auto stored = co_await blocking([&config] { return settings_store::update_local_bridge_config(config); });
    if (!stored)
        co_return util::fail(stored.error());

    if (!addr_changed && was_running) {
        logging::info(kTarget, "[preferences] VorizEvovid listening address unchanged, skipping restart");
        co_return Json(nullptr);
    }
    logging::info(kTarget, "[preferences] VorizEvovid restarting service: addr_changed={}, was_running={}", addr_changed,
                  was_running);
    auto restarted = co_await restart_bridge();
    if (!restarted)
        co_return util::fail(restarted.error());
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> restart_local_bridge(CommandArgs) {
    auto restarted = co_await restart_bridge();
    if (!restarted)
        co_return util::fail(restarted.error());
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> stop_local_bridge(CommandArgs) {
    if (auto h = hooks(); h.stop_bridge) {
        h.stop_bridge();
    } else {
        logging::info("rudevezivi::services::local_bridge::runtime", "[local_bridge_runtime] stop_async requested");
        logging::info("rudevezivi::services::local_bridge", "[local_bridge] stop: no running instance, skipping (idempotent)");
    }
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> get_local_bridge_runtime_status(CommandArgs) {
    co_return runtime_status_json();
}

asio::awaitable<util::Result<Json>> get_rate_limit_status(CommandArgs) {
    std::optional<Json> snapshot;
    if (auto h = hooks(); h.rate_limit_snapshot)
        snapshot = h.rate_limit_snapshot();
    if (!snapshot) {
        logging::warn(kTarget, "[preferences] get_rate_limit_status: VorizEvovid 未启动，无法读取限频用量");
        co_return util::fail(process_msg("VorizEvovid 未启动", "VorizEvovid is not running"));
    }
    std::size_t with_usage = 0;
    for (const auto& status : *snapshot)
        if (status.contains("accounts") && !status["accounts"].empty())
            ++with_usage;
    logging::info(kTarget, "[preferences] get_rate_limit_status: {} actions, {} with usage", snapshot->size(), with_usage);
    co_return std::move(*snapshot);
}

// ---- X credentials ----

asio::awaitable<util::Result<Json>> get_x_oauth_config(CommandArgs) {
    auto settings = co_await blocking([] { return settings_store::load_settings(); });
    if (!settings)
        co_return util::fail(settings.error());
    co_return services::to_json(settings->x_oauth);
}

// The open workspace's X OAuth timer replaced by the one `build` gives; false without an open
// workspace that runs a scheduler.
asio::awaitable<util::Result<bool>> refresh_open_workspace_x_oauth_timer(
    std::function<util::Result<XOAuthSyncTimer>(const std::string& workspace_path)> build) {
    auto host = task_command_host();
    if (!host.open_workspace)
        co_return false;
    auto lease_call = host.open_workspace();
    auto lease = co_await std::move(lease_call);
    if (!lease.workspace || !lease.workspace->timers)
        co_return false;
    const auto path = lease.workspace->path.string();
    auto built = co_await blocking([&build, &path] { return build(path); });
    if (!built)
        co_return util::fail(built.error());
    unified_timer::Timer timer;
    timer.timer_type = unified_timer::Interval{built->interval_seconds};
    timer.id = built->id;
    timer.name = built->name;
    timer.executor = built->executor;
    timer.metadata = Json::object();
    timer.priority = built->priority;
    timer.enabled = built->enabled;
    if (auto refreshed = lease.workspace->timers->refresh_timer(std::move(timer)); !refreshed)
        co_return util::fail(refreshed.error());
    logging::info("rudevezivi::workspace_context", "[WorkspaceContext] X OAuth sync timer refreshed: interval={}s enabled={}",
                  built->interval_seconds, built->enabled);
    co_return true;
}

asio::awaitable<util::Result<Json>> update_x_oauth_config(CommandArgs args) {
    auto raw = args.required<Json>("config");
    if (!raw)
        co_return util::fail(raw.error());
    auto config = services::parse_x_oauth_config(*raw, "config");
    if (!config)
        co_return util::fail(args.invalid("config", config.error()));
    auto saved = co_await blocking([&config = *config] { return settings_store::update_x_oauth_config(config); });
    if (!saved)
        co_return util::fail(saved.error());
    auto h = hooks();
    if (!h.refresh_x_oauth_timer)
        h.refresh_x_oauth_timer = refresh_open_workspace_x_oauth_timer;
    auto build_timer = [](const std::string& workspace_path) -> util::Result<XOAuthSyncTimer> {
        logging::info("rudevezivi::workspace_context", "[WorkspaceContext] Refreshing X OAuth sync timer for workspace: {}",
                      workspace_path);
        auto settings = RDZ_TRY(settings_store::load_settings());
        return x_oauth_sync_timer(settings.x_oauth.sync_interval_ms);
    };
    auto refreshed = co_await h.refresh_x_oauth_timer(build_timer);
    if (!refreshed)
        co_return util::fail(refreshed.error());
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> get_x_api_credentials_config(CommandArgs) {
    auto config = co_await blocking([] { return settings_store::get_x_api_credentials_config(); });
    if (!config)
        co_return util::fail(config.error());
    // The secret is write-only toward the page.
    config->client_secret = mask_key(config->client_secret);
    co_return settings_store::to_json(*config);
}

asio::awaitable<util::Result<Json>> update_x_api_credentials_config(CommandArgs args) {
    auto raw = args.required<Json>("config");
    if (!raw)
        co_return util::fail(raw.error());
    auto config = settings_store::parse_x_api_credentials_config(*raw);
    if (!config)
        co_return util::fail(args.invalid("config", config.error()));
    auto saved = co_await blocking([&config = *config]() -> util::Result<void> {
        // The secret sent back in its masked form keeps the stored secret.
        auto stored = RDZ_TRY(settings_store::get_x_api_credentials_config());
        if (!stored.client_secret.empty() && config.client_secret == mask_key(stored.client_secret))
            config.client_secret = stored.client_secret;
        return settings_store::update_x_api_credentials_config(config);
    });
    if (!saved)
        co_return util::fail(saved.error());
    co_return Json(nullptr);
}

}  // namespace

XOAuthSyncTimer x_oauth_sync_timer(std::uint64_t sync_interval_ms) {
    XOAuthSyncTimer timer;
    timer.interval_seconds = std::max<std::uint64_t>(1, sync_interval_ms / 1000);
    return timer;
}

void set_preferences_hooks(PreferencesHooks hooks) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(hooks);
}

void register_preferences_commands(CommandRegistry& registry) {
    registry.add_async("get_preferences", get_preferences);
    registry.add_async("save_preferences", save_preferences);
    registry.add_async("get_local_bridge_config", get_local_bridge_config);
    registry.add_async("update_local_bridge_config", update_local_bridge_config);
    registry.add_async("restart_local_bridge", restart_local_bridge);
    registry.add_async("stop_local_bridge", stop_local_bridge);
    registry.add_async("get_local_bridge_runtime_status", get_local_bridge_runtime_status);
    registry.add_async("get_rate_limit_status", get_rate_limit_status);
    registry.add_async("get_x_oauth_config", get_x_oauth_config);
    registry.add_async("update_x_oauth_config", update_x_oauth_config);
    registry.add_async("get_x_api_credentials_config", get_x_api_credentials_config);
    registry.add_async("update_x_api_credentials_config", update_x_api_credentials_config);
}

}  // namespace rudevezivi::commands
