#pragma once

#include "radaviz/api/client.hpp"
#include "radaviz/api/types.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

// Serves the Anthropic client's whole-answer call from a ChatGPT/Codex account: the request goes to the
// Codex Responses endpoint as a Responses body and the Responses answer comes back as an Anthropic one.
// Text turns only: tools, thinking and output settings are not sent, tool calls are not read.
namespace radaviz::api::codex_adapter {

// The Codex Responses body of an Anthropic Messages request.
nlohmann::json anthropic_to_responses_request(const CreateMessageRequest& request);

struct Answer {
    std::string text;
    std::string stop_reason;  // Anthropic form: "end_turn", "max_tokens", "tool_use"
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
};
// The text, stop reason and token counts of a Responses answer; missing parts take defaults.
Answer parse_responses_answer(const nlohmann::json& answer);

// One text block; id "msg_" + the current time in nanoseconds as lower-case hex.
CreateMessageResponse build_anthropic_response(std::string text, std::string stop_reason, std::uint64_t prompt_tokens,
                                               std::uint64_t completion_tokens, std::string model);

// The exchange: POST to the Codex Responses URL with the client's credential as bearer token.
boost::asio::awaitable<ApiResult<CreateMessageResponse>> create_message(const ClientConfig& config,
                                                                       CreateMessageRequest request);

}  // namespace radaviz::api::codex_adapter
