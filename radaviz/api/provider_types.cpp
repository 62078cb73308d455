#include "radaviz/api/provider_types.hpp"

#include "radaviz/api/tool_json.hpp"

namespace radaviz::api {

namespace json = core::json;
using json::assign;
using json::assign_optional;
using json::Field;
using json::Node;
using json::Read;

StopReason StopReason::from_anthropic(std::string_view text) {
    if (text == "end_turn")
        return {Kind::EndTurn, {}};
    if (text == "stop_sequence")
        return {Kind::StopSequence, {}};
    if (text == "max_tokens")
        return {Kind::MaxTokens, {}};
    if (text == "tool_use")
        return {Kind::ToolUse, {}};
    return of_other(std::string(text));
}

std::string StopReason::to_string() const {
    switch (kind) {
    case Kind::EndTurn: return "end_turn";
    case Kind::StopSequence: return "stop_sequence";
    case Kind::MaxTokens: return "max_tokens";
    case Kind::ToolUse: return "tool_use";
    case Kind::ContentFiltered: return "content_filtered";
    case Kind::Other: return other;
    }
    return other;
}

// ---- ModelInfo ----------------------------------------------------------------------------------

nlohmann::ordered_json ModelInfo::to_json() const {
    nlohmann::ordered_json out;
    out["id"] = id;
    out["provider_id"] = provider_id;
    out["name"] = name;
    out["context_window"] = context_window;
    out["max_output_tokens"] = max_output_tokens;
    if (release_date)
        out["release_date"] = *release_date;
    if (status)
        out["status"] = *status;
    return out;
}

Read<ModelInfo> ModelInfo::read(const Node& node) {
    using M = ModelInfo;
    static constexpr Field<M> fields[] = {
        {"id", "", true, &assign<&M::id, M, json::read_string>},
        {"provider_id", "", true, &assign<&M::provider_id, M, json::read_string>},
        {"name", "", true, &assign<&M::name, M, json::read_string>},
        {"context_window", "", true, &assign<&M::context_window, M, json::read_u32>},
        {"max_output_tokens", "", true, &assign<&M::max_output_tokens, M, json::read_u32>},
        {"release_date", "", false, &assign_optional<&M::release_date, M, json::read_string>},
        {"status", "", false, &assign_optional<&M::status, M, json::read_string>},
    };
    return json::read_record_as<M>(node, fields, {"struct ModelInfo", 7});
}

std::expected<ModelInfo, std::string> ModelInfo::parse(std::string_view text) {
    return wire::parse_with<ModelInfo>(text, &ModelInfo::read);
}

// ---- stream block accumulation ------------------------------------------------------------------

namespace {

using provider_types::PartialBlock;

constexpr int rank_thinking = 0;
constexpr int rank_other = 1;
constexpr int rank_text = 2;
constexpr int rank_tool = 3;

int rank_of(const ContentBlock& block) {
    if (block.is<ContentBlock::Thinking>() || block.is<ContentBlock::ResponsesReasoning>())
        return rank_thinking;
    if (block.is<ContentBlock::Text>())
        return rank_text;
    if (block.is<ContentBlock::ToolUse>())
        return rank_tool;
    return rank_other;
}

PartialBlock partial_for(const ContentBlock& block) {
    if (const auto* text = block.as<ContentBlock::Text>())
        return {PartialBlock::Text{text->text}};
    if (const auto* thinking = block.as<ContentBlock::Thinking>())
        return {PartialBlock::Thinking{thinking->thinking, thinking->signature}};
    if (const auto* tool = block.as<ContentBlock::ToolUse>())
        return {PartialBlock::ToolUse{tool->id, tool->name, {}, tool->thought_signature, tool->input}};
    return {PartialBlock::Complete{block}};
}

}  // namespace

ContentBlock provider_types::PartialBlock::finish() && {
    struct Visitor {
        ContentBlock operator()(Text& text) const { return ContentBlock::Text{std::move(text.text)}; }
        ContentBlock operator()(Thinking& thinking) const {
            return ContentBlock::Thinking{std::move(thinking.thinking), std::move(thinking.signature)};
        }
        ContentBlock operator()(ToolUse& tool) const {
            nlohmann::json input = std::move(tool.input);
            if (!tool.input_json.empty()) {
                auto parsed = tool_json::parse_tool_input(tool.input_json);
                input = parsed ? std::move(*parsed) : nlohmann::json::object();
            }
            return ContentBlock::ToolUse{std::move(tool.id), std::move(tool.name), std::move(input),
                                         std::move(tool.thought_signature)};
        }
        ContentBlock operator()(Complete& complete) const { return std::move(complete.block); }
    };
    return std::visit(Visitor{}, value);
}

void StreamBlockAccumulator::on_event(const StreamEvent& event) {
    auto thinking_slot = [&](std::size_t index) -> PartialBlock& {
        auto [it, inserted] = blocks_.try_emplace({index, rank_thinking}, PartialBlock{PartialBlock::Thinking{}});
        return it->second;
    };
    if (const auto* start = event.as<StreamEvent::ContentBlockStart>()) {
        blocks_.insert_or_assign({start->index, rank_of(start->content_block)}, partial_for(start->content_block));
    } else if (const auto* text = event.as<StreamEvent::TextDelta>()) {
        auto [it, inserted] = blocks_.try_emplace({text->index, rank_text}, PartialBlock{PartialBlock::Text{}});
        if (auto* block = std::get_if<PartialBlock::Text>(&it->second.value))
            block->text += text->text;
    } else if (const auto* thinking = event.as<StreamEvent::ThinkingDelta>()) {
        if (auto* block = std::get_if<PartialBlock::Thinking>(&thinking_slot(thinking->index).value))
            block->thinking += thinking->thinking;
    } else if (const auto* reasoning = event.as<StreamEvent::ReasoningDelta>()) {
        if (auto* block = std::get_if<PartialBlock::Thinking>(&thinking_slot(reasoning->index).value))
            block->thinking += reasoning->text;
    } else if (const auto* signature = event.as<StreamEvent::SignatureDelta>()) {
        if (auto* block = std::get_if<PartialBlock::Thinking>(&thinking_slot(signature->index).value))
            block->signature += signature->signature;
    } else if (const auto* input = event.as<StreamEvent::InputJsonDelta>()) {
        auto it = blocks_.find({input->index, rank_tool});
        if (it == blocks_.end())
            return;
        if (auto* block = std::get_if<PartialBlock::ToolUse>(&it->second.value))
            block->input_json += input->partial_json;
    }
}

std::pair<std::vector<ContentBlock>, std::map<std::string, std::string>>
StreamBlockAccumulator::finish_with_invalid_tools() && {
    std::vector<ContentBlock> out;
    std::map<std::string, std::string> invalid;
    for (auto& [key, partial] : blocks_) {
        if (const auto* tool = std::get_if<PartialBlock::ToolUse>(&partial.value); tool && !tool->input_json.empty()) {
            if (auto parsed = tool_json::parse_tool_input(tool->input_json); !parsed)
                invalid.insert_or_assign(tool->id, parsed.error());
        }
        ContentBlock block = std::move(partial).finish();
        if (const auto* text = block.as<ContentBlock::Text>(); text && text->text.empty())
            continue;
        if (const auto* thinking = block.as<ContentBlock::Thinking>();
            thinking && thinking->thinking.empty() && thinking->signature.empty())
            continue;
        out.push_back(std::move(block));
    }
    blocks_.clear();
    return {std::move(out), std::move(invalid)};
}

ContentBlock responses_reasoning_block(const nlohmann::json& item, core::ResponsesReasoningProvider provider) {
    ContentBlock::ResponsesReasoning block;
    block.provider = provider;
    if (auto summary = item.find("summary"); summary != item.end() && summary->is_array()) {
        bool first = true;
        for (const auto& part : *summary) {
            if (!part.is_object())
                continue;
            auto text = part.find("text");
            if (text == part.end() || !text->is_string())
                continue;
            if (!first)
                block.summary += "\n\n";
            block.summary += text->get_ref<const std::string&>();
            first = false;
        }
    }
    if (auto id = item.find("id"); id != item.end() && id->is_string())
        block.item_id = id->get<std::string>();
    if (auto encrypted = item.find("encrypted_content");
        encrypted != item.end() && encrypted->is_string() && !encrypted->get_ref<const std::string&>().empty())
        block.encrypted_content = encrypted->get<std::string>();
    return ContentBlock(std::move(block));
}

}  // namespace radaviz::api
