#include "radaviz/api/protocol/openai_chat.hpp"

#include "radaviz/api/providers/openai.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace radaviz::api::protocol {

using nlohmann::json;
using chat_wire::string_member;

std::optional<json> parse_chunk(std::string_view payload, std::string_view label) {
    try {
        return json::parse(payload);
    } catch (const json::exception& error) {
        spdlog::debug("Failed to parse {}SSE chunk: {}: {}", label, error.what(), payload);
        return std::nullopt;
    }
}

OpenAiChatDecoder::OpenAiChatDecoder(std::optional<std::string> reasoning_field, bool dsml)
    : reasoning_field_(std::move(reasoning_field)) {
    if (dsml)
        dsml_.emplace();
}

void OpenAiChatDecoder::close_thinking(std::vector<StreamEvent>& out) {
    if (!thinking_open_)
        return;
    out.push_back(StreamEvent{StreamEvent::ContentBlockStop{reasoning_index}});
    thinking_open_ = false;
}

void OpenAiChatDecoder::emit_dsml_segments(std::vector<dsml::DsmlSegment> segments, std::vector<StreamEvent>& out) {
    for (auto& segment : segments) {
        if (auto* text = std::get_if<dsml::DsmlSegment::Text>(&segment.value)) {
            out.push_back(StreamEvent{StreamEvent::TextDelta{0, std::move(text->text)}});
            continue;
        }
        auto& call = std::get<dsml::DsmlSegment::ToolCall>(segment.value).call;
        const std::uint64_t index = dsml_first_index + dsml_call_count_;
        ++dsml_call_count_;
        open_blocks_.insert(index);
        out.push_back(StreamEvent{StreamEvent::ContentBlockStart{
            index, ContentBlock(ContentBlock::ToolUse{dsml::new_call_id(), std::move(call.name), json::object(),
                                                      std::nullopt})}});
        out.push_back(StreamEvent{StreamEvent::InputJsonDelta{index, call.input.dump()}});
    }
}

void OpenAiChatDecoder::flush_dsml(std::vector<StreamEvent>& out) {
    if (!dsml_)
        return;
    std::vector<dsml::DsmlSegment> segments;
    dsml_->finish(segments);
    emit_dsml_segments(std::move(segments), out);
}

bool OpenAiChatDecoder::feed_line(std::string_view line, std::vector<StreamEvent>& out) {
    auto payload = chat_wire::data_payload(line);
    if (!payload)
        return false;
    if (*payload == "[DONE]") {
        finished_ = true;
        flush_dsml(out);
        out.push_back(StreamEvent{StreamEvent::MessageStop{}});
        return true;
    }
    auto parsed = parse_chunk(*payload, "");
    if (!parsed)
        return false;
    const json& chunk = *parsed;
    if (!started_) {
        if (auto id = string_member(chunk, "id"))
            id_ = std::string(*id);
        if (auto model = string_member(chunk, "model"))
            model_ = std::string(*model);
        std::string lowered = model_;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!dsml_ && lowered.find("deepseek") != std::string::npos)
            dsml_.emplace();
        out.push_back(StreamEvent{StreamEvent::MessageStart{id_, model_, UsageInfo{}}});
        out.push_back(StreamEvent{StreamEvent::ContentBlockStart{0, ContentBlock::text_block("")}});
        started_ = true;
    }
    if (!chunk.is_object())
        return false;
    auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array() || choices->empty()) {
        if (auto usage = chunk.find("usage"); usage != chunk.end())
            out.push_back(StreamEvent{StreamEvent::MessageDelta{std::nullopt, OpenAiProvider::parse_usage(&*usage)}});
        return false;
    }
    const json& choice = (*choices)[0];
    if (!choice.is_object() || !choice.contains("delta"))
        return false;
    const json& delta = choice["delta"];

    std::vector<std::string_view> keys;
    if (reasoning_field_)
        keys.push_back(*reasoning_field_);
    for (std::string_view builtin : {"reasoning_content", "reasoning_text", "reasoning"})
        if (!reasoning_field_ || builtin != *reasoning_field_)
            keys.push_back(builtin);
    for (auto key : keys) {
        auto text = string_member(delta, key);
        if (!text || text->empty())
            continue;
        if (!thinking_open_) {
            out.push_back(StreamEvent{StreamEvent::ContentBlockStart{
                reasoning_index, ContentBlock(ContentBlock::Thinking{"", ""})}});
            thinking_open_ = true;
        }
        out.push_back(StreamEvent{StreamEvent::ReasoningDelta{reasoning_index, std::string(*text)}});
        break;
    }

    if (auto content = string_member(delta, "content"); content && !content->empty()) {
        close_thinking(out);
        if (dsml_) {
            std::vector<dsml::DsmlSegment> segments;
            dsml_->push(*content, segments);
            emit_dsml_segments(std::move(segments), out);
        } else {
            out.push_back(StreamEvent{StreamEvent::TextDelta{0, std::string(*content)}});
        }
    }

    if (delta.is_object())
        if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
            close_thinking(out);
            for (const auto& call : *calls) {
                const std::size_t index = chat_wire::tool_block_index(call);
                const json* function = call.is_object() && call.contains("function") ? &call["function"] : nullptr;
                if (auto id = string_member(call, "id")) {
                    ContentBlock::ToolUse tool{std::string(*id), "", json::object(), std::nullopt};
                    if (function != nullptr)
                        tool.name = std::string(string_member(*function, "name").value_or(""));
                    open_blocks_.insert(index);
                    out.push_back(StreamEvent{StreamEvent::ContentBlockStart{index, ContentBlock(std::move(tool))}});
                }
                if (function != nullptr)
                    if (auto args = string_member(*function, "arguments"); args && !args->empty())
                        out.push_back(StreamEvent{StreamEvent::InputJsonDelta{index, std::string(*args)}});
            }
        }

    if (auto reason = chat_wire::finish_reason_of(choice)) {
        finished_ = true;
        close_thinking(out);
        flush_dsml(out);
        out.push_back(StreamEvent{StreamEvent::ContentBlockStop{0}});
        for (auto index : open_blocks_)
            out.push_back(StreamEvent{StreamEvent::ContentBlockStop{index}});
        StopReason stop = OpenAiProvider::map_finish_reason(*reason);
        if (dsml_call_count_ > 0 && stop.kind == StopReason::Kind::EndTurn)
            stop = StopReason{StopReason::Kind::ToolUse, {}};
        std::optional<UsageInfo> usage;
        if (auto found = chunk.find("usage"); found != chunk.end())
            usage = OpenAiProvider::parse_usage(&*found);
        out.push_back(StreamEvent{StreamEvent::MessageDelta{std::move(stop), usage}});
    }
    return false;
}

void OpenAiChatDecoder::finish(std::vector<StreamEvent>& out) {
    if (!finished_ || !started_)
        return;
    flush_dsml(out);
    out.push_back(StreamEvent{StreamEvent::MessageStop{}});
}

}  // namespace radaviz::api::protocol
