#pragma once

#include "radaviz/api/protocol/aws_sigv4.hpp"
#include "radaviz/api/provider.hpp"
#include "radaviz/api/providers/chat_http.hpp"
#include "radaviz/api/providers/vendor_stream.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace radaviz::api {

// Amazon Bedrock's Converse API, signed with AWS Signature Version 4 or a bearer token.
class BedrockProvider final : public LlmProvider {
public:
    struct Credentials {
        std::optional<sigv4::Credentials> keys;
        std::optional<std::string> bearer_token;
    };

    BedrockProvider(std::string region, Credentials credentials);
    // Region and credentials from the AWS variables; none without usable credentials or with a region
    // name that is not a host label.
    static std::optional<BedrockProvider> from_env();
    // The runtime and control endpoints (scheme and host) instead of the regional AWS ones.
    BedrockProvider with_endpoints(std::string runtime_base, std::string control_base) &&;

    const ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "Amazon Bedrock"; }
    boost::asio::awaitable<ProviderResult<ProviderResponse>> create_message(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<ProviderStream>> create_message_stream(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<ProviderStatus>> health_check() const override;
    ProviderCapabilities capabilities() const override;

    const std::string& region() const { return region_; }
    bool bearer_mode() const { return credentials_.bearer_token.has_value(); }

    std::string model_id_with_prefix(std::string_view model) const;
    // The converse-stream URL of a prefixed model id; `converse_url` the single-answer one.
    std::string endpoint_url(std::string_view model) const;
    std::string converse_url(std::string_view model) const;
    static nlohmann::json build_converse_body(const ProviderRequest& request);
    static nlohmann::json build_converse_messages(const std::vector<Message>& messages);
    static nlohmann::json message_content_to_converse(const core::MessageContent& content);
    static std::optional<nlohmann::json> content_block_to_converse(const ContentBlock& block);
    static ProviderResult<ProviderResponse> parse_converse_response(const nlohmann::json& answer, const ProviderId& provider);
    static std::optional<ContentBlock> parse_converse_content(const nlohmann::json& element);
    // The headers that authenticate a request: a bearer token, or the Signature Version 4 headers.
    std::map<std::string, std::string> sign_request(std::string_view method, std::string_view url, std::string_view body,
                                                    std::chrono::system_clock::time_point time) const;

private:
    std::optional<ProviderError> refuse_insecure(std::string_view url) const;

    ProviderId id_{"amazon-bedrock"};
    std::string region_;
    Credentials credentials_;
    std::string runtime_base_;
    std::string control_base_;
    chat_http::Client client_;
};

namespace bedrock {

StopReason map_stop_reason(std::string_view reason, bool content_filter_kind);

// Decodes every complete frame at the front of `buffer` into items and removes it. False when the
// stream cannot be read further (a broken frame); the error item is then the last one appended.
bool drain_event_stream_frames(BodyDecoder::Items& out, std::string& buffer, const ProviderId& provider, bool& started);

class StreamDecoder final : public BodyDecoder {
public:
    explicit StreamDecoder(ProviderId provider) : provider_(std::move(provider)) {}
    bool feed(std::string_view bytes, Items& out) override;
    void finish(Items& out) override;

private:
    ProviderId provider_;
    std::string buffer_;
    bool started_ = false;
    bool stop_sent_ = false;
};

}  // namespace bedrock

}  // namespace radaviz::api
