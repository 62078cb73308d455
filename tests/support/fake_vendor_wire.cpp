#include "fake_vendor_wire.hpp"

#include <array>

namespace rudevezivi::test_support {

using nlohmann::json;

namespace {

// CRC-32 (IEEE 802.3), computed bit by bit so it shares nothing with the code under test.
std::uint32_t crc32_bitwise(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
    return ~crc;
}

void be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFFU));
}

std::string frame(const std::vector<std::pair<std::string, std::string>>& headers, const std::string& payload) {
    std::string section;
    for (const auto& [name, value] : headers) {
        section.push_back(static_cast<char>(name.size()));
        section += name;
        section.push_back(7);
        section.push_back(static_cast<char>(value.size() >> 8));
        section.push_back(static_cast<char>(value.size() & 0xFF));
        section += value;
    }
    std::string out;
    be32(out, static_cast<std::uint32_t>(12 + section.size() + payload.size() + 4));
    be32(out, static_cast<std::uint32_t>(section.size()));
    be32(out, crc32_bitwise(out));
    out += section;
    out += payload;
    be32(out, crc32_bitwise(out));
    return out;
}

std::string cohere_event(const json& data) {
    return "event: " + data.at("type").get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

}  // namespace

json gemini_text_part(const std::string& text) { return json{{"text", text}}; }
json gemini_call_part(const std::string& name, const json& args) {
    return json{{"functionCall", {{"name", name}, {"args", args}}}};
}

json gemini_chunk(const json& parts, const std::optional<std::string>& finish_reason,
                  const std::optional<std::pair<int, int>>& usage) {
    json candidate{{"content", {{"role", "model"}, {"parts", parts}}}, {"index", 0}};
    if (finish_reason)
        candidate["finishReason"] = *finish_reason;
    json chunk{{"candidates", json::array({candidate})}, {"modelVersion", "gemini-2.5-flash"}, {"responseId", "resp-fake"}};
    if (usage)
        chunk["usageMetadata"] = {{"promptTokenCount", usage->first},
                                  {"candidatesTokenCount", usage->second},
                                  {"totalTokenCount", usage->first + usage->second}};
    return chunk;
}

std::string gemini_sse(const std::vector<json>& chunks) {
    std::string out;
    for (const auto& chunk : chunks)
        out += "data: " + chunk.dump() + "\r\n\r\n";
    return out;
}

json gemini_error(int code, const std::string& message, const std::string& status) {
    return json{{"error", {{"code", code}, {"message", message}, {"status", status}}}};
}

std::string cohere_stream(const std::string& id, const std::vector<std::string>& text_pieces,
                          const std::vector<CohereCall>& calls, const std::string& finish_reason, int input_tokens,
                          int output_tokens) {
    std::string out;
    out += cohere_event({{"id", id},
                         {"type", "message-start"},
                         {"delta", {{"message", {{"role", "assistant"}, {"content", json::array()}, {"tool_plan", ""},
                                                 {"tool_calls", json::array()}, {"citations", json::array()}}}}}});
    if (!text_pieces.empty()) {
        out += cohere_event({{"type", "content-start"}, {"index", 0},
                             {"delta", {{"message", {{"content", {{"type", "text"}, {"text", ""}}}}}}}});
        for (const auto& piece : text_pieces)
            out += cohere_event({{"type", "content-delta"}, {"index", 0},
                                 {"delta", {{"message", {{"content", {{"text", piece}}}}}}}});
        out += cohere_event({{"type", "content-end"}, {"index", 0}});
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& call = calls[i];
        out += cohere_event({{"type", "tool-call-start"}, {"index", i},
                             {"delta", {{"message", {{"tool_calls", {{"id", call.id}, {"type", "function"},
                                                                     {"function", {{"name", call.name}, {"arguments", ""}}}}}}}}}});
        for (const auto& fragment : call.argument_fragments)
            out += cohere_event({{"type", "tool-call-delta"}, {"index", i},
                                 {"delta", {{"message", {{"tool_calls", {{"function", {{"arguments", fragment}}}}}}}}}});
        out += cohere_event({{"type", "tool-call-end"}, {"index", i}});
    }
    out += cohere_event({{"type", "message-end"},
                         {"delta", {{"finish_reason", finish_reason},
                                    {"usage", {{"billed_units", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}},
                                               {"tokens", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}}}}}});
    return out;
}

json cohere_answer(const std::string& id, const std::string& text, const std::vector<CohereCall>& calls,
                   const std::string& finish_reason, int input_tokens, int output_tokens) {
    json message{{"role", "assistant"}};
    if (!text.empty())
        message["content"] = json::array({{{"type", "text"}, {"text", text}}});
    if (!calls.empty()) {
        json list = json::array();
        for (const auto& call : calls) {
            std::string arguments;
            for (const auto& f : call.argument_fragments)
                arguments += f;
            list.push_back({{"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", arguments}}}});
        }
        message["tool_calls"] = list;
    }
    return json{{"id", id},
                {"finish_reason", finish_reason},
                {"message", message},
                {"usage", {{"billed_units", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}},
                           {"tokens", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}}}};
}

