#pragma once

#include "radaviz/mcp/mcp_manager.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

// The manager's blocking services as coroutines: each runs on the blocking pool of the global run
// time, so an io thread never waits for a server. The manager must outlive the await.
namespace radaviz::mcp {

boost::asio::awaitable<rudevezivi::util::Result<void>> connect_all_async(McpManager& manager,
                                                                         ConnectOptions options = {});
boost::asio::awaitable<rudevezivi::util::Result<std::vector<nlohmann::json>>> list_all_resources_async(
    const McpManager& manager, std::optional<std::string> server = std::nullopt);
boost::asio::awaitable<rudevezivi::util::Result<ResourceContents>> read_resource_async(const McpManager& manager,
                                                                                      std::string server,
                                                                                      std::string uri);
// Calls a tool of a connected server; fails with "MCP server '{}' not found or not connected".
boost::asio::awaitable<rudevezivi::util::Result<nlohmann::json>> call_tool_async(const McpManager& manager,
                                                                                std::string server, std::string tool,
                                                                                nlohmann::json arguments);
boost::asio::awaitable<rudevezivi::util::Result<oauth::McpAuthResult>> authenticate_async(const McpManager& manager,
                                                                                         std::string name);

}  // namespace radaviz::mcp
