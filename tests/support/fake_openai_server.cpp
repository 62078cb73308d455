#include "fake_openai_server.hpp"

namespace rudevezivi::test_support {

using nlohmann::json;

json chat_chunk(const std::string& id, const std::string& model, const json& delta,
                const std::optional<std::string>& finish_reason, const std::optional<json>& usage) {
    json choice{{"index", 0}, {"delta", delta}, {"logprobs", nullptr},
                {"finish_reason", finish_reason ? json(*finish_reason) : json(nullptr)}};
    json chunk{{"id", id},
               {"object", "chat.completion.chunk"},
               {"created", 1767225600},
               {"model", model},
               {"system_fingerprint", "fp_fake"},
               {"choices", json::array({choice})}};
    if (usage)
        chunk["usage"] = *usage;
    return chunk;
}

json chat_usage_chunk(const std::string& id, const std::string& model, int prompt, int completion, int cached) {
    json usage{{"prompt_tokens", prompt},
               {"completion_tokens", completion},
               {"total_tokens", prompt + completion},
               {"prompt_tokens_details", {{"cached_tokens", cached}}}};
    return json{{"id", id},   {"object", "chat.completion.chunk"}, {"created", 1767225600},
                {"model", model}, {"choices", json::array()},          {"usage", usage}};
}

std::string chat_sse(const std::vector<json>& chunks, bool done) {
    std::string out;
    for (const auto& chunk : chunks)
        out += "data: " + chunk.dump() + "\n\n";
    if (done)
        out += "data: [DONE]\n\n";
    return out;
}

std::vector<json> chat_answer_chunks(const std::string& id, const std::string& model,
                                     const std::vector<std::string>& text_pieces, const std::vector<ChatToolCall>& calls) {
    std::vector<json> chunks;
    chunks.push_back(chat_chunk(id, model, json{{"role", "assistant"}, {"content", ""}}));
    for (const auto& piece : text_pieces)
        chunks.push_back(chat_chunk(id, model, json{{"content", piece}}));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& call = calls[i];
        json opening{{"index", i},
                     {"id", call.id},
                     {"type", "function"},
                     {"function", {{"name", call.name}, {"arguments", ""}}}};
        chunks.push_back(chat_chunk(id, model, json{{"tool_calls", json::array({opening})}}));
        for (const auto& fragment : call.argument_fragments) {
            json piece{{"index", i}, {"function", {{"arguments", fragment}}}};
            chunks.push_back(chat_chunk(id, model, json{{"tool_calls", json::array({piece})}}));
        }
    }
    chunks.push_back(chat_chunk(id, model, json::object(), calls.empty() ? "stop" : "tool_calls"));
    chunks.push_back(chat_usage_chunk(id, model, 12, 7, 2));
    return chunks;
}

json chat_completion(const std::string& id, const std::string& model, const std::string& text,
                     const std::vector<ChatToolCall>& calls, const std::string& finish_reason) {
    json message{{"role", "assistant"}, {"content", text.empty() ? json(nullptr) : json(text)}};
    if (!calls.empty()) {
        json list = json::array();
        for (const auto& call : calls) {
            std::string arguments;
            for (const auto& fragment : call.argument_fragments)
                arguments += fragment;
            list.push_back({{"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", arguments}}}});
        }
        message["tool_calls"] = list;
    }
    return json{{"id", id},
                {"object", "chat.completion"},
                {"created", 1767225600},
                {"model", model},
                {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish_reason}}})},
                {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 7}, {"total_tokens", 19}}}};
}

json chat_error(const std::string& message, const std::string& type, const std::optional<std::string>& code) {
    return json{{"error", {{"message", message}, {"type", type}, {"code", code ? json(*code) : json(nullptr)}}}};
}

}  // namespace rudevezivi::test_support
