#include "services/local_bridge/types/payloads.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>
#include <vector>

namespace rudevezivi::services::local_bridge::types {
namespace {

using util::Json;

struct DuplicateKey {
    std::string key;
};

// Parses one JSON object, refusing a key that occurs twice in any object.
util::Result<Json> parse_object(std::string_view text) {
    std::vector<std::unordered_set<std::string>> open_objects;
    auto watch_duplicates = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            open_objects.pop_back();
            break;
        case Json::parse_event_t::key:
            if (!open_objects.back().insert(parsed.get<std::string>()).second)
                throw DuplicateKey{parsed.get<std::string>()};
            break;
        default:
            break;
        }
        return true;
    };
    RDZ_TRY_VOID(util::check_json_depth(text));
    Json value;
    try {
        value = Json::parse(text, watch_duplicates);
    } catch (const DuplicateKey& duplicate) {
        return util::fail(fmt::format("duplicate field `{}`", duplicate.key));
    } catch (const std::exception& error) {
        std::string_view what = error.what();
        if (auto colon = what.find("] "); colon != std::string_view::npos)
            what.remove_prefix(colon + 2);
        return util::fail(std::string(what));
    }
    if (!value.is_object())
        return util::fail(fmt::format("invalid type: {}, expected an object", value.type_name()));
    return value;
}

std::string child(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string located(std::string_view path, std::string_view cause) {
    return path.empty() ? std::string(cause) : fmt::format("{}: {}", path, cause);
}

std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return value.type_name();
    }
}

util::Result<void> type_error(std::string_view path, const Json& value, std::string_view expected) {
    return util::fail(located(path, fmt::format("invalid type: {}, expected {}", describe(value), expected)));
}

const Json* find(const Json& object, std::string_view key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

util::Result<void> missing(std::string_view path, std::string_view key) {
    return util::fail(located(path, fmt::format("missing field `{}`", key)));
}

util::Result<std::string> as_string(const Json& value, std::string_view path) {
    if (!value.is_string())
        return std::unexpected(type_error(path, value, "a string").error());
    return value.get<std::string>();
}

util::Result<std::int64_t> as_i64(const Json& value, std::string_view path) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return util::fail(located(path, fmt::format("invalid value: integer `{}`, expected i64", number)));
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::unexpected(type_error(path, value, "i64").error());
}

util::Result<std::uint32_t> as_u32(const Json& value, std::string_view path) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return util::fail(located(path, fmt::format("invalid value: integer `{}`, expected u32", value.dump())));
    return std::unexpected(type_error(path, value, "u32").error());
}

util::Result<double> as_number(const Json& value, std::string_view path) {
    if (!value.is_number())
        return std::unexpected(type_error(path, value, "f64").error());
    return value.get<double>();
}

util::Result<bool> as_bool(const Json& value, std::string_view path) {
    if (!value.is_boolean())
        return std::unexpected(type_error(path, value, "a boolean").error());
    return value.get<bool>();
}

// Required: missing fails.
template <class Read>
auto required(const Json& object, std::string_view key, std::string_view path, Read read)
    -> decltype(read(object, path)) {
    const Json* value = find(object, key);
    if (value == nullptr)
        return std::unexpected(missing(path, key).error());
    return read(*value, child(path, key));
}

// With a default: missing gives it, null is a type error.
template <class T, class Read>
util::Result<T> defaulted(const Json& object, std::string_view key, std::string_view path, T fallback, Read read) {
    const Json* value = find(object, key);
    if (value == nullptr)
        return fallback;
    return read(*value, child(path, key));
}

// Optional: missing or null is absent.
template <class T, class Read>
util::Result<std::optional<T>> optional(const Json& object, std::string_view key, std::string_view path, Read read) {
    const Json* value = find(object, key);
    if (value == nullptr || value->is_null())
        return std::optional<T>{};
    auto read_value = read(*value, child(path, key));
    if (!read_value)
        return std::unexpected(std::move(read_value).error());
    return std::optional<T>{std::move(*read_value)};
}

util::Result<std::string> string_or_empty(const Json& object, std::string_view key, std::string_view path) {
    return defaulted<std::string>(object, key, path, std::string(), as_string);
}

