#include "services/local_bridge/startup.hpp"

#include "runtime/runtime.hpp"
#include "services/local_bridge/bridge.hpp"
#include "services/local_bridge/native.hpp"
#include "services/local_bridge/rest/rate_limiter.hpp"
#include "services/local_bridge/user_text.hpp"
#include "services/settings_store.hpp"
#include "services/storage.hpp"
#include "util/log_target.hpp"
#include "util/text.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <future>
#include <mutex>

namespace rudevezivi::services::local_bridge::startup {

namespace {
constexpr util::LogTarget module_log("rudevezivi::services::local_bridge::startup");
}  // namespace


namespace {

std::mutex status_mutex;
RuntimeStatus recorded_status;
std::mutex options_mutex;
StartOptions remembered_options;

StartOptions options_copy() {
    std::lock_guard lock(options_mutex);
    return remembered_options;
}

// The app handle given to the bridge: the app's hooks plus the event sink.
std::shared_ptr<const restapi::AppHandle> app_handle_of(const StartOptions& options) {
    if (!options.app && !options.events)
        return nullptr;
    auto handle = std::make_shared<restapi::AppHandle>(options.app ? *options.app : restapi::AppHandle{});
    if (options.events)
        handle->emit = options.events;
    return handle;
}

bool probe(const std::string& ip, std::uint16_t port) {
    try {
        boost::asio::io_context io;
        boost::asio::ip::tcp::resolver resolver(io);
        auto endpoints = resolver.resolve(ip, std::to_string(port));
        for (const auto& entry : endpoints) {
            boost::asio::ip::tcp::acceptor acceptor(io);
            boost::system::error_code ec;
            acceptor.open(entry.endpoint().protocol(), ec);
            if (ec)
                continue;
            acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
            acceptor.bind(entry.endpoint(), ec);
            if (!ec) {
                acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
                if (!ec)
                    return true;
            }
        }
    } catch (const std::exception&) {
    }
    return false;
}

}  // namespace

std::string_view state_name(RuntimeState state) {
    switch (state) {
    case RuntimeState::Running: return "running";
    case RuntimeState::Stopped: return "stopped";
    case RuntimeState::PortConflict: return "portConflict";
    case RuntimeState::Failed: return "failed";
    }
    return "stopped";
}

util::Json to_json(const PortConflict& conflict) {
    return util::Json{{"service", conflict.service}, {"ip", conflict.ip}, {"port", conflict.port}};
}

util::Json to_json(const RuntimeStatus& status) {
    util::Json out = util::Json::object();
    out["state"] = state_name(status.state);
    if (status.detail)
        out["detail"] = *status.detail;
    if (!status.conflicts.empty()) {
        util::Json list = util::Json::array();
        for (const auto& conflict : status.conflicts)
            list.push_back(to_json(conflict));
        out["conflicts"] = std::move(list);
    }
    return out;
}

std::vector<PortConflict> check_port_conflicts(
    const std::vector<std::pair<std::string, VorizEvovidAddressConfig>>& addresses) {
    std::vector<PortConflict> conflicts;
    for (const auto& [service, address] : addresses)
        if (!probe(address.ip, address.port))
            conflicts.push_back(PortConflict{service, address.ip, address.port});
    return conflicts;
}

std::vector<PortConflict> check_port_conflicts(const VorizEvovidConfig& settings) {
    return check_port_conflicts({{"Duduzivir WebSocket", settings.fern_crest_ws}, {"REST API", settings.rest_api}});
}

std::string describe_conflicts(const std::vector<PortConflict>& conflicts) {
    std::string out;
    for (const auto& c : conflicts) {
        if (!out.empty())
            out += "、";
        out += fmt::format("{}（{}:{}）", c.service, c.ip, c.port);
    }
    return out;
}

config::Config build_config(const VorizEvovidConfig& settings) {
    config::Config cfg;
    cfg.ws.listen.push_back({settings.fern_crest_ws.ip, settings.fern_crest_ws.port, true});
    cfg.rest.listen.push_back({settings.rest_api.ip, settings.rest_api.port, true});
    cfg.timeout_ms = settings.timeout_ms;
    cfg.publish_timeout_ms = settings.publish_timeout_ms;
    cfg.sync_interval_ms = settings.sync_interval_ms;
    return cfg;
}

std::filesystem::path default_task_root() {
    auto dir = storage::rudevezivi_dir();
    if (!dir)
        return "/tmp/rudevezivi-tasks";
    return *dir / "tasks";
}

void set_runtime_status(RuntimeStatus status) {
    std::lock_guard lock(status_mutex);
    recorded_status = std::move(status);
}

RuntimeStatus current_runtime_status() {
    std::lock_guard lock(status_mutex);
    return recorded_status;
}

RuntimeStatus status_for_init_result(const std::expected<void, InitFailure>& result) {
    if (result)
        return RuntimeStatus{RuntimeState::Running, std::nullopt, {}};
    if (!result.error().conflicts.empty())
        return RuntimeStatus{RuntimeState::PortConflict, result.error().message, result.error().conflicts};
    return RuntimeStatus{RuntimeState::Failed, result.error().message, {}};
}

boost::asio::awaitable<std::expected<void, InitFailure>> start_local_bridge() {
    auto settings = settings_store::get_local_bridge_config();
    if (!settings)
        co_return std::unexpected(InitFailure{{}, settings.error()});
    module_log.info("[local_bridge_runtime] loaded Rudevezivi local bridge config: rest_api={}:{}, fern_crest_ws={}:{}, "
                 "timeout_ms={}, sync_interval_ms={}",
                 settings->rest_api.ip, settings->rest_api.port, settings->fern_crest_ws.ip,
                 settings->fern_crest_ws.port, settings->timeout_ms, settings->sync_interval_ms);
    auto conflicts = check_port_conflicts(*settings);
    if (!conflicts.empty()) {
        const auto joined = describe_conflicts(conflicts);
        module_log.error("[local_bridge_runtime] port conflict detected: {}", joined);
        auto message = user_text(
            fmt::format("以下端口已被占用，VorizEvovid 无法启动：{}。请终止占用进程或前往 VorizEvovid 设置修改端口。", joined),
            fmt::format("The following ports are already in use, so VorizEvovid cannot start: {}. Stop the processes "
                        "using them or change the ports in VorizEvovid settings.",
                        joined));
        co_return std::unexpected(InitFailure{std::move(conflicts), std::move(message)});
    }
    auto cfg = build_config(*settings);
    module_log.info("[local_bridge_runtime] config in use: rest={}:{} ws={}:{} timeout_ms={} publish_timeout_ms={} "
                 "sync_interval_ms={}",
                 settings->rest_api.ip, settings->rest_api.port, settings->fern_crest_ws.ip,
                 settings->fern_crest_ws.port, cfg.timeout_ms, cfg.publish_timeout_ms, cfg.sync_interval_ms);
    module_log.info("[local_bridge_runtime] preserving existing workspace db path");
    auto options = options_copy();
    auto root = options.task_root ? *options.task_root : default_task_root();
    auto started = co_await bridge::start_with_cfg(app_handle_of(options), std::move(cfg), std::move(root));
    if (!started) {
        const auto text = started.error().text();
        co_return std::unexpected(InitFailure{
            {}, user_text(fmt::format("VorizEvovid 启动失败: {}", text), fmt::format("Failed to start VorizEvovid: {}", text))});
    }
    module_log.info("[local_bridge_runtime] VorizEvovidStart succeeded");
    if (auto handle = bridge::current())
        native::register_callbacks(*handle->callbacks);
    if (spdlog::should_log(spdlog::level::info))
        module_log.info("[local_bridge_runtime] instances snapshot after start: {}", bridge::get_instances_json());
    co_return std::expected<void, InitFailure>{};
}

boost::asio::awaitable<util::Result<void>> initialize_inner() {
    auto outcome = co_await start_local_bridge();
    auto status = status_for_init_result(outcome);
    module_log.info("[local_bridge_runtime] initialize outcome: {}", state_name(status.state));
    if (status.state == RuntimeState::PortConflict) {
        auto options = options_copy();
        if (options.events) {
            try {
                options.events("vorizevovid-port-conflict", util::Json{{"detail", status.detail.value_or("")}});
            } catch (const std::exception& e) {
                module_log.warn("[app_events] Failed to publish {}: {}", "vorizevovid-port-conflict", e.what());
            }
        }
    }
    set_runtime_status(std::move(status));
    if (!outcome)
        co_return util::fail(outcome.error().message);
    co_return util::Result<void>{};
}

void start(StartOptions options) {
    {
        std::lock_guard lock(options_mutex);
        remembered_options = std::move(options);
    }
    module_log.info("[local_bridge_runtime] initialize requested");
    std::promise<util::Result<void>> done;
    auto future = done.get_future();
    auto job = [&done]() -> boost::asio::awaitable<void> {
        util::Result<void> result = util::fail("bridge start did not finish");
        try {
            result = co_await initialize_inner();
        } catch (const std::exception& e) {
            result = util::fail(std::string(e.what()));
        }
        done.set_value(std::move(result));
    };
    if (auto spawned = runtime::Runtime::global().spawn("local bridge start", std::move(job)); !spawned) {
        module_log.error("[local_bridge_runtime] initialize failed: {}", spawned.error());
        return;
    }
    auto result = future.get();
    if (!result)
        module_log.error("[local_bridge_runtime] initialize failed: {}", result.error());
    else
        module_log.info("[local_bridge_runtime] initialize finished");
}

boost::asio::awaitable<util::Result<void>> restart_async() {
    module_log.info("[local_bridge_runtime] restart_async requested");
    set_runtime_status(RuntimeStatus{});
    co_await bridge::stop();
    co_return co_await initialize_inner();
}

boost::asio::awaitable<void> stop_async() {
    module_log.info("[local_bridge_runtime] stop_async requested");
    co_await bridge::stop();
    set_runtime_status(RuntimeStatus{});
}

void shutdown() {
    std::promise<void> done;
    auto future = done.get_future();
    auto job = [&done]() -> boost::asio::awaitable<void> {
        try {
            co_await stop_async();
        } catch (const std::exception& e) {
            module_log.error("[local_bridge_runtime] stop failed: {}", e.what());
        }
        done.set_value();
    };
    if (runtime::Runtime::global().spawn("local bridge stop", std::move(job)))
        future.wait();
}

void sync_workspace_db_path(std::optional<std::string> workspace_folder) {
    std::optional<std::filesystem::path> path;
    if (workspace_folder) {
        auto folder = util::trim_ascii(*workspace_folder);
        if (!folder.empty())
            path = std::filesystem::path(std::string(folder)) / ".rudevezivi" / "rudevezivi.db";
    }
    module_log.info("[local_bridge_runtime] synced workspace db path={}", path ? path->string() : std::string("<none>"));
    native::set_current_workspace_db_path(std::move(path));
}

std::optional<util::Json> rate_limit_snapshot() {
    auto handle = bridge::current();
    if (!handle || !handle->rate_limiter)
        return std::nullopt;
    util::Json out = util::Json::array();
    for (const auto& row : handle->rate_limiter->snapshot())
        out.push_back(rest::to_json(row));
    return out;
}

}  // namespace rudevezivi::services::local_bridge::startup
