#pragma once

#include "radaviz/api/provider.hpp"
#include "radaviz/api/providers/chat_http.hpp"
#include "radaviz/api/providers/vendor_stream.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace radaviz::api {

inline constexpr std::string_view cohere_public_api_base = "https://api.cohere.com";

// Cohere's v2 chat API. Messages and tools travel in the Chat Completions shape.
class CohereProvider final : public LlmProvider {
public:
    explicit CohereProvider(std::string api_key);
    // The key of COHERE_API_KEY; none when it is unset or empty.
    static std::optional<CohereProvider> from_env();
    // Scheme and host that "/v2/chat" and "/v2/models" are appended to.
    CohereProvider with_base_url(std::string base_url) &&;

    const ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "Cohere"; }
    boost::asio::awaitable<ProviderResult<ProviderResponse>> create_message(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<ProviderStream>> create_message_stream(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<ProviderStatus>> health_check() const override;
    ProviderCapabilities capabilities() const override;

    nlohmann::json build_body(const ProviderRequest& request, bool stream) const;
    ProviderError map_http_error(int status, std::string_view body) const;
    static ProviderResponse parse_response(const nlohmann::json& answer, const std::string& model);

private:
    ProviderId id_{"cohere"};
    std::string api_key_;
    std::string base_url_{cohere_public_api_base};
    chat_http::Client client_;
};

namespace cohere {

StopReason map_finish_reason(std::string_view reason);
// "tokens" when present, else the value itself; non-negative integer counts only.
UsageInfo parse_cohere_usage(const nlohmann::json* usage);

// The v2 chat event stream: text is block 0, the tool call with index n is block n + 1.
class StreamDecoder final : public BodyDecoder {
public:
    StreamDecoder(ProviderId provider, std::string model) : provider_(std::move(provider)), model_(std::move(model)) {}
    bool feed(std::string_view bytes, Items& out) override;
    void finish(Items& out) override;

private:
    // True when the line ends the answer.
    bool handle_line(std::string_view line, Items& out);
    void start(std::string id, Items& out);

    ProviderId provider_;
    std::string model_;
    SseByteDecoder lines_;
    bool started_ = false;
    bool done_ = false;
    std::set<std::size_t> open_tools_;
};

}  // namespace cohere

}  // namespace radaviz::api
