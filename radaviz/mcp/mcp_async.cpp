#include "radaviz/mcp/mcp_async.hpp"

#include "runtime/runtime.hpp"

#include <fmt/format.h>

namespace radaviz::mcp {

using rudevezivi::util::Result;
// Plain functions returning the pool's awaitable: no coroutine frame of our own holds the moved arguments.
namespace runtime = rudevezivi::runtime;

boost::asio::awaitable<Result<void>> connect_all_async(McpManager& manager, ConnectOptions options) {
    return runtime::spawn_blocking("mcp connect", [&manager, options] { manager.connect_all(options); });
}

boost::asio::awaitable<Result<std::vector<nlohmann::json>>> list_all_resources_async(const McpManager& manager,
                                                                                     std::optional<std::string> server) {
    return runtime::spawn_blocking("mcp list resources", [&manager, server] {
        std::optional<std::string_view> name;
        if (server)
            name = *server;
        return manager.list_all_resources(name);
    });
}

boost::asio::awaitable<Result<ResourceContents>> read_resource_async(const McpManager& manager, std::string server,
                                                                    std::string uri) {
    return runtime::spawn_blocking(
        "mcp read resource", [&manager, server = std::move(server), uri = std::move(uri)] {
            return manager.read_resource(server, uri);
        });
}

boost::asio::awaitable<Result<nlohmann::json>> call_tool_async(const McpManager& manager, std::string server,
                                                               std::string tool, nlohmann::json arguments) {
    return runtime::spawn_blocking(
        "mcp call tool",
        [&manager, server = std::move(server), tool = std::move(tool),
         arguments = std::move(arguments)]() -> Result<nlohmann::json> {
            auto client = manager.client(server);
            if (!client)
                return rudevezivi::util::fail(fmt::format("MCP server '{}' not found or not connected", server));
            auto backend = RDZ_TRY(client->backend());
            return backend->call_tool(tool, arguments);
        });
}

boost::asio::awaitable<Result<oauth::McpAuthResult>> authenticate_async(const McpManager& manager, std::string name) {
    return runtime::spawn_blocking("mcp sign-in",
                                               [&manager, name = std::move(name)] { return manager.authenticate(name); });
}

}  // namespace radaviz::mcp
