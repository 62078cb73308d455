#pragma once

#include "radaviz/api/provider.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rudevezivi::net {
class HttpClient;
}

namespace radaviz::api {

// MiniMax's Anthropic-compatible Messages endpoint: one attempt per request, the event stream decoded
// as the consumer asks for items.
class MinimaxProvider final : public LlmProvider {
public:
    // The base URL is MINIMAX_BASE_URL when set, else the public endpoint.
    explicit MinimaxProvider(std::string api_key);
    static constexpr std::string_view default_origin = "https://api.minimax.io";

    MinimaxProvider with_service_tier(std::string tier) &&;
    MinimaxProvider with_base_url(std::string base_url) &&;

    const ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "MiniMax"; }
    boost::asio::awaitable<ProviderResult<ProviderResponse>> create_message(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<ProviderStream>> create_message_stream(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<ProviderStatus>> health_check() const override;
    ProviderCapabilities capabilities() const override;

    const std::string& base_url() const { return base_url_; }
    const std::optional<std::string>& service_tier() const { return service_tier_; }
    const std::string& api_key() const { return api_key_; }

    // The request body: thinking and effort chosen by model, the service tier added where it applies.
    nlohmann::json build_body(const ProviderRequest& request) const;
    // One event as its JSON value; none when it is skipped.
    static std::optional<StreamEvent> map_anthropic_event(const nlohmann::json& event);
    static StopReason map_stop_reason(std::string_view text);
    // A key can travel in a header only without control characters (a tab aside).
    static bool is_sendable_key(std::string_view key);

private:
    std::string api_key_;
    std::string base_url_;
    ProviderId id_{"minimax"};
    std::optional<std::string> service_tier_;
    std::shared_ptr<rudevezivi::net::HttpClient> http_;
    std::chrono::seconds timeout_;
};

}  // namespace radaviz::api
