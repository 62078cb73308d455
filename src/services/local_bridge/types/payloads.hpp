#pragma once

#include "services/local_bridge/types/message.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Payload records of the bridge protocol: what the extension sends, the server's own answers
// and the typed requests the server sends.
namespace rudevezivi::services::local_bridge::types {

// ---- sent by the extension ----

struct ClientHelloPayload {
    std::string protocol_name;
    std::string protocol_version;
    std::string client_name;
    std::string client_version;
    std::string browser;
    std::vector<std::string> capabilities;
    std::optional<std::string> instance_id;
    std::optional<std::string> instance_name;
    std::optional<bool> incognito;
};

struct PingAccountInfo {
    std::optional<std::string> username;
    std::optional<std::string> user_id;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;
    std::optional<std::string> sec_uid;
};

// One platform site the extension reports on in a ping.
struct PingAccountStatus {
    std::string platform;  // full name: "twitter", "xhs", "instagram", ...
    std::string status;    // "logged_in", "logged_out", ...
    std::optional<std::int64_t> tab_id;
    std::int64_t last_checked_at = 0;
    std::optional<PingAccountInfo> account;
    std::optional<std::string> reason;
    std::optional<std::string> error;
};

struct PingPayload {
    std::optional<std::uint32_t> heartbeat_interval_ms;
    // Absent and empty stay distinct.
    std::optional<std::vector<PingAccountStatus>> accounts;
};

struct TaskProgressEvent {
    std::string task_id;
    std::string state;
    std::string phase;
    double progress = 0;
};
struct TaskCompletedEvent {
    std::string task_id;
    std::string state;
    std::string phase;
    std::string result_ref;
};
struct TaskFailedEvent {
    std::string task_id;
    std::string state;
    std::string phase;
    std::string error_code;
    std::string error_message;
};
struct TaskCancelledEvent {
    std::string task_id;
    std::string state;
    std::string phase;
};

// Reads a whole frame as the envelope of one record. Unknown keys are skipped at every level;
// a duplicate key, a missing required key, a null where a value or default is required, a
// wrong type or an out-of-range integer fails the whole reading with "<path>: <cause>".
template <class Payload>
[[nodiscard]] util::Result<Message<Payload>> read_message(std::string_view frame);

// ---- the server's protocol answers ----

// Fixed values; only ever written.
struct ServerHelloAckPayload {
    std::string protocol_name = "zavlo-vorizevovid";
    std::string protocol_version = "v1";
    std::string server_name = "ZuvorEdarazAva";
    std::string server_version = "0.1.0";
    std::int64_t heartbeat_interval_ms = 20000;
};

// ---- typed requests of the server ----

struct StartTaskRequest {
    std::string task_id;
    std::string task_kind;
    std::string input_ref;  // written only when not empty
    util::Json params;      // always written, null included
};
struct CancelTaskRequest {
    std::string task_id;
};
struct OpenTabRequest {
    std::string path;
    std::string platform;     // written only when not empty
    std::string instance_id;  // written only when not empty
};
struct CloseTabRequest {
    std::int64_t tab_id = 0;
    std::string platform;
    std::string instance_id;
};
struct NavigateTabRequest {
    std::optional<std::int64_t> tab_id;
    std::string path;
    std::string platform;
    std::string instance_id;
};

util::Json payload_to_json(const ServerHelloAckPayload& payload);
util::Json payload_to_json(const StartTaskRequest& payload);
util::Json payload_to_json(const CancelTaskRequest& payload);
util::Json payload_to_json(const OpenTabRequest& payload);
util::Json payload_to_json(const CloseTabRequest& payload);
util::Json payload_to_json(const NavigateTabRequest& payload);
// Inbound records written back (the fake extension in tests speaks them).
util::Json payload_to_json(const ClientHelloPayload& payload);
util::Json payload_to_json(const PingPayload& payload);

// Tab-control records read from a REST body. Failures read "missing field `path`",
// "duplicate field `tabId`" or "<key>: <type problem>"; the REST layer adds its own prefix.
[[nodiscard]] util::Result<OpenTabRequest> read_open_tab_request(std::string_view body);
[[nodiscard]] util::Result<CloseTabRequest> read_close_tab_request(std::string_view body);
[[nodiscard]] util::Result<NavigateTabRequest> read_navigate_tab_request(std::string_view body);

// Envelope ids of the typed requests.
std::string start_task_message_id(std::string_view task_id);   // "cmd-<task id>"
std::string cancel_task_message_id(std::string_view task_id);  // "cmd-cancel-<task id>"

}  // namespace rudevezivi::services::local_bridge::types
