#include "radaviz/query/route.hpp"

#include <algorithm>
#include <array>

namespace radaviz::query::route {

namespace {
constexpr std::array<std::string_view, 49> known_provider_ids = {
    "anthropic", "openai",      "google",      "azure",     "amazon-bedrock", "github-copilot", "codex",
    "openai-codex", "cohere",   "minimax",     "ollama",    "lmstudio",       "lm-studio",      "llamacpp",
    "llama-cpp", "llama-server", "groq",       "mistral",   "deepseek",       "xai",            "perplexity",
    "cerebras",  "openrouter",  "togetherai",  "together-ai", "deepinfra",    "venice",         "huggingface",
    "nvidia",    "fireworks",   "sambanova",   "qwen",      "alibaba",        "siliconflow",    "moonshot",
    "moonshotai", "zhipu",      "zhipuai",     "zai",       "nebius",         "novita",         "ovhcloud",
    "scaleway",  "vultr",       "vultr-ai",    "baseten",   "friendli",       "upstage",        "stepfun"};
}  // namespace

bool is_known_provider_id(std::string_view id) { return std::ranges::find(known_provider_ids, id) != known_provider_ids.end(); }

ProviderModel resolve_provider_and_model(const std::optional<std::string>& configured_provider, std::string_view model,
                                         const std::optional<std::string>& catalog_provider) {
    if (configured_provider && *configured_provider != "anthropic") {
        const std::string prefix = *configured_provider + "/";
        std::string_view sent = model;
        if (sent.starts_with(prefix))
            sent.remove_prefix(prefix.size());
        return {*configured_provider, std::string(sent)};
    }
    if (auto slash = model.find('/'); slash != std::string_view::npos) {
        std::string_view head = model.substr(0, slash);
        if (is_known_provider_id(head))
            return {std::string(head), std::string(model.substr(slash + 1))};
        return {"anthropic", std::string(model)};
    }
    return {catalog_provider.value_or("anthropic"), std::string(model)};
}

bool uses_direct_route(const ProviderModel& resolved, bool client_has_key) {
    return resolved.provider_id == "anthropic" && client_has_key;
}

}  // namespace radaviz::query::route
