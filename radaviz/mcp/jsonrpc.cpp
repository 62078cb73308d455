#include "radaviz/mcp/jsonrpc.hpp"

#include <fmt/format.h>

#include <string>

namespace radaviz::mcp {

nlohmann::json jsonrpc_message(std::string_view method, nlohmann::json params, std::optional<nlohmann::json> id) {
    nlohmann::json message = {{"jsonrpc", "2.0"}, {"method", method}};
    if (id)
        message["id"] = std::move(*id);
    if (!params.is_null())
        message["params"] = std::move(params);
    return message;
}

rudevezivi::util::Result<nlohmann::json> reply_result(const nlohmann::json& reply, std::string_view server,
                                                      std::string_view method) {
    if (!reply.contains("error"))
        return reply.contains("result") ? reply["result"] : nlohmann::json::object();
    const nlohmann::json& error = reply["error"];
    const std::string text = error.is_object() && error.contains("message") && error["message"].is_string()
                                 ? error["message"].get<std::string>()
                                 : error.dump();
    const std::string code = error.is_object() && error.contains("code") ? error["code"].dump() : "?";
    return rudevezivi::util::fail(
        fmt::format("MCP server '{}' returned an error for '{}': {} (code {})", server, method, text, code));
}

}  // namespace radaviz::mcp
