#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace rudevezivi::services::local_bridge::websocket {

// Failure of the server (start) and of session choice.
struct WsError {
    enum class Kind { Io, Upgrade, NotConnected, InstanceNotFound, AmbiguousTarget };
    Kind kind = Kind::Io;
    std::string detail;       // Io / Upgrade: the cause
    std::string client_name;  // NotConnected, InstanceNotFound, AmbiguousTarget
    std::string instance_id;  // InstanceNotFound: the id; AmbiguousTarget: the ids joined by ", "

    std::string text() const;
};

// Failure of ClientSession::send.
struct SessionError {
    enum class Kind { Closed, QueueFull, WriteError };
    Kind kind = Kind::Closed;
    std::string detail;  // WriteError only

    std::string text() const;  // "session closed", "send queue full", "ws write error: {}"
};

// The cases of a failed bridge request, in this order.
namespace bridge_error {
struct ResolveFailed {
    WsError error;
};
struct WsSendFailed {
    std::string message;
};
struct CallbackDropped {};
struct Timeout {
    std::uint64_t seconds = 0;
};
struct RateLimited {
    std::string action;
    std::string window;  // "min_interval", "1h" or "1d"
    std::uint32_t count = 0;
    std::uint32_t limit = 0;
    std::uint64_t retry_after_ms = 0;
};
struct DecodeFailed {};
struct ExtensionError {
    std::string code;
    std::string message;
};
struct BusinessError {
    std::string message;
};
}  // namespace bridge_error

struct BridgeSendError {
    using Case = std::variant<bridge_error::ResolveFailed, bridge_error::WsSendFailed, bridge_error::CallbackDropped,
                              bridge_error::Timeout, bridge_error::RateLimited, bridge_error::DecodeFailed,
                              bridge_error::ExtensionError, bridge_error::BusinessError>;
    Case value;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
    // "ws_send_failed: {}", "callback_dropped", "timeout after {}s", "rate limited: {} ({})",
    // "decode_failed", "{code}: {message}", the business message, or the WsError text.
    std::string text() const;
};

}  // namespace rudevezivi::services::local_bridge::websocket
