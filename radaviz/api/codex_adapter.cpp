#include "radaviz/api/codex_adapter.hpp"

#include "radaviz/api/providers/chat_http.hpp"
#include "radaviz/api/providers/codex.hpp"
#include "radaviz/api/stream_parser.hpp"
#include "radaviz/core/account_profiles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace radaviz::api::codex_adapter {

using nlohmann::json;
using core::RurevoError;

json anthropic_to_responses_request(const CreateMessageRequest& request) {
    ProviderRequest converted;
    converted.model = request.model;
    converted.max_tokens = request.max_tokens;
    converted.system = request.system;
    for (const auto& message : request.messages) {
        std::string role = message.role;
        std::transform(role.begin(), role.end(), role.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        auto parsed = core::Message::from_value(json{{"role", role}, {"content", message.content}});
        if (parsed) {
            converted.messages.push_back(std::move(*parsed));
        } else {
            core::Message fallback = core::Message::user_text(message.content.is_string() ? message.content.get<std::string>()
                                                                                          : message.content.dump());
            fallback.role = role == "assistant" ? core::Role::Assistant : core::Role::User;
            converted.messages.push_back(std::move(fallback));
        }
    }
    return CodexProvider::build_responses_body(converted);
}

Answer parse_responses_answer(const json& answer) {
    Answer out{"", "end_turn", 0, 0};
    auto parsed = CodexProvider::parse_responses_response(ProviderId{"codex"}, answer);
    if (!parsed)
        return out;
    for (const auto& block : parsed->content)
        if (const auto* text = block.as<ContentBlock::Text>())
            out.text += text->text;
    switch (parsed->stop_reason.kind) {
    case StopReason::Kind::ToolUse:
        out.stop_reason = "tool_use";
        break;
    case StopReason::Kind::MaxTokens:
        out.stop_reason = "max_tokens";
        break;
    default:
        break;
    }
    out.prompt_tokens = parsed->usage.input_tokens;
    out.completion_tokens = parsed->usage.output_tokens;
    return out;
}

CreateMessageResponse build_anthropic_response(std::string text, std::string stop_reason, std::uint64_t prompt_tokens,
                                               std::uint64_t completion_tokens, std::string model) {
    CreateMessageResponse response;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    response.id = nanos >= 0 ? fmt::format("msg_{:x}", static_cast<std::uint64_t>(nanos)) : "msg_unknown";
    response.type = "message";
    response.role = "assistant";
    response.content = {json{{"type", "text"}, {"text", std::move(text)}}};
    response.model = std::move(model);
    response.stop_reason = std::move(stop_reason);
    response.usage.input_tokens = prompt_tokens;
    response.usage.output_tokens = completion_tokens;
    return response;
}

boost::asio::awaitable<ApiResult<CreateMessageResponse>> create_message(const ClientConfig& config,
                                                                       CreateMessageRequest request) {
    const std::string url = codex::Endpoints::from_env().responses_url;
    if (auto refused = insecure_base_reason(url))
        co_return std::unexpected(RurevoError::other(*refused));
    chat_http::Client client = chat_http::Client::make();
    client.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.timeout);
    auto http = client.request("POST", url);
    http.headers.add("Content-Type", "application/json");
    http.headers.add("Accept", "application/json");
    http.headers.add("Authorization", "Bearer " + config.api_key);
    http.headers.add("User-Agent", "radaviz/0.2.1");
    if (auto account = core::accounts::jwt_identity(config.api_key).account_id)
        http.headers.add("ChatGPT-Account-Id", *account);
    http.body = chat_http::body_text(anthropic_to_responses_request(request));
    auto sent = co_await chat_http::send(client, std::move(http));
    if (!sent)
        co_return std::unexpected(RurevoError::other("Codex request failed: " + sent.error()));
    const std::string text = utf8_lossy(sent->body);
    if (!sent->ok())
        co_return std::unexpected(AnthropicClient::parse_api_error(static_cast<std::uint16_t>(sent->status), text, std::nullopt));
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        co_return std::unexpected(RurevoError::other("Codex answer is not JSON"));
    auto answer = parse_responses_answer(parsed);
    co_return build_anthropic_response(std::move(answer.text), std::move(answer.stop_reason), answer.prompt_tokens,
                                       answer.completion_tokens, request.model);
}

}  // namespace radaviz::api::codex_adapter