std::string bedrock_event(const std::string& type, const json& payload) {
    return frame({{":event-type", type}, {":content-type", "application/json"}, {":message-type", "event"}},
                 payload.dump());
}

std::string bedrock_exception(const std::string& type, const json& payload) {
    return frame({{":exception-type", type}, {":content-type", "application/json"}, {":message-type", "exception"}},
                 payload.dump());
}

std::string bedrock_stream(const std::vector<std::string>& text_pieces, const std::vector<BedrockCall>& calls,
                           const std::string& stop_reason, int input_tokens, int output_tokens) {
    std::string out = bedrock_event("messageStart", {{"p", "abcd"}, {"role", "assistant"}});
    std::size_t index = 0;
    if (!text_pieces.empty()) {
        for (const auto& piece : text_pieces)
            out += bedrock_event("contentBlockDelta", {{"contentBlockIndex", index}, {"delta", {{"text", piece}}}, {"p", "ab"}});
        out += bedrock_event("contentBlockStop", {{"contentBlockIndex", index}, {"p", "abc"}});
        ++index;
    }
    for (const auto& call : calls) {
        out += bedrock_event("contentBlockStart",
                             {{"contentBlockIndex", index}, {"start", {{"toolUse", {{"toolUseId", call.id}, {"name", call.name}}}}}});
        for (const auto& fragment : call.input_fragments)
            out += bedrock_event("contentBlockDelta", {{"contentBlockIndex", index}, {"delta", {{"toolUse", {{"input", fragment}}}}}});
        out += bedrock_event("contentBlockStop", {{"contentBlockIndex", index}});
        ++index;
    }
    out += bedrock_event("messageStop", {{"stopReason", stop_reason}});
    out += bedrock_event("metadata", {{"usage", {{"inputTokens", input_tokens}, {"outputTokens", output_tokens},
                                                 {"totalTokens", input_tokens + output_tokens}}},
                                      {"metrics", {{"latencyMs", 120}}}});
    return out;
}

json bedrock_answer(const std::string& text, const std::vector<BedrockCall>& calls, const std::string& stop_reason,
                    int input_tokens, int output_tokens) {
    json content = json::array();
    if (!text.empty())
        content.push_back({{"text", text}});
    for (const auto& call : calls) {
        std::string input;
        for (const auto& f : call.input_fragments)
            input += f;
        content.push_back({{"toolUse", {{"toolUseId", call.id}, {"name", call.name}, {"input", json::parse(input)}}}});
    }
    return json{{"output", {{"message", {{"role", "assistant"}, {"content", content}}}}},
                {"stopReason", stop_reason},
                {"usage", {{"inputTokens", input_tokens}, {"outputTokens", output_tokens}, {"totalTokens", input_tokens + output_tokens}}},
                {"metrics", {{"latencyMs", 200}}}};
}

FakeReply bedrock_reply(std::string frames, std::size_t split) {
    FakeReply reply;
    reply.content_type = "application/vnd.amazon.eventstream";
    reply.chunked = true;
    if (split == 0) {
        reply.pieces.push_back({std::move(frames), std::chrono::milliseconds(0)});
        return reply;
    }
    for (std::size_t at = 0; at < frames.size(); at += split)
        reply.pieces.push_back({frames.substr(at, split), std::chrono::milliseconds(0)});
    return reply;
}

}  // namespace rudevezivi::test_support

namespace rudevezivi::test_support {

nlohmann::json responses_answer(const std::string& id, const std::string& model, const std::string& text,
                                const std::vector<ResponsesCall>& calls, const std::optional<std::string>& reasoning_summary,
                                int input_tokens, int output_tokens, int cached_tokens) {
    using nlohmann::json;
    json output = json::array();
    if (reasoning_summary)
        output.push_back({{"type", "reasoning"},
                          {"id", "rs_" + id},
                          {"summary", json::array({{{"type", "summary_text"}, {"text", *reasoning_summary}}})},
                          {"encrypted_content", "enc-" + id}});
    if (!text.empty())
        output.push_back({{"type", "message"},
                          {"id", "msg_" + id},
                          {"status", "completed"},
                          {"role", "assistant"},
                          {"content", json::array({{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}})}});
    for (const auto& call : calls)
        output.push_back({{"type", "function_call"},
                          {"id", "fc_" + call.call_id},
                          {"call_id", call.call_id},
                          {"name", call.name},
                          {"arguments", call.arguments},
                          {"status", "completed"}});
    return json{{"id", id},
                {"object", "response"},
                {"created_at", 1767225600},
                {"status", "completed"},
                {"model", model},
                {"output", output},
                {"usage", {{"input_tokens", input_tokens},
                           {"input_tokens_details", {{"cached_tokens", cached_tokens}}},
                           {"output_tokens", output_tokens},
                           {"output_tokens_details", {{"reasoning_tokens", 0}}},
                           {"total_tokens", input_tokens + output_tokens}}}};
}

}  // namespace rudevezivi::test_support

