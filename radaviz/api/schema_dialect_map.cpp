#include "radaviz/api/schema_dialect_map.hpp"

#include "radaviz/schema_dialect/schema_dialect.hpp"

namespace radaviz::api::schema_dialect_map {

namespace dialects = schema_dialect::dialects;

const schema_dialect::DialectSpec* spec_for(std::string_view provider) {
    if (provider == "anthropic")
        return &dialects::anthropic();
    if (provider == "openai")
        return &dialects::openai();
    if (provider == "azure")
        return &dialects::azure();
    if (provider == "cohere")
        return &dialects::cohere();
    if (provider == "openrouter")
        return &dialects::openrouter();
    if (provider == "copilot" || provider == "github-copilot")
        return &dialects::github_copilot();
    if (provider == "bedrock" || provider == "amazon-bedrock")
        return &dialects::bedrock();
    if (provider == "google" || provider == "gemini" || provider == "google-vertex")
        return &dialects::gemini();
    if (provider == "antigravity")
        return &dialects::antigravity_bridge();
    return nullptr;
}

std::vector<core::ToolDefinition> filter_tools(std::string_view provider, const std::vector<core::ToolDefinition>& tools) {
    const auto* spec = spec_for(provider);
    if (spec == nullptr)
        return tools;
    std::vector<core::ToolDefinition> out;
    out.reserve(tools.size());
    for (const auto& tool : tools)
        out.push_back(core::ToolDefinition{tool.name, tool.description, schema_dialect::normalize(tool.input_schema, *spec)});
    return out;
}

std::optional<std::string> recover_description(std::string_view provider, std::string_view error) {
    const auto* spec = spec_for(provider);
    if (spec == nullptr)
        return std::nullopt;
    auto outcome = schema_dialect::recover_from_error(error, *spec);
    if (outcome.kind != schema_dialect::RecoveryOutcome::Kind::StripAndRetry)
        return std::nullopt;
    return std::move(outcome.text);
}

}  // namespace radaviz::api::schema_dialect_map
