#pragma once

#include "radaviz/api/provider.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace radaviz::api {

// One free-tier service free mode may use.
struct FreeUpstream {
    std::string_view id;  // its provider id, also the prefix of its models ("groq/...")
    std::string_view label;
    std::string_view default_model;
};

// In priority order.
inline constexpr FreeUpstream FREE_UPSTREAMS[] = {
    {"groq", "Groq", "llama-3.3-70b-versatile"},
    {"cerebras", "Cerebras", "qwen-3-235b-a22b-instruct-2507"},
    {"google", "Google Gemini", "gemini-2.5-flash"},
    {"mistral", "Mistral", "mistral-large-latest"},
    {"sambanova", "SambaNova", "Meta-Llama-3.3-70B-Instruct"},
    {"nvidia", "NVIDIA NIM", "meta/llama-3.3-70b-instruct"},
    {"cohere", "Cohere", "command-r-plus"},
    {"openrouter", "OpenRouter", "openrouter/free"},
    {"opencode-zen", "OpenCode Zen", "minimax-m2.5-free"},
    {"zai", "z.ai", "glm-4.6"},
    {"zhipuai", "Zhipu", "glm-4.5"},
};

// A configured upstream: its row and its own provider, which holds its own key.
struct FreeEntry {
    FreeUpstream upstream;
    std::shared_ptr<const LlmProvider> provider;
};

// Context window and output limit of a model reference ("groq/llama-3.3-70b-versatile") in the model
// catalog, when it has one.
using FreeModelCatalog = std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>(std::string_view)>;

// The key of a provider id: the stored credential, else its environment variable; nothing when unknown.
using FreeKeyLookup = std::function<std::optional<std::string>(std::string_view)>;

// The entries of the rows served by OpenAI-compatible presets that have a non-blank key, in table order,
// each preset given its row's key ("opencode-zen" falls back to the key of "opencode-go"). Rows served
// by other providers ("google", "cohere") are left to the caller.
std::vector<FreeEntry> preset_free_entries(const FreeKeyLookup& key_for);

// Free mode: each request goes to the configured free-tier services in turn until one answers. Each
// upstream is asked with its own provider (and so only ever with its own key); every answer is logged
// with the service that gave it.
class FreeProvider final : public LlmProvider {
public:
    struct Route {
        std::string model;
        std::size_t entry = 0;
        bool operator==(const Route&) const = default;
    };
    struct Attempt {
        std::size_t entry = 0;
        std::string model;
        bool operator==(const Attempt&) const = default;
    };

    FreeProvider(ProviderId id, std::vector<FreeEntry> entries, FreeModelCatalog catalog = {});

    const ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "Free (multi-provider)"; }
    boost::asio::awaitable<ProviderResult<ProviderResponse>> create_message(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<ProviderStream>> create_message_stream(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> discover_models() const override;
    boost::asio::awaitable<ProviderResult<ProviderStatus>> health_check() const override;
    ProviderCapabilities capabilities() const override;

    const std::vector<FreeEntry>& entries() const { return entries_; }

    static std::optional<Route> resolve_route(const std::vector<FreeEntry>& entries, std::string_view model);
    static std::vector<Attempt> attempt_plan(const std::vector<FreeEntry>& entries, const std::optional<Route>& route);

private:
    ProviderError no_upstreams() const;
    ProviderError exhausted() const;

    ProviderId id_;
    std::vector<FreeEntry> entries_;
    FreeModelCatalog catalog_;
};

}  // namespace radaviz::api
