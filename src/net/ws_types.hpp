#pragma once

#include <cstdint>
#include <string>

namespace rudevezivi::net {

struct WsMessage {
    std::string data;
    bool binary = false;
};

// How a WebSocket connection ended. `error` is empty for a close handshake.
struct WsCloseInfo {
    std::uint16_t code = 1005;  // "no status received" unless the peer sent one
    std::string reason;
    std::string error;
};

// Close codes used here.
inline constexpr std::uint16_t ws_close_normal = 1000;
inline constexpr std::uint16_t ws_close_going_away = 1001;
inline constexpr std::uint16_t ws_close_policy_violation = 1008;
inline constexpr std::uint16_t ws_close_too_big = 1009;

}  // namespace rudevezivi::net
