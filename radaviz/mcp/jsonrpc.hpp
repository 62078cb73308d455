#pragma once

#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

// JSON-RPC message building and reply reading shared by the MCP transports.
namespace radaviz::mcp {

// A request when `id` is given, else a notification; null `params` are left out.
nlohmann::json jsonrpc_message(std::string_view method, nlohmann::json params,
                               std::optional<nlohmann::json> id = std::nullopt);

// The "result" of a reply (an empty object when it has none), or its "error" as
// "MCP server '<server>' returned an error for '<method>': <message> (code <code>)".
[[nodiscard]] rudevezivi::util::Result<nlohmann::json> reply_result(const nlohmann::json& reply,
                                                                    std::string_view server, std::string_view method);

}  // namespace radaviz::mcp
