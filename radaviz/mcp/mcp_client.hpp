#pragma once

#include "radaviz/core/mcp_config.hpp"
#include "radaviz/mcp/mcp_types.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The MCP client: JSON-RPC 2.0 over a child process's standard streams (one message per line) or
// over streamable HTTP. Calls block the calling thread (use the blocking pool); one session may be
// used from several threads at once. Errors are English texts naming the server.
namespace radaviz::mcp {

// A live session with one MCP server.
class McpClientBackend {
public:
    virtual ~McpClientBackend() = default;
    [[nodiscard]] virtual rudevezivi::util::Result<std::vector<McpTool>> list_tools() = 0;
    [[nodiscard]] virtual rudevezivi::util::Result<std::vector<McpResource>> list_resources() = 0;
    [[nodiscard]] virtual rudevezivi::util::Result<std::vector<McpPrompt>> list_prompts() = 0;
    [[nodiscard]] virtual rudevezivi::util::Result<ResourceContents> read_resource(std::string_view uri) = 0;
    // The "tools/call" result as the server sent it ({"content": [...], "isError"?: ...}).
    [[nodiscard]] virtual rudevezivi::util::Result<nlohmann::json> call_tool(std::string_view name,
                                                                             const nlohmann::json& arguments) = 0;
};

// One connected server and what it listed when it connected.
struct McpClient {
    std::string server_name;
    std::optional<std::pair<std::string, std::string>> server_info;  // reported name and version
    std::optional<nlohmann::json> capabilities;
    std::vector<McpTool> tools;
    std::vector<McpResource> resources;
    std::vector<McpPrompt> prompts;
    std::optional<std::string> instructions;
    std::shared_ptr<McpClientBackend> backend_handle;

    // The live session, or "MCP client backend missing".
    [[nodiscard]] rudevezivi::util::Result<std::shared_ptr<McpClientBackend>> backend() const;
};

struct ConnectOptions {
    std::chrono::milliseconds connect_timeout{30000};  // start and initialisation
    std::chrono::milliseconds request_timeout{60000};  // every later request
    std::optional<std::string> bearer_token;           // HTTP servers signed in with OAuth
};

inline constexpr std::string_view mcp_protocol_version = "2025-06-18";

// Starts (stdio) or reaches (HTTP) the configured server, initialises the session and lists its
// tools, resources and prompts as far as it offers them.
[[nodiscard]] rudevezivi::util::Result<std::shared_ptr<McpClient>> connect_client(
    const radaviz::core::config::McpServerConfig& config, const ConnectOptions& options = {});

}  // namespace radaviz::mcp
