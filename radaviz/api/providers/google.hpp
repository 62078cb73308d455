#pragma once

#include "radaviz/api/provider.hpp"
#include "radaviz/api/providers/chat_http.hpp"
#include "radaviz/api/providers/vendor_stream.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace radaviz::api {

inline constexpr std::string_view gemini_public_api_base = "https://generativelanguage.googleapis.com";

// Google's Gemini generateContent API.
class GoogleProvider final : public LlmProvider {
public:
    explicit GoogleProvider(std::string api_key);
    // Scheme and host that "/v1beta/..." is appended to.
    GoogleProvider with_base_url(std::string base_url) &&;

    const ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "Google"; }
    boost::asio::awaitable<ProviderResult<ProviderResponse>> create_message(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<ProviderStream>> create_message_stream(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<ProviderStatus>> health_check() const override;
    ProviderCapabilities capabilities() const override;

    static nlohmann::json build_request_body(const ProviderRequest& request);
    // The schema cut down to what function declarations accept.
    static nlohmann::json sanitize_schema(nlohmann::json schema);
    // "call_<name>" for the first call of a name, "call_<name>_<k+1>" for the k-th after it.
    static std::string tool_use_id_for_name(std::string_view name, std::size_t index);
    static StopReason map_finish_reason(std::string_view reason);
    static UsageInfo parse_usage(const nlohmann::json& chunk);
    static ProviderResult<ProviderResponse> parse_response(const nlohmann::json& answer, const ProviderId& provider,
                                                           std::string message_id, std::string model);
    // "gemini-" and 32 hex digits, different on every call.
    static std::string new_message_id();

private:
    std::string model_url(std::string_view model, std::string_view operation) const;

    ProviderId id_{"google"};
    std::string api_key_;
    std::string base_url_{gemini_public_api_base};
    chat_http::Client client_;
};

namespace gemini {

// The streamGenerateContent?alt=sse answer: text is block 0, function calls open blocks from 1000 on.
class StreamDecoder final : public BodyDecoder {
public:
    StreamDecoder(ProviderId provider, std::string model, std::string message_id)
        : provider_(std::move(provider)), model_(std::move(model)), message_id_(std::move(message_id)) {}
    bool feed(std::string_view bytes, Items& out) override;
    void finish(Items&) override {}

private:
    struct OpenCall {
        std::size_t index = 0;
    };
    bool handle_line(std::string_view line, Items& out);

    ProviderId provider_;
    std::string model_;
    std::string message_id_;
    SseByteDecoder lines_;
    bool started_ = false;
    bool done_ = false;
    bool saw_call_ = false;  // a turn with function calls ends with "STOP" but asks for tool use
    std::size_t next_call_index_ = 1000;
    std::map<std::size_t, OpenCall> open_calls_;  // by position within the candidate's parts
    std::unordered_map<std::string, std::size_t> name_counts_;
};

}  // namespace gemini

}  // namespace radaviz::api
