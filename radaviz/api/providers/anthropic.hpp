#pragma once

#include "radaviz/api/client.hpp"
#include "radaviz/api/provider.hpp"

#include <memory>
#include <optional>

namespace radaviz::api {

// The provider of the Anthropic Messages API, over a shared client.
class AnthropicProvider final : public LlmProvider {
public:
    explicit AnthropicProvider(std::shared_ptr<const AnthropicClient> client);
    // Builds the client itself; fails only when the HTTP client cannot be built.
    [[nodiscard]] static rudevezivi::util::Result<std::shared_ptr<AnthropicProvider>> from_config(ClientConfig config);

    const ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "Anthropic"; }
    boost::asio::awaitable<ProviderResult<ProviderResponse>> create_message(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<ProviderStream>> create_message_stream(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> discover_models() const override;
    boost::asio::awaitable<ProviderResult<ProviderStatus>> health_check() const override;
    ProviderCapabilities capabilities() const override;

    static std::optional<StreamEvent> map_stream_event(AnthropicStreamEvent event);
    // The Anthropic request a provider-neutral request becomes (normalised, dialect-filtered, cache-marked).
    static CreateMessageRequest build_request(const ProviderRequest& request);
    // A client error as this provider's error.
    ProviderError map_client_error(core::RurevoError error) const;

    const std::shared_ptr<const AnthropicClient>& client() const { return client_; }

private:
    ProviderId id_{"anthropic"};
    std::shared_ptr<const AnthropicClient> client_;
};

}  // namespace radaviz::api
