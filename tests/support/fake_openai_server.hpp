#pragma once

#include "fake_anthropic_server.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

// Chat Completions answers for the scripted loopback server: the server itself is wire-neutral (it
// answers every request with the next scripted reply), these write the chunk streams, model lists and
// errors that OpenAI-compatible services send.
namespace rudevezivi::test_support {

using FakeOpenAiServer = FakeAnthropicServer;

// One streamed chunk: {"id","object":"chat.completion.chunk","created","model","choices":[{"index":0,
// "delta":delta,"finish_reason":...}]}; `usage` is added when given.
nlohmann::json chat_chunk(const std::string& id, const std::string& model, const nlohmann::json& delta,
                          const std::optional<std::string>& finish_reason = std::nullopt,
                          const std::optional<nlohmann::json>& usage = std::nullopt);
// The final usage chunk sent for "include_usage": empty choices and the usage object.
nlohmann::json chat_usage_chunk(const std::string& id, const std::string& model, int prompt, int completion,
                                int cached = 0);
// "data: <json>\n\n" per chunk, then "data: [DONE]\n\n" when `done`.
std::string chat_sse(const std::vector<nlohmann::json>& chunks, bool done = true);

// A complete streamed answer: a role chunk, the text pieces, then each tool call (id, name) whose
// arguments arrive in the given fragments, the finish chunk ("tool_calls" when there are calls, else
// "stop") and the usage chunk.
struct ChatToolCall {
    std::string id;
    std::string name;
    std::vector<std::string> argument_fragments;
};
std::vector<nlohmann::json> chat_answer_chunks(const std::string& id, const std::string& model,
                                               const std::vector<std::string>& text_pieces,
                                               const std::vector<ChatToolCall>& calls = {});

// A complete non-streamed answer with one text and the given calls (arguments whole).
nlohmann::json chat_completion(const std::string& id, const std::string& model, const std::string& text,
                               const std::vector<ChatToolCall>& calls = {}, const std::string& finish_reason = "stop");

// {"error":{"message","type","code"}} as services send it.
nlohmann::json chat_error(const std::string& message, const std::string& type, const std::optional<std::string>& code = {});

}  // namespace rudevezivi::test_support
