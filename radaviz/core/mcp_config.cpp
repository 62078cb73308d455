#include "radaviz/core/mcp_config.hpp"

#include "radaviz/core/record_json.hpp"

namespace radaviz::core::config {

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
        {"oauth_client_id", "", false, &assign_optional<&S::oauth_client_id, S, json::read_string>},
    };
    return json::read_record_as<S>(node, fields, {"struct McpServerConfig", 5});
}

Read<std::vector<McpServerConfig>> read_mcp_server_list(const Node& node) {
    return json::read_list<McpServerConfig>(node, read_mcp_server_config);
}

Json to_json(const McpServerConfig& server) {
    Json out = Json::object();
    out["name"] = server.name;
    out["command"] = optional_json(server.command);
    out["args"] = server.args;
    out["env"] = Json(server.env);
    out["url"] = optional_json(server.url);
    out["type"] = server.type;
    if (!server.headers.empty())
        out["headers"] = Json(server.headers);
    if (server.connect_timeout_ms)
        out["connect_timeout_ms"] = *server.connect_timeout_ms;
    if (server.catalog_timeout_ms)
        out["catalog_timeout_ms"] = *server.catalog_timeout_ms;
    if (server.oauth_client_id)
        out["oauth_client_id"] = *server.oauth_client_id;
    return out;
}

Json mcp_server_list_to_json(const std::vector<McpServerConfig>& servers) {
    return list_to_json(servers);
}

}  // namespace radaviz::core::config
