#pragma once

#include "radaviz/api/provider.hpp"
#include "radaviz/api/providers/chat_http.hpp"
#include "radaviz/api/providers/chat_stream.hpp"
#include "radaviz/api/types.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace radaviz::api {

inline constexpr std::string_view openai_public_api_base = "https://api.openai.com";

// The provider of the OpenAI Chat Completions API, and the conversions between engine conversations
// and the Chat Completions wire format that every provider of that format shares.
class OpenAiProvider final : public LlmProvider {
public:
    explicit OpenAiProvider(std::string api_key);
    // The base URL exactly as given; "/v1/chat/completions" is appended to it.
    OpenAiProvider with_base_url(std::string base_url) &&;

    const ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "OpenAI"; }
    boost::asio::awaitable<ProviderResult<ProviderResponse>> create_message(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<ProviderStream>> create_message_stream(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<ProviderStatus>> health_check() const override;
    ProviderCapabilities capabilities() const override;

    const std::string& base_url() const { return base_url_; }
    // The request body ("stream" and "stream_options" for streaming).
    nlohmann::json build_body(const ProviderRequest& request, bool stream) const;

    // ---- the wire format ----
    static std::vector<nlohmann::json> to_openai_messages(const std::vector<Message>& messages,
                                                          const std::optional<SystemPrompt>& system);
    static std::optional<nlohmann::json> tool_result_to_openai_message(const ContentBlock& block);
    static void append_user_messages(const std::vector<ContentBlock>& blocks, std::vector<nlohmann::json>& out);
    static std::vector<nlohmann::json> to_openai_tools(std::string_view provider, const std::vector<ToolDefinition>& tools);
    static ProviderResult<ProviderResponse> parse_non_streaming_response(const nlohmann::json& body,
                                                                         const ProviderId& provider);
    static UsageInfo parse_usage(const nlohmann::json* usage);
    static StopReason map_finish_reason(std::string_view reason);

private:
    ProviderId id_{"openai"};
    std::string base_url_{openai_public_api_base};
    std::string api_key_;
    chat_http::Client client_;
};

// Decodes a streamed chat completion the way the OpenAI and Azure providers read it: the answer text is
// block 0, the tool call with index n is block n + 1; reasoning text is not read.
class OpenAiStreamDecoder final : public ChatLineDecoder {
public:
    // `log_label` names the service in the debug line of an unreadable chunk ("OpenAI", "Azure").
    explicit OpenAiStreamDecoder(std::string log_label) : log_label_(std::move(log_label)) {}

    bool feed_line(std::string_view line, std::vector<StreamEvent>& out) override;
    void finish(std::vector<StreamEvent>& out) override;
    bool finished() const override { return finished_; }

private:
    void handle_chunk(const nlohmann::json& chunk, std::vector<StreamEvent>& out);

    std::string log_label_;
    std::string id_ = "unknown";
    std::string model_;
    bool started_ = false;
    bool finished_ = false;
    std::set<std::size_t> open_tool_blocks_;
};

namespace chat_wire {

// The provider-neutral error of a failed exchange: parse_error_response of its status and body, with
// the server's retry delay on rate limits and server errors when `with_retry_after`.
ProviderError error_of_response(const ProviderId& provider, const rudevezivi::net::HttpResponse& response,
                                bool with_retry_after);
// A finish reason that counts: a non-empty text other than "null".
std::optional<std::string_view> finish_reason_of(const nlohmann::json& choice);
// A block index from a tool call's "index": n + 1 for a non-negative integer n, else 1.
std::size_t tool_block_index(const nlohmann::json& call);
// The text of a member when it is a string.
std::optional<std::string_view> string_member(const nlohmann::json& object, std::string_view key);
// Trims white space (carriage returns included) and strips "data:"; nothing for other lines.
std::optional<std::string_view> data_payload(std::string_view line);

}  // namespace chat_wire

}  // namespace radaviz::api