util::Result<std::vector<std::string>> as_string_list(const Json& value, std::string_view path) {
    if (!value.is_array())
        return std::unexpected(type_error(path, value, "a sequence").error());
    std::vector<std::string> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i)
        out.push_back(RDZ_TRY(as_string(value[i], fmt::format("{}[{}]", path, i))));
    return out;
}

util::Result<void> require_object(const Json& value, std::string_view path) {
    if (!value.is_object())
        return type_error(path, value, "a map");
    return {};
}

template <class T>
struct Tag {};

util::Result<ClientHelloPayload> read_payload(const Json& object, std::string_view path, Tag<ClientHelloPayload>) {
    ClientHelloPayload out;
    out.protocol_name = RDZ_TRY(string_or_empty(object, "protocolName", path));
    out.protocol_version = RDZ_TRY(string_or_empty(object, "protocolVersion", path));
    out.client_name = RDZ_TRY(string_or_empty(object, "clientName", path));
    out.client_version = RDZ_TRY(string_or_empty(object, "clientVersion", path));
    out.browser = RDZ_TRY(string_or_empty(object, "browser", path));
    out.capabilities = RDZ_TRY(defaulted<std::vector<std::string>>(object, "capabilities", path, {}, as_string_list));
    out.instance_id = RDZ_TRY(optional<std::string>(object, "instanceId", path, as_string));
    out.instance_name = RDZ_TRY(optional<std::string>(object, "instanceName", path, as_string));
    out.incognito = RDZ_TRY(optional<bool>(object, "incognito", path, as_bool));
    return out;
}

util::Result<PingAccountInfo> as_account_info(const Json& object, std::string_view path) {
    RDZ_TRY_VOID(require_object(object, path));
    PingAccountInfo out;
    out.username = RDZ_TRY(optional<std::string>(object, "username", path, as_string));
    out.user_id = RDZ_TRY(optional<std::string>(object, "userId", path, as_string));
    out.display_name = RDZ_TRY(optional<std::string>(object, "displayName", path, as_string));
    out.avatar_url = RDZ_TRY(optional<std::string>(object, "avatarUrl", path, as_string));
    out.sec_uid = RDZ_TRY(optional<std::string>(object, "secUid", path, as_string));
    return out;
}

util::Result<PingAccountStatus> as_account_status(const Json& object, std::string_view path) {
    RDZ_TRY_VOID(require_object(object, path));
    PingAccountStatus out;
    out.platform = RDZ_TRY(required(object, "platform", path, as_string));
    out.status = RDZ_TRY(required(object, "status", path, as_string));
    out.tab_id = RDZ_TRY(optional<std::int64_t>(object, "tabId", path, as_i64));
    out.last_checked_at = RDZ_TRY(required(object, "lastCheckedAt", path, as_i64));
    out.account = RDZ_TRY(optional<PingAccountInfo>(object, "account", path, as_account_info));
    out.reason = RDZ_TRY(optional<std::string>(object, "reason", path, as_string));
    out.error = RDZ_TRY(optional<std::string>(object, "error", path, as_string));
    return out;
}

util::Result<std::vector<PingAccountStatus>> as_account_list(const Json& value, std::string_view path) {
    if (!value.is_array())
        return std::unexpected(type_error(path, value, "a sequence").error());
    std::vector<PingAccountStatus> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i)
        out.push_back(RDZ_TRY(as_account_status(value[i], fmt::format("{}[{}]", path, i))));
    return out;
}

util::Result<PingPayload> read_payload(const Json& object, std::string_view path, Tag<PingPayload>) {
    PingPayload out;
    out.heartbeat_interval_ms = RDZ_TRY(optional<std::uint32_t>(object, "heartbeatIntervalMs", path, as_u32));
    out.accounts = RDZ_TRY(optional<std::vector<PingAccountStatus>>(object, "accounts", path, as_account_list));
    return out;
}

util::Result<TaskProgressEvent> read_payload(const Json& object, std::string_view path, Tag<TaskProgressEvent>) {
    TaskProgressEvent out;
    out.task_id = RDZ_TRY(required(object, "taskId", path, as_string));
    out.state = RDZ_TRY(required(object, "state", path, as_string));
    out.phase = RDZ_TRY(required(object, "phase", path, as_string));
    out.progress = RDZ_TRY(required(object, "progress", path, as_number));
    return out;
}

