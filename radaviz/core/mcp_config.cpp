#include "radaviz/core/mcp_config.hpp"

namespace radaviz::core::config {
namespace {

using json::assign;
using json::assign_optional;
using json::Field;
using json::Node;
using json::Read;

}  // namespace

std::string default_mcp_type() {
    return "stdio";
}

Read<McpServerConfig> read_mcp_server_config(const Node& node) {
    using S = McpServerConfig;
    static constexpr Field<S> fields[] = {
        {"name", "", true, &assign<&S::name, S, json::read_string>},
        {"command", "", false, &assign_optional<&S::command, S, json::read_string>},
        {"args", "", false, &assign<&S::args, S, json::read_string_list>},
        {"env", "", false, &assign<&S::env, S, json::read_string_map>},
        {"url", "", false, &assign_optional<&S::url, S, json::read_string>},
        {"type", "", false, &assign<&S::type, S, json::read_string>},
        {"headers", "", false, &assign<&S::headers, S, json::read_string_map>},
        {"connect_timeout_ms", "", false, &assign_optional<&S::connect_timeout_ms, S, json::read_u64>},
        {"catalog_timeout_ms", "", false, &assign_optional<&S::catalog_timeout_ms, S, json::read_u64>},
    };
    S server;
    if (auto done = json::read_record<S>(node, server, fields, {"struct McpServerConfig", 5}); !done)
        return std::unexpected(std::move(done).error());
    return server;
}

Read<std::vector<McpServerConfig>> read_mcp_server_list(const Node& node) {
    if (!node.is_array())
        return std::unexpected(json::invalid_type(node, "a sequence"));
    std::vector<McpServerConfig> out;
    for (const Node& item : node.items) {
        auto server = read_mcp_server_config(item);
        if (!server)
            return std::unexpected(std::move(server).error());
        out.push_back(std::move(*server));
    }
    return out;
}

nlohmann::ordered_json to_json(const McpServerConfig& server) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = server.name;
    out["command"] = server.command ? nlohmann::ordered_json(*server.command) : nlohmann::ordered_json(nullptr);
    out["args"] = server.args;
    out["env"] = nlohmann::ordered_json(server.env);
    out["url"] = server.url ? nlohmann::ordered_json(*server.url) : nlohmann::ordered_json(nullptr);
    out["type"] = server.type;
    if (!server.headers.empty())
        out["headers"] = nlohmann::ordered_json(server.headers);
    if (server.connect_timeout_ms)
        out["connect_timeout_ms"] = *server.connect_timeout_ms;
    if (server.catalog_timeout_ms)
        out["catalog_timeout_ms"] = *server.catalog_timeout_ms;
    return out;
}

nlohmann::ordered_json mcp_server_list_to_json(const std::vector<McpServerConfig>& servers) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const McpServerConfig& server : servers)
        out.push_back(to_json(server));
    return out;
}

}  // namespace radaviz::core::config
