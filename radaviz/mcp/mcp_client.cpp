#include "radaviz/mcp/mcp_client.hpp"

#include "radaviz/mcp/mcp_transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace radaviz::mcp {
namespace {

using Json = nlohmann::json;
using rudevezivi::util::Result;
using rudevezivi::util::fail;

constexpr int max_pages = 100;  // a server that keeps handing out cursors does not keep us forever

std::optional<std::string> optional_text(const Json& object, const char* key) {
    if (object.contains(key) && object[key].is_string())
        return object[key].get<std::string>();
    return std::nullopt;
}

ResourceContents read_contents(const Json& item) {
    ResourceContents contents;
    contents.uri = optional_text(item, "uri").value_or("");
    contents.mime_type = optional_text(item, "mimeType");
    contents.text = optional_text(item, "text");
    contents.blob = optional_text(item, "blob");
    return contents;
}

class McpSession final : public McpClientBackend {
public:
    McpSession(std::string name, std::unique_ptr<McpTransport> transport, std::chrono::milliseconds timeout)
        : name_(std::move(name)), transport_(std::move(transport)), timeout_(timeout) {}

    // The limit for each request of the tools, resources and prompts listings.
    void set_catalog_timeout(std::chrono::milliseconds timeout) { catalog_timeout_ = timeout; }

    Result<Json> initialize(std::chrono::milliseconds timeout) {
        Json params = {{"protocolVersion", mcp_protocol_version},
                       {"capabilities", Json::object()},
                       {"clientInfo", {{"name", "radaviz"}, {"version", "0.1.0"}}}};
        auto result = transport_->request("initialize", std::move(params), timeout);
        if (!result)
            return result;
        if (result->contains("protocolVersion") && (*result)["protocolVersion"].is_string())
            transport_->set_protocol_version((*result)["protocolVersion"].get<std::string>());
        RDZ_TRY_VOID(transport_->notify("notifications/initialized", nullptr));
        return result;
    }

    Result<std::vector<McpTool>> list_tools() override {
        std::vector<McpTool> tools;
        RDZ_TRY_VOID(paginate("tools/list", "tools", [&](const Json& item) {
            McpTool tool;
            tool.name = optional_text(item, "name").value_or("");
            tool.description = optional_text(item, "description");
            if (item.contains("inputSchema") && item["inputSchema"].is_object())
                tool.input_schema = item["inputSchema"];
            tools.push_back(std::move(tool));
        }));
        return tools;
    }

    Result<std::vector<McpResource>> list_resources() override {
        std::vector<McpResource> resources;
        RDZ_TRY_VOID(paginate("resources/list", "resources", [&](const Json& item) {
            McpResource resource;
            resource.uri = optional_text(item, "uri").value_or("");
            resource.name = optional_text(item, "name").value_or(resource.uri);
            resource.description = optional_text(item, "description");
            resource.mime_type = optional_text(item, "mimeType");
            if (item.contains("_meta") && item["_meta"].is_object())
                resource.metadata = item["_meta"];
            resources.push_back(std::move(resource));
        }));
        return resources;
    }

    Result<std::vector<McpPrompt>> list_prompts() override {
        std::vector<McpPrompt> prompts;
        RDZ_TRY_VOID(paginate("prompts/list", "prompts", [&](const Json& item) {
            McpPrompt prompt;
            prompt.name = optional_text(item, "name").value_or("");
            prompt.description = optional_text(item, "description");
            if (item.contains("arguments") && item["arguments"].is_array())
                prompt.arguments = item["arguments"];
            prompts.push_back(std::move(prompt));
        }));
        return prompts;
    }

    Result<ResourceContents> read_resource(std::string_view uri) override {
        auto result = RDZ_TRY(transport_->request("resources/read", {{"uri", uri}}, timeout_));
        if (!result.contains("contents") || !result["contents"].is_array() || result["contents"].empty())
            return fail(fmt::format("MCP server '{}' returned no contents for '{}'", name_, uri));
        for (const auto& item : result["contents"]) {
            if (item.is_object() && optional_text(item, "uri") == std::string(uri))
                return read_contents(item);
        }
        return read_contents(result["contents"][0]);
    }

