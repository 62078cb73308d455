#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace radaviz::mcp {

// A tool as a server lists it.
struct McpTool {
    std::string name;
    std::optional<std::string> description;
    nlohmann::json input_schema = nlohmann::json::object();
};

// A resource as a server lists it; metadata's "prompt" member may carry a description template.
struct McpResource {
    std::string uri;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> mime_type;
    std::optional<nlohmann::json> metadata;
    bool operator==(const McpResource&) const = default;
};

struct McpPrompt {
    std::string name;
    std::optional<std::string> description;
    nlohmann::json arguments = nlohmann::json::array();
};

// One read resource: text, or binary content as the server's base64 text.
struct ResourceContents {
    std::string uri;
    std::optional<std::string> mime_type;
    std::optional<std::string> text;
    std::optional<std::string> blob;
    bool operator==(const ResourceContents&) const = default;
};

// {"uri", "mimeType"?, "text"?, "blob"?} in that order, absent members left out.
nlohmann::ordered_json to_json(const ResourceContents& contents);

// A tool of a connected server under the name the engine registers it with.
struct McpToolEntry {
    std::string server_name;
    std::string tool_name;        // the server's own name for it
    std::string registered_name;  // "mcp__<server>__<tool>"
    std::string description;
    nlohmann::json input_schema;
};

struct McpServerStatus {
    struct Connected {
        std::uint64_t tool_count = 0;
        std::uint64_t resource_count = 0;
        bool operator==(const Connected&) const = default;
    };
    struct Connecting {
        bool operator==(const Connecting&) const = default;
    };
    struct Disconnected {
        std::optional<std::string> reason;
        bool operator==(const Disconnected&) const = default;
    };
    struct Failed {
        std::string error;
        std::uint64_t attempts = 0;
        bool operator==(const Failed&) const = default;
    };
    std::variant<Connected, Connecting, Disconnected, Failed> value = Disconnected{};
    bool operator==(const McpServerStatus&) const = default;
};

}  // namespace radaviz::mcp
