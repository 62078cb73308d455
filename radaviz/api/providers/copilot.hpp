#pragma once

#include "radaviz/api/provider.hpp"
#include "radaviz/api/providers/chat_http.hpp"
#include "radaviz/api/providers/chat_stream.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace radaviz::api {

inline constexpr std::string_view copilot_public_api_base = "https://api.githubcopilot.com";
inline constexpr std::string_view engine_user_agent = "radaviz/0.2.1";

// GitHub Copilot's model API with a GitHub token: Chat Completions for most models, the Responses API
// (read whole, replayed as a stream) for GPT-5-class models, falling back to Chat Completions once
// when the Responses attempt is refused as a client error.
class CopilotProvider final : public LlmProvider {
public:
    explicit CopilotProvider(std::string token);
    // The API base that "/models", "/chat/completions" and "/responses" are appended to.
    CopilotProvider with_base_url(std::string base_url) &&;

    const ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "GitHub Copilot"; }
    boost::asio::awaitable<ProviderResult<ProviderResponse>> create_message(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<ProviderStream>> create_message_stream(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> discover_models() const override;
    boost::asio::awaitable<ProviderResult<ProviderStatus>> health_check() const override;
    ProviderCapabilities capabilities() const override;

    void copilot_request_headers(rudevezivi::net::HttpRequest& http, const ProviderRequest& request) const;
    static bool use_responses_api(std::string_view model);
    static std::vector<ModelInfo> hardcoded_models(const ProviderId& provider);
    static bool block_has_image(const ContentBlock& block);
    static void apply_chat_provider_options(nlohmann::json& body, const nlohmann::json& options);
    static bool is_responses_api_fallback_candidate(const ProviderError& error);
    nlohmann::json build_chat_body(const ProviderRequest& request, bool stream) const;
    nlohmann::json build_responses_body(const ProviderRequest& request) const;
    boost::asio::awaitable<ProviderResult<ProviderResponse>> send_responses_non_streaming(const ProviderRequest& request) const;

private:
    // Whether the chat path should be taken; a Responses answer or its final error otherwise.
    struct Routed {
        std::optional<ProviderResult<ProviderResponse>> responses;
    };
    boost::asio::awaitable<Routed> try_responses(const ProviderRequest& request) const;

    ProviderId id_{"github-copilot"};
    std::string token_;
    std::string base_url_{copilot_public_api_base};
    chat_http::Client client_;
};

namespace copilot {

// The chat-completions stream as Copilot sends it: text at 0, tool call n at n + 1, reasoning text as
// reasoning deltas at 0.
class ChatDecoder final : public ChatLineDecoder {
public:
    bool feed_line(std::string_view line, std::vector<StreamEvent>& out) override;
    void finish(std::vector<StreamEvent>& out) override;
    bool finished() const override { return finished_; }

private:
    std::string id_ = "unknown";
    std::string model_;
    bool started_ = false;
    bool finished_ = false;
    std::set<std::size_t> open_tools_;
};

}  // namespace copilot

}  // namespace radaviz::api
