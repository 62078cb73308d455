#include "radaviz/mcp/mcp_manager.hpp"

#include "radaviz/core/mcp_templates.hpp"

#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

namespace radaviz::mcp {
namespace {

using Json = nlohmann::json;
using rudevezivi::util::Result;
using rudevezivi::util::fail;

std::string escape_markup(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

void apply_resource_templates(std::vector<McpResource>& resources) {
    for (auto& resource : resources) {
        if (!resource.metadata || !resource.metadata->is_object() || !resource.metadata->contains("prompt") ||
            !(*resource.metadata)["prompt"].is_string())
            continue;
        const Json context = {{"uri", resource.uri},
                              {"name", resource.name},
                              {"description", optional_json(resource.description)},
                              {"mimeType", optional_json(resource.mime_type)}};
        resource.description = radaviz::core::mcp_templates::TemplateRenderer::render(
            (*resource.metadata)["prompt"].get<std::string>(), context);
    }
}

McpManager::McpManager(std::vector<radaviz::core::config::McpServerConfig> servers) {
    for (auto& server : servers) {
        state_.names.insert(server.name);
        state_.statuses[server.name] = McpServerStatus{};
        configured_.insert_or_assign(server.name, std::move(server));
    }
}

McpManager::~McpManager() {
    // Sessions end with their last holder; closing ours here stops the servers nobody else uses.
    std::unique_lock lock(mutex_);
    state_.clients.clear();
}

void McpManager::set_status(const std::string& name, McpServerStatus status) {
    std::unique_lock lock(mutex_);
    state_.statuses[name] = std::move(status);
    ++change_counter_;
}

void McpManager::connect_all(const ConnectOptions& options) {
    // A token belongs to one server: each server here gets only its own stored token.
    ConnectOptions shared = options;
    shared.bearer_token.reset();
    for (const auto& [name, config] : configured_) {
        if (auto connected = connect(name, shared); !connected)
            spdlog::warn("[mcp] server '{}' did not connect: {}", name, connected.error());
    }
}

Result<void> McpManager::connect(std::string_view name, const ConnectOptions& options) {
    const auto found = configured_.find(std::string(name));
    if (found == configured_.end())
        return fail(fmt::format("Unknown MCP server: {}", name));
    const auto& config = found->second;
    set_status(config.name, McpServerStatus{McpServerStatus::Connecting{}});
    ConnectOptions effective = options;
    if (config.url && !effective.bearer_token) {
        if (auto token = oauth::load_mcp_token_for(config.name, *config.url))
            effective.bearer_token = token->access_token;
    }
    auto client = connect_client(config, effective);
    if (!client) {
        std::uint64_t attempts = 0;
        {
            std::unique_lock lock(mutex_);
            attempts = ++state_.attempts[config.name];
        }
        set_status(config.name, McpServerStatus{McpServerStatus::Failed{client.error(), attempts}});
        return std::unexpected(client.error());
    }
    add_client(std::move(*client));
    return {};
}

void McpManager::add_client(std::shared_ptr<McpClient> client) {
    const std::string name = client->server_name;
    std::unique_lock lock(mutex_);
    std::erase_if(state_.tools, [&](const McpToolEntry& entry) { return entry.server_name == name; });
    for (const auto& tool : client->tools) {
        state_.tools.push_back(McpToolEntry{name, tool.name, fmt::format("mcp__{}__{}", name, tool.name),
                                            tool.description.value_or(""), tool.input_schema});
    }
    state_.statuses[name] =
        McpServerStatus{McpServerStatus::Connected{client->tools.size(), client->resources.size()}};
    state_.names.insert(name);
    state_.clients.insert_or_assign(name, std::move(client));
    ++change_counter_;
}

void McpManager::disconnect(std::string_view name, std::optional<std::string> reason) {
    std::shared_ptr<McpClient> dropped;
    {
        std::unique_lock lock(mutex_);
        const auto found = state_.clients.find(std::string(name));
        if (found != state_.clients.end()) {
            dropped = std::move(found->second);
            state_.clients.erase(found);
        }
        std::erase_if(state_.tools, [&](const McpToolEntry& entry) { return entry.server_name == name; });
        state_.statuses[std::string(name)] = McpServerStatus{McpServerStatus::Disconnected{std::move(reason)}};
        ++change_counter_;
    }
    // `dropped` ends the session here, outside the lock, unless a caller still holds it.
}

McpServerStatus McpManager::server_status(std::string_view name) const {
    std::shared_lock lock(mutex_);
    const auto found = state_.statuses.find(std::string(name));
    return found == state_.statuses.end() ? McpServerStatus{} : found->second;
}

std::vector<std::pair<std::string, std::shared_ptr<McpClient>>> McpManager::clients_sorted() const {
    std::vector<std::pair<std::string, std::shared_ptr<McpClient>>> out;
    {
        std::shared_lock lock(mutex_);
        out.assign(state_.clients.begin(), state_.clients.end());
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

std::shared_ptr<McpClient> McpManager::client(std::string_view name) const {
    std::shared_lock lock(mutex_);
    const auto found = state_.clients.find(std::string(name));
    return found == state_.clients.end() ? nullptr : found->second;
}

std::vector<McpToolEntry> McpManager::all_tool_definitions() const {
    std::shared_lock lock(mutex_);
    return state_.tools;
}

std::optional<std::string> McpManager::instructions_prompt_section(std::span<const std::string> offered) const {
    std::shared_lock lock(mutex_);
    std::vector<std::pair<std::string, std::shared_ptr<McpClient>>> clients(state_.clients.begin(),
                                                                            state_.clients.end());
    std::sort(clients.begin(), clients.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> entries;
    for (const auto& [name, client] : clients) {
        if (!client->instructions)
            continue;
        const std::string_view instructions = rudevezivi::util::trim(*client->instructions);
        if (instructions.empty())
            continue;
        const bool tool_offered = std::any_of(state_.tools.begin(), state_.tools.end(), [&](const McpToolEntry& e) {
            return e.server_name == name && std::find(offered.begin(), offered.end(), e.registered_name) != offered.end();
        });
        if (!tool_offered)
            continue;
        entries.push_back(fmt::format("## {}\n<server-instructions>\n{}\n</server-instructions>", name,
                                      escape_markup(instructions)));
    }
    if (entries.empty())
        return std::nullopt;
    return "# MCP Server Instructions\n\nThe following MCP servers have provided instructions for how to use their "
           "tools and resources:\n\n" +
           rudevezivi::util::join(entries, "\n\n");
}

std::vector<Json> McpManager::list_all_resources(std::optional<std::string_view> server) const {
    std::vector<Json> out;
    for (const auto& [name, client] : clients_sorted()) {
        if (server && name != *server)
            continue;
        auto backend = client->backend();
        if (!backend) {
            spdlog::warn("Failed to list resources server={} error={:?}", name, backend.error());
            continue;
        }
        auto resources = (*backend)->list_resources();
        if (!resources) {
            spdlog::warn("Failed to list resources server={} error={:?}", name, resources.error());
            continue;
        }
        apply_resource_templates(*resources);
        for (const auto& resource : *resources) {
            out.push_back(Json{{"uri", resource.uri},
                               {"name", resource.name},
                               {"description", optional_json(resource.description)},
                               {"mimeType", optional_json(resource.mime_type)},
                               {"server", name}});
        }
    }
    return out;
}

Result<ResourceContents> McpManager::read_resource(std::string_view server, std::string_view uri) const {
    auto found = client(server);
    if (!found)
        return fail(fmt::format("MCP server '{}' not found or not connected", server));
    auto backend = RDZ_TRY(found->backend());
    return backend->read_resource(uri);
}

Result<oauth::McpAuthResult> McpManager::authenticate(std::string_view name, const oauth::BrowserOpener& opener) const {
    const auto found = configured_.find(std::string(name));
    if (found == configured_.end())
        return fail(fmt::format("Unknown MCP server: {}", name));
    if (!found->second.url)
        return fail(fmt::format("MCP server '{}' has no URL configured (required for OAuth)", name));
    oauth::SignInOptions options;
    if (found->second.oauth_client_id)
        options.client = oauth::OAuthClient{*found->second.oauth_client_id, std::nullopt, "none", std::nullopt};
    return oauth::run_mcp_auth_flow(name, *found->second.url, opener, options);
}

}  // namespace radaviz::mcp
