#pragma once

#include "services/local_bridge/websocket/errors.hpp"
#include "util/json.hpp"

#include <expected>
#include <string_view>

namespace rudevezivi::services::local_bridge::websocket::bridge {

// Reads one reply frame: its payload (JSON null when it has none), or DecodeFailed (not JSON),
// ExtensionError ("response.error") or BusinessError (payload "success" false, or "ok" false on
// "response.exec_action"; only JSON booleans count).
std::expected<util::Json, BridgeSendError> parse_bridge_response(std::string_view frame);

}  // namespace rudevezivi::services::local_bridge::websocket::bridge
