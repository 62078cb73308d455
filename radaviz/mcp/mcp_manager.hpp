#pragma once

#include "radaviz/core/mcp_config.hpp"
#include "radaviz/mcp/mcp_client.hpp"
#include "radaviz/mcp/mcp_oauth.hpp"
#include "radaviz/mcp/mcp_types.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace radaviz::mcp {

// Fills each resource's description from its metadata's "prompt" template, when there is one.
void apply_resource_templates(std::vector<McpResource>& resources);

// The engine's one view of its MCP servers: configuration, live clients, statuses and tools.
// Shared by sessions and tools; every member is safe from any thread. Services copy what they
// return under a read lock and call servers with no lock held.
class McpManager {
public:
    explicit McpManager(std::vector<radaviz::core::config::McpServerConfig> servers);
    ~McpManager();
    McpManager(const McpManager&) = delete;
    McpManager& operator=(const McpManager&) = delete;

    // Connects every configured server one after another (blocking), recording each status.
    // A bearer token in `options` is not used: each server gets only its own stored token.
    void connect_all(const ConnectOptions& options = {});
    // Connects one configured server; the server's own stored OAuth token (issued for its name
    // and address) is sent to it, unless `options` carries one.
    [[nodiscard]] rudevezivi::util::Result<void> connect(std::string_view name, const ConnectOptions& options = {});
    // Registers a connected client (its tools become "mcp__<server>__<tool>").
    void add_client(std::shared_ptr<McpClient> client);
    // Drops the live connection; the status becomes Disconnected with the reason.
    void disconnect(std::string_view name, std::optional<std::string> reason = std::nullopt);

    [[nodiscard]] McpServerStatus server_status(std::string_view name) const;
    [[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<McpClient>>> clients_sorted() const;
    [[nodiscard]] std::shared_ptr<McpClient> client(std::string_view name) const;
    [[nodiscard]] std::vector<McpToolEntry> all_tool_definitions() const;
    // "# MCP Server Instructions" for the servers whose tools are offered this turn, or none.
    [[nodiscard]] std::optional<std::string> instructions_prompt_section(
        std::span<const std::string> offered_tool_names) const;
    // One object per resource: "description", "mimeType", "name", "server", "uri" (byte order).
    [[nodiscard]] std::vector<nlohmann::json> list_all_resources(std::optional<std::string_view> server = {}) const;
    [[nodiscard]] rudevezivi::util::Result<ResourceContents> read_resource(std::string_view server,
                                                                          std::string_view uri) const;
    // Signs in to a configured HTTP server with OAuth (browser, loopback callback, token file).
    [[nodiscard]] rudevezivi::util::Result<oauth::McpAuthResult> authenticate(
        std::string_view name, const oauth::BrowserOpener& opener = oauth::open_in_browser) const;

    // Counts state changes, so watchers can tell when to look again.
    [[nodiscard]] std::uint64_t change_counter() const { return change_counter_.load(); }

private:
    struct ManagerState {
        std::map<std::string, std::shared_ptr<McpClient>> clients;
        std::map<std::string, McpServerStatus> statuses;
        std::vector<McpToolEntry> tools;
        std::map<std::string, std::uint64_t> attempts;
        std::set<std::string> names;
    };
    void set_status(const std::string& name, McpServerStatus status);

    std::map<std::string, radaviz::core::config::McpServerConfig> configured_;
    mutable std::shared_mutex mutex_;
    ManagerState state_;
    std::atomic<std::uint64_t> change_counter_{0};
};

}  // namespace radaviz::mcp