    Result<Json> call_tool(std::string_view name, const Json& arguments) override {
        return transport_->request("tools/call",
                                   {{"name", name}, {"arguments", arguments.is_null() ? Json::object() : arguments}},
                                   timeout_);
    }

private:
    template <class F>
    Result<void> paginate(std::string_view method, const char* key, F&& take) {
        std::optional<std::string> cursor;
        for (int page = 0; page < max_pages; ++page) {
            Json params = Json::object();
            if (cursor)
                params["cursor"] = *cursor;
            auto result = RDZ_TRY(transport_->request(method, std::move(params), catalog_timeout_.value_or(timeout_)));
            if (result.contains(key) && result[key].is_array()) {
                for (const auto& item : result[key]) {
                    if (item.is_object())
                        take(item);
                }
            }
            cursor = optional_text(result, "nextCursor");
            if (!cursor || cursor->empty())
                return {};
        }
        return {};
    }

    std::string name_;
    std::unique_ptr<McpTransport> transport_;
    std::chrono::milliseconds timeout_;
    std::optional<std::chrono::milliseconds> catalog_timeout_;
};

bool offers(const Json& capabilities, const char* what) {
    return capabilities.is_object() && capabilities.contains(what) && !capabilities[what].is_null();
}

}  // namespace

nlohmann::ordered_json to_json(const ResourceContents& contents) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["uri"] = contents.uri;
    if (contents.mime_type)
        out["mimeType"] = *contents.mime_type;
    if (contents.text)
        out["text"] = *contents.text;
    if (contents.blob)
        out["blob"] = *contents.blob;
    return out;
}

Result<std::shared_ptr<McpClientBackend>> McpClient::backend() const {
    if (!backend_handle)
        return fail("MCP client backend missing");
    return backend_handle;
}

Result<std::shared_ptr<McpClient>> connect_client(const radaviz::core::config::McpServerConfig& config,
                                                  const ConnectOptions& options) {
    std::unique_ptr<McpTransport> transport;
    if (config.command) {
        transport = RDZ_TRY(start_stdio_transport(StdioLaunch{config.name, *config.command, config.args, config.env}));
    } else if (config.url && config.type == "sse") {
        return fail(fmt::format("MCP server '{}' uses the older SSE transport, which is not supported yet; "
                                "configure its streamable HTTP endpoint instead",
                                config.name));
    } else if (config.url) {
        transport = make_http_transport(HttpEndpoint{config.name, *config.url, config.headers, options.bearer_token});
    } else {
        return fail(fmt::format("MCP server '{}' has neither a command nor a URL configured", config.name));
    }
    const auto connect_timeout =
        config.connect_timeout_ms ? std::chrono::milliseconds(*config.connect_timeout_ms) : options.connect_timeout;
    auto session = std::make_shared<McpSession>(config.name, std::move(transport), options.request_timeout);
    auto initialized = RDZ_TRY(session->initialize(connect_timeout));
    if (config.catalog_timeout_ms)
        session->set_catalog_timeout(std::chrono::milliseconds(
            std::min<std::uint64_t>(*config.catalog_timeout_ms, std::numeric_limits<std::int64_t>::max() / 1000000)));

    auto client = std::make_shared<McpClient>();
    client->server_name = config.name;
    if (initialized.contains("serverInfo") && initialized["serverInfo"].is_object()) {
        const Json& info = initialized["serverInfo"];
        client->server_info = std::pair{optional_text(info, "name").value_or(""), optional_text(info, "version").value_or("")};
    }
    if (initialized.contains("capabilities"))
        client->capabilities = initialized["capabilities"];
    client->instructions = optional_text(initialized, "instructions");
    const Json capabilities = client->capabilities.value_or(Json::object());
    if (offers(capabilities, "tools"))
        client->tools = RDZ_TRY(session->list_tools());
    if (offers(capabilities, "resources"))
        client->resources = RDZ_TRY(session->list_resources());
    if (offers(capabilities, "prompts"))
        client->prompts = RDZ_TRY(session->list_prompts());
    client->backend_handle = std::move(session);
    return client;
}

}  // namespace radaviz::mcp