util::Result<TaskCompletedEvent> read_payload(const Json& object, std::string_view path, Tag<TaskCompletedEvent>) {
    TaskCompletedEvent out;
    out.task_id = RDZ_TRY(required(object, "taskId", path, as_string));
    out.state = RDZ_TRY(required(object, "state", path, as_string));
    out.phase = RDZ_TRY(required(object, "phase", path, as_string));
    out.result_ref = RDZ_TRY(required(object, "resultRef", path, as_string));
    return out;
}

util::Result<TaskFailedEvent> read_payload(const Json& object, std::string_view path, Tag<TaskFailedEvent>) {
    TaskFailedEvent out;
    out.task_id = RDZ_TRY(required(object, "taskId", path, as_string));
    out.state = RDZ_TRY(required(object, "state", path, as_string));
    out.phase = RDZ_TRY(string_or_empty(object, "phase", path));
    out.error_code = RDZ_TRY(required(object, "errorCode", path, as_string));
    out.error_message = RDZ_TRY(required(object, "errorMessage", path, as_string));
    return out;
}

util::Result<TaskCancelledEvent> read_payload(const Json& object, std::string_view path, Tag<TaskCancelledEvent>) {
    TaskCancelledEvent out;
    out.task_id = RDZ_TRY(required(object, "taskId", path, as_string));
    out.state = RDZ_TRY(required(object, "state", path, as_string));
    out.phase = RDZ_TRY(string_or_empty(object, "phase", path));
    return out;
}

void put_if_not_empty(Json& out, const char* key, const std::string& value) {
    if (!value.empty())
        out[key] = value;
}

}  // namespace

template <class Payload>
util::Result<Message<Payload>> read_message(std::string_view frame) {
    const Json root = RDZ_TRY(parse_object(frame));
    Message<Payload> message;
    message.id = RDZ_TRY(string_or_empty(root, "id", ""));
    message.type = RDZ_TRY(required(root, "type", "", as_string));
    message.source = RDZ_TRY(string_or_empty(root, "source", ""));
    message.target = RDZ_TRY(string_or_empty(root, "target", ""));
    message.timestamp = RDZ_TRY(defaulted<std::int64_t>(root, "timestamp", "", 0, as_i64));
    const Json* payload = find(root, "payload");
    if (payload == nullptr)
        return std::unexpected(missing("", "payload").error());
    RDZ_TRY_VOID(require_object(*payload, "payload"));
    message.payload = RDZ_TRY(read_payload(*payload, "payload", Tag<Payload>{}));
    return message;
}

template util::Result<Message<ClientHelloPayload>> read_message(std::string_view);
template util::Result<Message<PingPayload>> read_message(std::string_view);
template util::Result<Message<TaskProgressEvent>> read_message(std::string_view);
template util::Result<Message<TaskCompletedEvent>> read_message(std::string_view);
template util::Result<Message<TaskFailedEvent>> read_message(std::string_view);
template util::Result<Message<TaskCancelledEvent>> read_message(std::string_view);

Json payload_to_json(const ServerHelloAckPayload& payload) {
    return {{"protocolName", payload.protocol_name},
            {"protocolVersion", payload.protocol_version},
            {"serverName", payload.server_name},
            {"serverVersion", payload.server_version},
            {"heartbeatIntervalMs", payload.heartbeat_interval_ms}};
}

Json payload_to_json(const StartTaskRequest& payload) {
    Json out = Json::object();
    out["taskId"] = payload.task_id;
    out["taskKind"] = payload.task_kind;
    put_if_not_empty(out, "inputRef", payload.input_ref);
    out["params"] = payload.params;
    return out;
}

Json payload_to_json(const CancelTaskRequest& payload) {
    return {{"taskId", payload.task_id}};
}

Json payload_to_json(const OpenTabRequest& payload) {
    Json out = {{"path", payload.path}};
    put_if_not_empty(out, "platform", payload.platform);
    put_if_not_empty(out, "instanceId", payload.instance_id);
    return out;
}

