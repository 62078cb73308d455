#pragma once

#include "radaviz/api/client.hpp"
#include "radaviz/api/provider.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace radaviz::core::config {
struct Config;
}

namespace radaviz::api {

// A built provider, shared by the registry and the turns using it; null where none could be built.
using SharedProvider = std::shared_ptr<const LlmProvider>;

// One free-tier service the "free" provider may fall back to.
struct FreeUpstream {
    std::string_view id;
    std::string_view display_name;
    std::string_view key_page;
    std::string_view default_model;
    std::string_view note;
};
struct FreeEntry {
    FreeUpstream row;
    SharedProvider provider;
};
// The free-tier services in fallback order.
const std::vector<FreeUpstream>& free_upstreams();

// The constructors of the provider kinds. The Chat Completions providers of this library are set from
// the start; libraries of other kinds set theirs once at start-up; until one is set, the ids it serves
// build nothing.
struct ProviderConstructors {
    // An OpenAI-compatible preset by its own id; `key`: none keeps the preset's key variable, "" clears it.
    std::function<SharedProvider(std::string_view preset, std::optional<std::string> key,
                                 std::optional<std::string> base_url)>
        openai_compat;
    // The OpenAI chat-completions provider; the base URL replaces its default address.
    std::function<SharedProvider(std::string key, std::optional<std::string> base_url)> openai;
    std::function<SharedProvider(std::string resource_name, std::string key)> azure;
    std::function<SharedProvider()> azure_from_env;
    std::function<SharedProvider(std::string key)> google;
    std::function<SharedProvider(std::string key)> cohere;
    // Gemini, Cohere and Copilot at a configured base URL instead of the public one.
    std::function<SharedProvider(std::string key, std::string base_url)> google_at;
    std::function<SharedProvider(std::string key, std::string base_url)> cohere_at;
    std::function<SharedProvider(std::string token, std::string base_url)> copilot_at;
    std::function<SharedProvider()> cohere_from_env;
    std::function<SharedProvider()> bedrock_from_env;
    std::function<SharedProvider(std::string token)> copilot;
    std::function<SharedProvider()> codex_from_stored;
    std::function<SharedProvider(std::vector<FreeEntry> upstreams)> free;
};
ProviderConstructors& provider_constructors();

namespace registry {

// The preset id that `id` or one of its aliases names ("alibaba" -> "qwen"), or none.
std::optional<std::string_view> openai_compat_preset_id(std::string_view id);

SharedProvider provider_from_config(const core::config::Config& config, std::string_view id);
SharedProvider provider_from_key(std::string_view id, std::string key);
SharedProvider runtime_provider_for(std::string_view id);
SharedProvider build_free_provider();
bool is_known_provider_id(std::string_view id);
std::optional<std::string> resolve_provider_api_base(const core::config::Config& config, std::string_view id);

}  // namespace registry

// The providers the engine can use, by id, with a default.
class ProviderRegistry {
public:
    ProviderRegistry() = default;

    void register_provider(SharedProvider provider);
    // The provider for the id or its canonical alias ("llamacpp", "llama-server", "lmstudio").
    SharedProvider get(std::string_view id) const;
    // The id must be registered; anything else is a programming error and stops the engine.
    void set_default(std::string_view id);
    const ProviderId& default_id() const { return default_id_; }
    SharedProvider default_provider() const { return get(default_id_.str()); }
    std::vector<std::string> ids() const;

    static ProviderRegistry with_anthropic(ClientConfig config);
    ProviderRegistry& with_openai_if_key_set();
    ProviderRegistry& with_google_if_key_set();
    ProviderRegistry& with_cohere_if_key_set();
    ProviderRegistry& with_azure_if_configured();
    ProviderRegistry& with_bedrock_if_configured();
    ProviderRegistry& with_copilot_if_configured();
    ProviderRegistry& with_codex_if_configured();
    ProviderRegistry& with_available_providers();

    static ProviderRegistry from_environment(ClientConfig config);
    static ProviderRegistry from_environment_with_auth_store(ClientConfig config);
    static ProviderRegistry from_config(const core::config::Config& config, ClientConfig client);

private:
    ProviderId default_id_{"anthropic"};
    std::map<std::string, SharedProvider, std::less<>> providers_;
};

}  // namespace radaviz::api
