#include "services/local_bridge/websocket/errors.hpp"

#include <fmt/format.h>

namespace rudevezivi::services::local_bridge::websocket {

std::string WsError::text() const {
    switch (kind) {
    case Kind::Io: return fmt::format("io: {}", detail);
    case Kind::Upgrade: return fmt::format("ws upgrade: {}", detail);
    case Kind::NotConnected: return fmt::format("{} extension is not connected or installed", client_name);
    case Kind::InstanceNotFound: return fmt::format("{} instance {} not found", client_name, instance_id);
    case Kind::AmbiguousTarget:
        return fmt::format("ambiguous_target: multiple {} instances {}, specify instanceId", client_name, instance_id);
    }
    return detail;
}

std::string SessionError::text() const {
    switch (kind) {
    case Kind::Closed: return "session closed";
    case Kind::QueueFull: return "send queue full";
    case Kind::WriteError: return fmt::format("ws write error: {}", detail);
    }
    return detail;
}

std::string BridgeSendError::text() const {
    struct Visitor {
        std::string operator()(const bridge_error::ResolveFailed& e) const { return e.error.text(); }
        std::string operator()(const bridge_error::WsSendFailed& e) const { return fmt::format("ws_send_failed: {}", e.message); }
        std::string operator()(const bridge_error::CallbackDropped&) const { return "callback_dropped"; }
        std::string operator()(const bridge_error::Timeout& e) const { return fmt::format("timeout after {}s", e.seconds); }
        std::string operator()(const bridge_error::RateLimited& e) const {
            return fmt::format("rate limited: {} ({})", e.action, e.window);
        }
        std::string operator()(const bridge_error::DecodeFailed&) const { return "decode_failed"; }
        std::string operator()(const bridge_error::ExtensionError& e) const { return fmt::format("{}: {}", e.code, e.message); }
        std::string operator()(const bridge_error::BusinessError& e) const { return e.message; }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace rudevezivi::services::local_bridge::websocket
