#pragma once

#include "fake_anthropic_server.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Answers in the wire formats of Gemini, Cohere v2 and Bedrock Converse for the scripted loopback server
// (which answers every request with the next scripted reply, whatever its path).
namespace rudevezivi::test_support {

// ---- Gemini generateContent ----
// One streamed chunk / whole answer: {"candidates":[{"content":{"role":"model","parts":parts},
// "finishReason"?,"index":0}],"usageMetadata"?,"modelVersion","responseId"}.
nlohmann::json gemini_chunk(const nlohmann::json& parts, const std::optional<std::string>& finish_reason = {},
                            const std::optional<std::pair<int, int>>& usage = {});
// "data: <json>\r\n\r\n" per chunk, as the alt=sse answer sends them.
std::string gemini_sse(const std::vector<nlohmann::json>& chunks);
nlohmann::json gemini_text_part(const std::string& text);
nlohmann::json gemini_call_part(const std::string& name, const nlohmann::json& args);
// {"error":{"code","message","status"}}
nlohmann::json gemini_error(int code, const std::string& message, const std::string& status);

// ---- Cohere v2 chat ----
struct CohereCall {
    std::string id;
    std::string name;
    std::vector<std::string> argument_fragments;
};
// The event stream of one answer ("event: <type>" and "data: <json>" per event): message-start,
// the text as content deltas, each call as tool-call-start/-delta/-end, message-end with the finish
// reason and token usage.
std::string cohere_stream(const std::string& id, const std::vector<std::string>& text_pieces,
                          const std::vector<CohereCall>& calls, const std::string& finish_reason, int input_tokens,
                          int output_tokens);
// A whole answer: {"id","finish_reason","message":{"role","content":[{"type":"text","text"}],"tool_calls"},"usage"}.
nlohmann::json cohere_answer(const std::string& id, const std::string& text, const std::vector<CohereCall>& calls,
                             const std::string& finish_reason, int input_tokens, int output_tokens);

// ---- Bedrock Converse ----
// One event-stream frame with the headers Bedrock sends (":event-type", ":content-type",
// ":message-type" "event"), or an exception frame (":exception-type", ":message-type" "exception").
std::string bedrock_event(const std::string& type, const nlohmann::json& payload);
std::string bedrock_exception(const std::string& type, const nlohmann::json& payload);
// The frames of one streamed answer: messageStart, a text block (index 0) of the pieces, each tool call
// as its own block, messageStop with the reason, metadata with the usage.
struct BedrockCall {
    std::string id;
    std::string name;
    std::vector<std::string> input_fragments;
};
std::string bedrock_stream(const std::vector<std::string>& text_pieces, const std::vector<BedrockCall>& calls,
                           const std::string& stop_reason, int input_tokens, int output_tokens);
// A whole Converse answer.
nlohmann::json bedrock_answer(const std::string& text, const std::vector<BedrockCall>& calls,
                              const std::string& stop_reason, int input_tokens, int output_tokens);
// The binary body as a streamed reply, cut into pieces of `split` bytes (0: one piece).
FakeReply bedrock_reply(std::string frames, std::size_t split = 0);

}  // namespace rudevezivi::test_support

namespace rudevezivi::test_support {

// ---- OpenAI Responses API (Copilot "/responses", ChatGPT Codex) ----
struct ResponsesCall {
    std::string call_id;
    std::string name;
    std::string arguments;
};
// A whole answer: {"id","object":"response","status":"completed","model","output":[reasoning?, message?,
// function_call...],"usage"}.
nlohmann::json responses_answer(const std::string& id, const std::string& model, const std::string& text,
                                const std::vector<ResponsesCall>& calls = {},
                                const std::optional<std::string>& reasoning_summary = {}, int input_tokens = 20,
                                int output_tokens = 8, int cached_tokens = 0);

}  // namespace rudevezivi::test_support

namespace rudevezivi::test_support {

// ---- ChatGPT Codex backend ----
// "event: <type>\ndata: <json>\n\n" per event, each payload carrying its own "type" and a sequence number.
std::string codex_sse(const std::vector<nlohmann::json>& events);
// The event stream of one answer as the backend sends it: response.created, then an optional reasoning
// item (summary streamed), the text as a message item with output_text deltas, each function call with
// its arguments in two deltas (a call named "apply_patch" is sent as a custom tool call with its input
// in deltas), then response.completed with the output and usage.
std::string codex_stream(const std::string& id, const std::string& model, const std::string& text,
                         const std::vector<ResponsesCall>& calls = {}, const std::optional<std::string>& reasoning = {},
                         int input_tokens = 20, int output_tokens = 8);
// An unsigned JWT whose payload is `claims`.
std::string unsigned_jwt(const nlohmann::json& claims);

}  // namespace rudevezivi::test_support
