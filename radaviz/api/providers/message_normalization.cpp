#include "radaviz/api/providers/message_normalization.hpp"

#include "radaviz/core/json_writer.hpp"

namespace radaviz::api::message_normalization {

using core::ContentBlock;
using core::Message;

std::vector<Message> drop_foreign_thinking(std::vector<Message> messages) {
    std::vector<Message> out;
    out.reserve(messages.size());
    for (auto& message : messages) {
        if (message.content.is_text()) {
            out.push_back(std::move(message));
            continue;
        }
        auto& blocks = message.content.blocks();
        const auto before = blocks.size();
        std::erase_if(blocks, [](const ContentBlock& block) {
            if (block.is<ContentBlock::ResponsesReasoning>())
                return true;
            const auto* thinking = block.as<ContentBlock::Thinking>();
            return thinking && thinking->signature.empty();
        });
        if (blocks.empty() && before > 0)
            continue;
        out.push_back(std::move(message));
    }
    return out;
}

std::vector<Message> remove_empty_message(std::vector<Message> messages) {
    std::vector<Message> out;
    out.reserve(messages.size());
    for (auto& message : messages) {
        if (message.content.is_text()) {
            if (!message.content.text().empty())
                out.push_back(std::move(message));
            continue;
        }
        auto& blocks = message.content.blocks();
        std::erase_if(blocks, [](const ContentBlock& block) {
            if (const auto* text = block.as<ContentBlock::Text>())
                return text->text.empty();
            if (const auto* thinking = block.as<ContentBlock::Thinking>())
                return thinking->thinking.empty();
            return false;
        });
        if (!blocks.empty())
            out.push_back(std::move(message));
    }
    return out;
}

std::string scrub_anthropic_tool_id(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    std::size_t i = 0;
    while (i < id.size()) {
        const char c = id[i];
        const auto u = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out.push_back(c);
            ++i;
            continue;
        }
        out.push_back('_');
        // One "_" per character, whatever its encoded length.
        const std::size_t length = u < 0x80 ? 1 : core::json::utf8_sequence_length(id, i);
        i += length == 0 ? 1 : length;
    }
    return out;
}

std::vector<Message> scrub_tool_ids(std::vector<Message> messages, std::string (*scrub)(std::string_view)) {
    for (auto& message : messages) {
        if (message.content.is_text())
            continue;
        for (auto& block : message.content.blocks()) {
            if (auto* use = block.as<ContentBlock::ToolUse>())
                use->id = scrub(use->id);
            else if (auto* result = block.as<ContentBlock::ToolResult>())
                result->tool_use_id = scrub(result->tool_use_id);
        }
    }
    return messages;
}

std::vector<Message> normalize_anthropic_messages(const std::vector<Message>& messages) {
    return scrub_tool_ids(remove_empty_message(drop_foreign_thinking(messages)), &scrub_anthropic_tool_id);
}

}  // namespace radaviz::api::message_normalization
