#pragma once

#include "radaviz/api/provider.hpp"
#include "radaviz/api/providers/chat_http.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace radaviz::api {

inline constexpr std::string_view azure_default_api_version = "2024-08-01-preview";

// Chat Completions against the deployments of one Azure OpenAI resource; the request's model names
// the deployment.
class AzureProvider final : public LlmProvider {
public:
    AzureProvider(std::string resource_name, std::string api_key);
    // AZURE_API_KEY and AZURE_RESOURCE_NAME (both needed), AZURE_API_VERSION.
    static std::optional<AzureProvider> from_env();

    AzureProvider with_api_version(std::string version) &&;
    // Replaces the resource's endpoint (another cloud, a proxy or a local stand-in).
    AzureProvider with_endpoint(std::string endpoint) &&;

    const ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "Azure OpenAI"; }
    boost::asio::awaitable<ProviderResult<ProviderResponse>> create_message(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<ProviderStream>> create_message_stream(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<ProviderStatus>> health_check() const override;
    ProviderCapabilities capabilities() const override;

    const std::string& endpoint() const { return endpoint_; }
    const std::string& api_version() const { return api_version_; }
    std::string chat_url(std::string_view deployment) const;
    std::string models_url() const;
    nlohmann::json build_body(const ProviderRequest& request, bool stream) const;

private:
    ProviderId id_{"azure"};
    std::string resource_name_;
    std::string api_key_;
    std::string api_version_{azure_default_api_version};
    std::string endpoint_;
    chat_http::Client client_;
};

}  // namespace radaviz::api
