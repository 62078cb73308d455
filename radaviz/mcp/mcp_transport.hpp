#pragma once

#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// JSON-RPC message channels to one MCP server. Requests block until their answer, the server's
// end, or the time-out; any thread may send.
namespace radaviz::mcp {

class McpTransport {
public:
    virtual ~McpTransport() = default;
    // The "result" of the answer, or an error naming the server and the method.
    [[nodiscard]] virtual rudevezivi::util::Result<nlohmann::json> request(std::string_view method,
                                                                           nlohmann::json params,
                                                                           std::chrono::milliseconds timeout) = 0;
    [[nodiscard]] virtual rudevezivi::util::Result<void> notify(std::string_view method, nlohmann::json params) = 0;
    // The protocol version the server chose at initialisation; HTTP sends it with every later request.
    virtual void set_protocol_version(std::string /*version*/) {}
};

struct StdioLaunch {
    std::string server_name;
    std::string command;  // looked up on PATH
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to the engine's own environment
    std::optional<std::filesystem::path> working_dir;
};

// A child process in a process group of its own, spoken to one JSON message per line. Dropping
// the transport closes its input, then ends the group (SIGTERM, then SIGKILL).
[[nodiscard]] rudevezivi::util::Result<std::unique_ptr<McpTransport>> start_stdio_transport(StdioLaunch launch);

struct HttpEndpoint {
    std::string server_name;
    std::string url;
    std::map<std::string, std::string> headers;
    std::optional<std::string> bearer_token;
};

// Streamable HTTP: one POST per message, answers as JSON or as a server-sent event stream read as it
// arrives (requests the server sends inside it are answered), a stream that ends early resumed by
// GET with "Last-Event-ID" after the server's "retry" time, the session id carried in
// "Mcp-Session-Id" and ended by DELETE when the transport is dropped. A 401/403 challenge is kept
// for the next sign-in (oauth::last_auth_challenge).
[[nodiscard]] std::unique_ptr<McpTransport> make_http_transport(HttpEndpoint endpoint);

}  // namespace radaviz::mcp