#include "util/crypto.hpp"

namespace rudevezivi::test_support {

std::string codex_sse(const std::vector<nlohmann::json>& events) {
    std::string out;
    int sequence = 0;
    for (auto event : events) {
        event["sequence_number"] = sequence++;
        out += "event: " + event.at("type").get<std::string>() + "\ndata: " + event.dump() + "\n\n";
    }
    return out;
}

std::string codex_stream(const std::string& id, const std::string& model, const std::string& text,
                         const std::vector<ResponsesCall>& calls, const std::optional<std::string>& reasoning,
                         int input_tokens, int output_tokens) {
    using nlohmann::json;
    std::vector<json> events;
    json response{{"id", id}, {"object", "response"}, {"model", model}, {"status", "in_progress"}, {"output", json::array()}};
    events.push_back({{"type", "response.created"}, {"response", response}});
    events.push_back({{"type", "response.in_progress"}, {"response", response}});
    json output = json::array();
    int index = 0;
    if (reasoning) {
        json item{{"type", "reasoning"}, {"id", "rs_" + id}, {"summary", json::array()}, {"encrypted_content", "enc-" + id}};
        events.push_back({{"type", "response.output_item.added"}, {"output_index", index}, {"item", item}});
        events.push_back({{"type", "response.reasoning_summary_part.added"}, {"output_index", index}, {"summary_index", 0},
                          {"item_id", "rs_" + id}, {"part", {{"type", "summary_text"}, {"text", ""}}}});
        const std::size_t half = reasoning->size() / 2;
        for (const auto& piece : {reasoning->substr(0, half), reasoning->substr(half)})
            events.push_back({{"type", "response.reasoning_summary_text.delta"}, {"output_index", index}, {"summary_index", 0},
                              {"item_id", "rs_" + id}, {"delta", piece}});
        json done = item;
        done["summary"] = json::array({{{"type", "summary_text"}, {"text", *reasoning}}});
        events.push_back({{"type", "response.output_item.done"}, {"output_index", index}, {"item", done}});
        output.push_back(done);
        ++index;
    }
    if (!text.empty()) {
        json item{{"type", "message"}, {"id", "msg_" + id}, {"role", "assistant"}, {"status", "in_progress"}, {"content", json::array()}};
        events.push_back({{"type", "response.output_item.added"}, {"output_index", index}, {"item", item}});
        events.push_back({{"type", "response.content_part.added"}, {"output_index", index}, {"content_index", 0},
                          {"item_id", "msg_" + id}, {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}}}});
        const std::size_t half = text.size() / 2;
        for (const auto& piece : {text.substr(0, half), text.substr(half)})
            events.push_back({{"type", "response.output_text.delta"}, {"output_index", index}, {"content_index", 0},
                              {"item_id", "msg_" + id}, {"delta", piece}});
        json done = item;
        done["status"] = "completed";
        done["content"] = json::array({{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}});
        events.push_back({{"type", "response.output_item.done"}, {"output_index", index}, {"item", done}});
        output.push_back(done);
        ++index;
    }
    for (const auto& call : calls) {
        const bool custom = call.name == "apply_patch";
        json item = custom ? json{{"type", "custom_tool_call"}, {"id", "ctc_" + call.call_id}, {"call_id", call.call_id},
                                  {"name", call.name}, {"input", ""}}
                           : json{{"type", "function_call"}, {"id", "fc_" + call.call_id}, {"call_id", call.call_id},
                                  {"name", call.name}, {"arguments", ""}, {"status", "in_progress"}};
        events.push_back({{"type", "response.output_item.added"}, {"output_index", index}, {"item", item}});
        const std::size_t half = call.arguments.size() / 2;
        for (const auto& piece : {call.arguments.substr(0, half), call.arguments.substr(half)})
            events.push_back({{"type", custom ? "response.custom_tool_call_input.delta" : "response.function_call_arguments.delta"},
                              {"output_index", index}, {"item_id", item["id"]}, {"delta", piece}});
        json done = item;
        done[custom ? "input" : "arguments"] = call.arguments;
        if (!custom)
            done["status"] = "completed";
        events.push_back({{"type", "response.output_item.done"}, {"output_index", index}, {"item", done}});
        output.push_back(done);
        ++index;
    }
    response["status"] = "completed";
    response["output"] = output;
    response["usage"] = {{"input_tokens", input_tokens},
                         {"input_tokens_details", {{"cached_tokens", 0}}},
                         {"output_tokens", output_tokens},
                         {"total_tokens", input_tokens + output_tokens}};
    events.push_back({{"type", "response.completed"}, {"response", response}});
    return codex_sse(events);
}

std::string unsigned_jwt(const nlohmann::json& claims) {
    return util::base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + util::base64url_encode(claims.dump()) + ".sig";
}

}  // namespace rudevezivi::test_support