Json payload_to_json(const CloseTabRequest& payload) {
    Json out = {{"tabId", payload.tab_id}};
    put_if_not_empty(out, "platform", payload.platform);
    put_if_not_empty(out, "instanceId", payload.instance_id);
    return out;
}

Json payload_to_json(const NavigateTabRequest& payload) {
    Json out = Json::object();
    if (payload.tab_id)
        out["tabId"] = *payload.tab_id;
    out["path"] = payload.path;
    put_if_not_empty(out, "platform", payload.platform);
    put_if_not_empty(out, "instanceId", payload.instance_id);
    return out;
}

Json payload_to_json(const ClientHelloPayload& payload) {
    Json out = {{"protocolName", payload.protocol_name},   {"protocolVersion", payload.protocol_version},
                {"clientName", payload.client_name},       {"clientVersion", payload.client_version},
                {"browser", payload.browser},              {"capabilities", payload.capabilities}};
    if (payload.instance_id)
        out["instanceId"] = *payload.instance_id;
    if (payload.instance_name)
        out["instanceName"] = *payload.instance_name;
    if (payload.incognito)
        out["incognito"] = *payload.incognito;
    return out;
}

Json payload_to_json(const PingPayload& payload) {
    Json out = Json::object();
    if (payload.heartbeat_interval_ms)
        out["heartbeatIntervalMs"] = *payload.heartbeat_interval_ms;
    if (!payload.accounts)
        return out;
    Json accounts = Json::array();
    for (const auto& entry : *payload.accounts) {
        Json item = {{"platform", entry.platform}, {"status", entry.status}};
        if (entry.tab_id)
            item["tabId"] = *entry.tab_id;
        item["lastCheckedAt"] = entry.last_checked_at;
        if (entry.account) {
            Json account = Json::object();
            auto put = [&](const char* key, const std::optional<std::string>& value) {
                if (value)
                    account[key] = *value;
            };
            put("username", entry.account->username);
            put("userId", entry.account->user_id);
            put("displayName", entry.account->display_name);
            put("avatarUrl", entry.account->avatar_url);
            put("secUid", entry.account->sec_uid);
            item["account"] = std::move(account);
        }
        if (entry.reason)
            item["reason"] = *entry.reason;
        if (entry.error)
            item["error"] = *entry.error;
        accounts.push_back(std::move(item));
    }
    out["accounts"] = std::move(accounts);
    return out;
}

util::Result<OpenTabRequest> read_open_tab_request(std::string_view body) {
    const Json root = RDZ_TRY(parse_object(body));
    OpenTabRequest out;
    out.path = RDZ_TRY(required(root, "path", "", as_string));
    out.platform = RDZ_TRY(string_or_empty(root, "platform", ""));
    out.instance_id = RDZ_TRY(string_or_empty(root, "instanceId", ""));
    return out;
}

util::Result<CloseTabRequest> read_close_tab_request(std::string_view body) {
    const Json root = RDZ_TRY(parse_object(body));
    CloseTabRequest out;
    out.tab_id = RDZ_TRY(required(root, "tabId", "", as_i64));
    out.platform = RDZ_TRY(string_or_empty(root, "platform", ""));
    out.instance_id = RDZ_TRY(string_or_empty(root, "instanceId", ""));
    return out;
}

util::Result<NavigateTabRequest> read_navigate_tab_request(std::string_view body) {
    const Json root = RDZ_TRY(parse_object(body));
    NavigateTabRequest out;
    out.tab_id = RDZ_TRY(optional<std::int64_t>(root, "tabId", "", as_i64));
    out.path = RDZ_TRY(required(root, "path", "", as_string));
    out.platform = RDZ_TRY(string_or_empty(root, "platform", ""));
    out.instance_id = RDZ_TRY(string_or_empty(root, "instanceId", ""));
    return out;
}

std::string start_task_message_id(std::string_view task_id) {
    return fmt::format("cmd-{}", task_id);
}

std::string cancel_task_message_id(std::string_view task_id) {
    return fmt::format("cmd-cancel-{}", task_id);
}

}  // namespace rudevezivi::services::local_bridge::types
