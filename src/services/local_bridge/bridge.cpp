#include "services/local_bridge/bridge.hpp"

#include "runtime/runtime.hpp"
#include "services/local_bridge/rest/rate_limiter.hpp"
#include "services/local_bridge/restapi/callbacks.hpp"
#include "services/local_bridge/restapi/handler.hpp"
#include "services/local_bridge/restapi/server.hpp"
#include "services/local_bridge/restapi/task_handler.hpp"
#include "services/local_bridge/websocket/server.hpp"
#include "util/log_target.hpp"
#include "util/time.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace rudevezivi::services::local_bridge {

namespace {
constexpr util::LogTarget module_log("rudevezivi::services::local_bridge");
}  // namespace


std::string config::address_text(const ListenAddress& address) { return fmt::format("{}:{}", address.host, address.port); }

namespace bridge {

namespace {
std::mutex global_mutex;
std::shared_ptr<BridgeHandle> global_handle;
std::mutex instance_handler_mutex;
std::shared_ptr<websocket::InstanceLifecycleHandler> remembered_instance_handler;
}  // namespace

namespace {
// {"instanceCount", "changedAt"}, the time as RFC 3339 UTC with a "+00:00" offset.
util::Json instances_changed_payload(std::size_t count) {
    auto stamp = util::format_rfc3339_utc(std::chrono::system_clock::now());
    if (stamp.ends_with('Z'))
        stamp = stamp.substr(0, stamp.size() - 1) + "+00:00";
    return util::Json{{"instanceCount", count}, {"changedAt", stamp}};
}
}  // namespace

std::string BridgeError::text() const {
    return fmt::format("{}: {}", kind == Kind::Ws ? "websocket" : "rest", detail);
}

boost::asio::awaitable<std::expected<std::shared_ptr<BridgeHandle>, BridgeError>> BridgeHandle::start_with_cfg(
    std::shared_ptr<const restapi::AppHandle> app_handle, config::Config config, std::filesystem::path task_root) {
    websocket::ServerOptions options;
    options.listen = config.ws.listen;
    auto ws = websocket::Server::create(runtime::Runtime::global().executor(), options);
    if (app_handle && app_handle->emit) {
        std::weak_ptr<const restapi::AppHandle> weak = app_handle;
        ws->set_event_sink([weak](std::size_t count) {
            if (auto app = weak.lock())
                app->emit("vorizevovid-instances-changed", instances_changed_payload(count));
        });
    }
    restore_instance_handler_to(*ws);
    auto registry = std::make_shared<restapi::callbacks::CallbackRegistry>();
    if (auto started = ws->start(config.ws.listen); !started) {
        auto stop_job = [ws] { ws->stop_and_wait(); };
        auto stopped = co_await runtime::spawn_blocking("ws stop", std::move(stop_job));
        (void)stopped;
        co_return std::unexpected(BridgeError{BridgeError::Kind::Ws, started.error().text()});
    }
    auto handler = restapi::Handler::create(app_handle, std::move(config), ws, registry, std::move(task_root));
    auto rest = restapi::Server::start(handler);
    if (!rest) {
        ws->set_task_manager(nullptr);  // the task handler refers back to the server
        auto stop_job = [ws] { ws->stop_and_wait(); };
        auto stopped = co_await runtime::spawn_blocking("ws stop", std::move(stop_job));
        (void)stopped;
        co_return std::unexpected(BridgeError{BridgeError::Kind::Rest, rest.error()});
    }
    auto handle = std::make_shared<BridgeHandle>();
    handle->ws_server = ws;
    handle->rest_server = *rest;
    handle->callbacks = registry;
    handle->rate_limiter = handler->rate_limiter;
    ws->emit_instances_changed();
    co_return handle;
}

boost::asio::awaitable<void> BridgeHandle::stop() {
    if (rest_server)
        co_await rest_server->stop();
    if (ws_server) {
        auto ws = ws_server;
        auto job = [ws] { ws->stop_and_wait(); };
        auto stopped = co_await runtime::spawn_blocking("ws stop", std::move(job));
        (void)stopped;
        // The task handler refers back to the server; dropping it here lets both go (and ends the cleaner).
        ws->set_task_manager(nullptr);
    }
}

void BridgeHandle::attach_instance_handler(std::shared_ptr<websocket::InstanceLifecycleHandler> handler) {
    {
        std::lock_guard lock(instance_handler_mutex);
        remembered_instance_handler = handler;
    }
    ws_server->set_instance_handler(std::move(handler));
}

std::shared_ptr<restapi::TaskHandler> BridgeHandle::task_handler() const {
    return rest_server ? rest_server->handler()->task_handler : nullptr;
}
std::uint16_t BridgeHandle::ws_port() const {
    auto ports = ws_server->bound_ports();
    return ports.empty() ? 0 : ports.front();
}
std::uint16_t BridgeHandle::rest_port() const {
    auto ports = rest_server->bound_ports();
    return ports.empty() ? 0 : ports.front();
}

void restore_instance_handler_to(websocket::Server& server) {
    std::lock_guard lock(instance_handler_mutex);
    if (remembered_instance_handler)
        server.set_instance_handler(remembered_instance_handler);
}

boost::asio::awaitable<std::expected<void, BridgeError>> start_with_cfg(
    std::shared_ptr<const restapi::AppHandle> app_handle, config::Config config, std::filesystem::path task_root) {
    if (current()) {
        module_log.info("[local_bridge] start_with_cfg: already running, skipping (idempotent)");
        co_return std::expected<void, BridgeError>{};
    }
    auto started = co_await BridgeHandle::start_with_cfg(std::move(app_handle), std::move(config), std::move(task_root));
    if (!started)
        co_return std::unexpected(started.error());
    std::shared_ptr<BridgeHandle> loser;
    {
        std::lock_guard lock(global_mutex);
        if (global_handle)
            loser = *started;  // an overlapping start stored its handle first; keep that one
        else
            global_handle = *started;
    }
    if (loser)
        co_await loser->stop();
    co_return std::expected<void, BridgeError>{};
}

boost::asio::awaitable<void> stop() {
    std::shared_ptr<BridgeHandle> handle;
    {
        std::lock_guard lock(global_mutex);
        handle = std::move(global_handle);
    }
    if (!handle) {
        module_log.info("[local_bridge] stop: no running instance, skipping (idempotent)");
        co_return;
    }
    module_log.info("[local_bridge] stop: shutting down bridge instance");
    co_await handle->stop();
    module_log.info("[local_bridge] stop: bridge instance stopped, GLOBAL cleared");
}

std::shared_ptr<BridgeHandle> current() {
    std::lock_guard lock(global_mutex);
    return global_handle;
}

std::string get_instances_json() {
    std::lock_guard lock(global_mutex);
    if (!global_handle)
        return "[]";
    util::Json out = util::Json::array();
    for (const auto& snapshot : global_handle->ws_server->get_instances())
        out.push_back(websocket::to_json(snapshot));
    return util::to_compact_json(out);
}

}  // namespace bridge
}  // namespace rudevezivi::services::local_bridge
