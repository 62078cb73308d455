#pragma once

#include "services/local_bridge/config.hpp"
#include "services/local_bridge/restapi/app_handle.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace rudevezivi::services::local_bridge::rest {
class RateLimiter;
}
namespace rudevezivi::services::local_bridge::websocket {
class Server;
class InstanceLifecycleHandler;
}  // namespace rudevezivi::services::local_bridge::websocket
namespace rudevezivi::services::local_bridge::restapi {
class Server;
class TaskHandler;
namespace callbacks {
class CallbackRegistry;
}
}  // namespace rudevezivi::services::local_bridge::restapi

// One running set of bridge services and the process-wide slot that holds it.
namespace rudevezivi::services::local_bridge::bridge {

struct BridgeError {
    enum class Kind { Ws, Rest };
    Kind kind;
    std::string detail;  // Ws: the WsError text ("io: ..."); Rest: the bind error
    // "websocket: {}" or "rest: {}".
    std::string text() const;
};

class BridgeHandle {
public:
    std::shared_ptr<websocket::Server> ws_server;
    std::shared_ptr<restapi::Server> rest_server;
    std::shared_ptr<restapi::callbacks::CallbackRegistry> callbacks;
    std::shared_ptr<rest::RateLimiter> rate_limiter;

    // Builds and starts every service of one run; does not look at the slot.
    static boost::asio::awaitable<std::expected<std::shared_ptr<BridgeHandle>, BridgeError>> start_with_cfg(
        std::shared_ptr<const restapi::AppHandle> app_handle, config::Config config, std::filesystem::path task_root);
    // Stops the REST server, then the WebSocket server (waiting requests end with "callback_dropped").
    boost::asio::awaitable<void> stop();
    // Remembers the handler across restarts and installs it on this run's server.
    void attach_instance_handler(std::shared_ptr<websocket::InstanceLifecycleHandler> handler);

    std::shared_ptr<restapi::TaskHandler> task_handler() const;
    std::uint16_t ws_port() const;
    std::uint16_t rest_port() const;
};

// Starts into the slot unless a bridge already runs (then succeeds at once).
boost::asio::awaitable<std::expected<void, BridgeError>> start_with_cfg(
    std::shared_ptr<const restapi::AppHandle> app_handle, config::Config config, std::filesystem::path task_root);
// Takes the handle out of the slot and stops it. Idempotent.
boost::asio::awaitable<void> stop();
// A copy of the running handle, or null.
std::shared_ptr<BridgeHandle> current();
void restore_instance_handler_to(websocket::Server& server);
// JSON array of the running bridge's instances, "[]" when none runs.
std::string get_instances_json();

}  // namespace rudevezivi::services::local_bridge::bridge
