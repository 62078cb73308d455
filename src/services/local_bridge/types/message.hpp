#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// The envelope of every message exchanged with the browser extension, one JSON object per
// WebSocket frame, written compactly with a fixed key order.
namespace rudevezivi::services::local_bridge::types {

// The name the server puts in "source" of every message it creates.
inline constexpr std::string_view server_name = "ZuvorEdarazAva";
// The extension's client name, the "target" of platform operations and tab requests.
inline constexpr std::string_view extension_client_name = "duduZivir";

// Envelope generic over its payload record. Written with the keys "id", "type", "source",
// "target", "timestamp", "payload" in this order.
template <class Payload>
struct Message {
    std::string id;
    std::string type;
    std::string source;
    std::string target;
    std::int64_t timestamp = 0;  // milliseconds since the Unix epoch, UTC
    Payload payload{};
};

// The envelope with a payload that is any JSON value.
using RawMessage = Message<util::Json>;

// The first reading of every incoming frame: only "id" (empty when missing) and "type".
struct PeekMessage {
    std::string id;
    std::string type;
};

// No members; written as {}.
struct EmptyPayload {};

// Current UTC time in whole milliseconds since the Unix epoch.
std::int64_t now_millis();

// Reads the header of a frame. Every other key is skipped without being decoded. Fails when
// the frame is not one JSON object, "type" is missing or not a string, "id" is not a string,
// or "id"/"type" occurs twice.
[[nodiscard]] util::Result<PeekMessage> peek_message(std::string_view frame);

inline util::Json payload_to_json(const util::Json& payload) { return payload; }
inline util::Json payload_to_json(const EmptyPayload&) { return util::Json::object(); }

template <class Payload>
util::Json to_json(const Message<Payload>& message) {
    util::Json out = util::Json::object();
    out["id"] = message.id;
    out["type"] = message.type;
    out["source"] = message.source;
    out["target"] = message.target;
    out["timestamp"] = message.timestamp;
    out["payload"] = payload_to_json(message.payload);
    return out;
}

// Compact JSON text. Fails (instead of writing) when a string is not valid UTF-8.
[[nodiscard]] util::Result<std::string> write_json(const util::Json& value);

template <class Payload>
[[nodiscard]] util::Result<std::string> write_message(const Message<Payload>& message) {
    return write_json(to_json(message));
}

// An envelope the server creates: its name as source, the current time as timestamp.
template <class Payload>
Message<Payload> make_message(std::string id, std::string type, std::string target, Payload payload) {
    return Message<Payload>{std::move(id), std::move(type), std::string(server_name), std::move(target), now_millis(),
                            std::move(payload)};
}

}  // namespace rudevezivi::services::local_bridge::types
