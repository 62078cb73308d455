#include "radaviz/api/providers/chat_constructors.hpp"

#include "radaviz/api/model_registry.hpp"
#include "radaviz/api/providers/azure.hpp"
#include "radaviz/api/providers/free.hpp"
#include "radaviz/api/providers/openai.hpp"
#include "radaviz/api/providers/openai_compat_providers.hpp"

namespace radaviz::api {

namespace {

SharedProvider openai_compat(std::string_view preset, std::optional<std::string> key, std::optional<std::string> base_url) {
    std::optional<OpenAiCompatProvider> provider;
    if (preset == "custom-openai")
        provider = openai_compat_providers::custom_openai();
    else
        provider = openai_compat_providers::provider_for_id(preset);
    if (!provider)
        return nullptr;
    if (key)
        provider = std::move(*provider).with_api_key(std::move(*key));
    if (base_url)
        provider = std::move(*provider).with_base_url(std::move(*base_url));
    return std::make_shared<const OpenAiCompatProvider>(std::move(*provider));
}

// The catalog limits of a free-mode model, read from a catalog built for the call.
std::optional<std::pair<std::uint32_t, std::uint32_t>> free_model_limits(std::string_view reference) {
    const ModelRegistry catalog;
    const ModelEntry* entry = catalog.resolve_entry("free", reference);
    if (entry == nullptr)
        return std::nullopt;
    return std::pair<std::uint32_t, std::uint32_t>{entry->info.context_window, entry->info.max_output_tokens};
}

}  // namespace

ProviderConstructors chat_provider_constructors() {
    ProviderConstructors make;
    make.openai_compat = openai_compat;
    make.openai = [](std::string key, std::optional<std::string> base_url) -> SharedProvider {
        OpenAiProvider provider(std::move(key));
        if (base_url)
            provider = std::move(provider).with_base_url(std::move(*base_url));
        return std::make_shared<const OpenAiProvider>(std::move(provider));
    };
    make.azure = [](std::string resource_name, std::string key) -> SharedProvider {
        return std::make_shared<const AzureProvider>(std::move(resource_name), std::move(key));
    };
    make.azure_from_env = []() -> SharedProvider {
        auto provider = AzureProvider::from_env();
        if (!provider)
            return nullptr;
        return std::make_shared<const AzureProvider>(std::move(*provider));
    };
    make.free = [](std::vector<FreeEntry> upstreams) -> SharedProvider {
        return std::make_shared<const FreeProvider>(ProviderId{"free"}, std::move(upstreams), free_model_limits);
    };
    return make;
}

}  // namespace radaviz::api
