#include "radaviz/api/providers/vendor_constructors.hpp"

#include "radaviz/api/providers/bedrock.hpp"
#include "radaviz/api/providers/codex.hpp"
#include "radaviz/api/providers/cohere.hpp"
#include "radaviz/api/providers/copilot.hpp"
#include "radaviz/api/providers/google.hpp"

namespace radaviz::api {

ProviderConstructors with_vendor_constructors(ProviderConstructors make) {
    make.google = [](std::string key) -> SharedProvider { return std::make_shared<const GoogleProvider>(std::move(key)); };
    make.google_at = [](std::string key, std::string base_url) -> SharedProvider {
        return std::make_shared<const GoogleProvider>(GoogleProvider(std::move(key)).with_base_url(std::move(base_url)));
    };
    make.cohere = [](std::string key) -> SharedProvider { return std::make_shared<const CohereProvider>(std::move(key)); };
    make.cohere_at = [](std::string key, std::string base_url) -> SharedProvider {
        return std::make_shared<const CohereProvider>(CohereProvider(std::move(key)).with_base_url(std::move(base_url)));
    };
    make.cohere_from_env = []() -> SharedProvider {
        auto provider = CohereProvider::from_env();
        if (!provider)
            return nullptr;
        return std::make_shared<const CohereProvider>(std::move(*provider));
    };
    make.bedrock_from_env = []() -> SharedProvider {
        auto provider = BedrockProvider::from_env();
        if (!provider)
            return nullptr;
        return std::make_shared<const BedrockProvider>(std::move(*provider));
    };
    make.copilot = [](std::string token) -> SharedProvider {
        return std::make_shared<const CopilotProvider>(std::move(token));
    };
    make.copilot_at = [](std::string token, std::string base_url) -> SharedProvider {
        return std::make_shared<const CopilotProvider>(CopilotProvider(std::move(token)).with_base_url(std::move(base_url)));
    };
    make.codex_from_stored = []() -> SharedProvider {
        auto provider = CodexProvider::from_stored();
        if (!provider)
            return nullptr;
        return std::make_shared<const CodexProvider>(std::move(*provider));
    };
    return make;
}

}  // namespace radaviz::api
