#pragma once

#include "net/http_server.hpp"
#include "services/local_bridge/config.hpp"
#include "services/local_bridge/restapi/app_handle.hpp"
#include "services/local_bridge/restapi/callbacks.hpp"
#include "services/local_bridge/websocket/errors.hpp"
#include "util/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace rudevezivi::services::local_bridge::rest {
class RateLimiter;
}
namespace rudevezivi::services::local_bridge::websocket {
class Server;
}

// The bridge's REST handlers: shared state, forwarding into bridge requests, the write guard and
// the bridge-wide routes.
namespace rudevezivi::services::local_bridge::restapi {

class TaskHandler;

using Request = net::HttpServerRequest;
using Response = net::HttpServerResponse;
using QueryMap = std::map<std::string, std::string>;

// What every REST handler works on; copies share the objects.
struct AppState {
    std::shared_ptr<const AppHandle> app_handle;  // null without the desktop shell
    std::shared_ptr<websocket::Server> ws_server;
    std::shared_ptr<TaskHandler> task_handler;
    std::shared_ptr<callbacks::CallbackRegistry> callbacks;
    std::shared_ptr<rest::RateLimiter> rate_limiter;
    std::uint64_t timeout_ms = 30000;
    std::uint64_t publish_timeout_ms = 300000;
};

// One per bridge start: builds the task side and a fresh rate limiter.
struct Handler {
    std::shared_ptr<const AppHandle> app_handle;
    config::Config config;
    std::shared_ptr<websocket::Server> ws_server;
    std::shared_ptr<TaskHandler> task_handler;
    std::shared_ptr<callbacks::CallbackRegistry> callbacks;
    std::shared_ptr<rest::RateLimiter> rate_limiter;

    static std::shared_ptr<Handler> create(std::shared_ptr<const AppHandle> app_handle, config::Config config,
                                           std::shared_ptr<websocket::Server> ws_server,
                                           std::shared_ptr<callbacks::CallbackRegistry> callbacks,
                                           std::filesystem::path task_root);
    AppState clone_state() const;
};

namespace handler {

inline constexpr std::string_view extension_client = "duduZivir";

// ----- JSON responses and request readers -----
Response json_ok(const util::Json& body, int status = 200);
// {"error": message}
Response json_err(int status, std::string_view message);
// 400 {"code": code, "error": message}
Response json_err_code(std::string_view code, std::string_view message);
Response managed_guard_rejection(int status, std::string_view code, std::string_view message);
Response bridge_error_to_response(const websocket::BridgeSendError& error);

// The query string decoded into a map (a repeated key keeps its last value); none when it cannot be read.
std::optional<QueryMap> parse_query(std::string_view query);
// The JSON body, or the reader's rejection: 415 without a JSON content type, 400 when it does not parse.
std::variant<util::Json, Response> read_json_body(const Request& request);
// 422 plain-text rejection of a body of the wrong shape.
Response shape_rejection(std::string_view reason);
// A header value made only of tab and printable ASCII, else none.
std::optional<std::string> visible_header(const Request& request, std::string_view name);

// ----- forwarding -----
std::string new_id(std::string_view prefix);
util::Json query_to_value(const QueryMap& query);
std::string instance_id_from_request(const QueryMap& query, const Request& request, const util::Json* payload);

boost::asio::awaitable<Response> bridge(const AppState& state, std::string client_name, std::string message_id,
                                        util::Json envelope, std::string instance_id, std::uint64_t timeout_ms);
boost::asio::awaitable<Response> bridge_get(const AppState& state, std::string client_name, std::string message_type,
                                            const QueryMap& query, const Request& request, std::uint64_t timeout_ms);
boost::asio::awaitable<Response> bridge_post(const AppState& state, std::string client_name, std::string message_type,
                                             util::Json body, const QueryMap& query, const Request& request,
                                             std::uint64_t timeout_ms);
boost::asio::awaitable<Response> bridge_write(const AppState& state, std::string platform, std::string message_type,
                                              util::Json body, const QueryMap& query, const Request& request,
                                              std::uint64_t timeout_ms);
boost::asio::awaitable<Response> exec_action(const AppState& state, const QueryMap& query, const Request& request,
                                             util::Json body, std::string action);

// Admitted (none), or the refusal to answer.
boost::asio::awaitable<std::optional<Response>> require_managed(const AppState& state, std::string client_name,
                                                                std::string platform, std::string instance_id);

// ----- bridge-wide routes -----
// "x", "xhs", ... for a message type, none when it names no platform.
std::optional<std::string> platform_from_message_type(std::string_view message_type);
bool is_read_only_message_type(std::string_view message_type);

boost::asio::awaitable<Response> plugin_list(AppState state, Request& request);
boost::asio::awaitable<Response> instances(AppState state, Request& request);
boost::asio::awaitable<Response> api_docs(AppState state, Request& request);
boost::asio::awaitable<Response> plugin_invoke(AppState state, Request& request);
boost::asio::awaitable<Response> x_oauth_callback(AppState state, Request& request);
boost::asio::awaitable<Response> x_oauth_access_token(AppState state, Request& request);
boost::asio::awaitable<Response> feishu_send(AppState state, Request& request);

}  // namespace handler
}  // namespace rudevezivi::services::local_bridge::restapi
