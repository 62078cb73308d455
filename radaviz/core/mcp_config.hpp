#pragma once

#include "radaviz/core/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace radaviz::core::config {

// Where an MCP server entry came from; entries read from JSON are `Settings`.
enum class McpServerOrigin : std::uint8_t { Settings, Project, Plugin, Host };

// One configured MCP server: a program to start ("stdio") or an endpoint to reach.
struct McpServerConfig {
    std::string name;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> url;
    std::string type = "stdio";
    std::map<std::string, std::string> headers;
    std::optional<std::uint64_t> connect_timeout_ms;
    std::optional<std::uint64_t> catalog_timeout_ms;
    // A client id registered with the server's authorization server beforehand (a public client);
    // without it the sign-in registers one itself where the server allows.
    std::optional<std::string> oauth_client_id;
    McpServerOrigin origin = McpServerOrigin::Settings;
    bool operator==(const McpServerConfig&) const = default;
};

std::string default_mcp_type();

json::Read<McpServerConfig> read_mcp_server_config(const json::Node& node);
json::Read<std::vector<McpServerConfig>> read_mcp_server_list(const json::Node& node);
nlohmann::ordered_json to_json(const McpServerConfig& server);
nlohmann::ordered_json mcp_server_list_to_json(const std::vector<McpServerConfig>& servers);

}  // namespace radaviz::core::config
