#include "radaviz/query/compact.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace radaviz::query::compact {

using core::ContentBlock;
using core::Message;

std::uint64_t resolve_context_window(const WindowLookup* catalog, std::string_view provider_id,
                                     std::string_view model_id) {
    if (catalog != nullptr && *catalog) {
        if (auto window = (*catalog)(provider_id, model_id))
            return *window;
    }
    for (std::string_view family : {"opus-4", "sonnet-4", "haiku-4", "rurevo-3-5", "rurevo-3.5"})
        if (model_id.find(family) != std::string_view::npos)
            return 200000;
    return 100000;
}

std::uint64_t chars_to_tokens(std::uint64_t chars) { return (chars / 4 * 4) / 3; }

std::uint64_t message_chars(const Message& message) {
    if (message.content.is_text())
        return message.content.text().size();
    return core::estimate_blocks_chars(message.content.blocks());
}

std::uint64_t estimate_tokens_for_messages(const std::vector<Message>& messages) {
    std::uint64_t chars = 0;
    for (const auto& message : messages)
        chars += message_chars(message);
    return chars_to_tokens(chars);
}

std::uint64_t estimate_context_tokens(const std::vector<Message>& messages, std::optional<UsageAnchor> anchor) {
    if (anchor && anchor->tokens != 0 && messages.size() >= anchor->message_count) {
        std::uint64_t chars = 0;
        for (std::size_t i = anchor->message_count; i < messages.size(); ++i)
            chars += message_chars(messages[i]);
        return anchor->tokens + chars_to_tokens(chars);
    }
    return estimate_tokens_for_messages(messages);
}

std::uint64_t auto_compact_threshold_with_fraction(std::uint64_t window, std::uint64_t reserve, float fraction) {
    double used = (fraction > 0.0F && fraction < 1.0F) ? static_cast<double>(fraction) : 0.9;
    double proportional = std::round(static_cast<double>(window) * used);
    std::uint64_t proportional_limit = 0;
    if (proportional >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        proportional_limit = std::numeric_limits<std::uint64_t>::max();
    else if (proportional > 0)
        proportional_limit = static_cast<std::uint64_t>(proportional);
    const std::uint64_t reserved_limit = window - std::min(window / 4, reserve);
    return std::min(proportional_limit, reserved_limit);
}

std::size_t compute_keep_split_index(const std::vector<Message>& messages, std::uint64_t keep_budget) {
    if (messages.empty())
        return 0;
    std::size_t candidate = 0;
    std::uint64_t total = 0;
    for (std::size_t i = messages.size(); i-- > 0;) {
        total += chars_to_tokens(message_chars(messages[i]));
        if (total > keep_budget) {
            candidate = i + 1;
            break;
        }
    }
    if (candidate == messages.size()) {
        candidate = 0;
        bool found = false;
        for (std::size_t i = messages.size(); i-- > 0;) {
            if (messages[i].role == core::Role::Assistant) {
                candidate = i;
                found = true;
                break;
            }
        }
        if (!found)
            return 0;
    }
    while (candidate != 0) {
        const auto& content = messages[candidate].content;
        if (content.is_text())
            break;
        if (std::ranges::none_of(content.blocks(),
                                 [](const ContentBlock& block) { return block.is<ContentBlock::ToolResult>(); }))
            break;
        --candidate;
    }
    return candidate;
}

std::uint32_t summary_token_budget(std::uint32_t requested) { return std::clamp<std::uint32_t>(requested, 1, 20000); }

std::vector<Message> strip_images(std::vector<Message> messages) {
    for (auto& message : messages) {
        if (message.content.is_text())
            continue;
        auto& blocks = message.content.blocks();
        std::erase_if(blocks, [](const ContentBlock& block) { return block.is<ContentBlock::Image>(); });
        if (blocks.empty())
            message.content = core::MessageContent{std::string("[image removed for compaction]")};
    }
    return messages;
}

std::pair<std::uint8_t, double> token_warning(std::uint64_t estimate, std::uint64_t window) {
    const double fraction = window == 0 ? 1.0 : static_cast<double>(estimate) / static_cast<double>(window);
    const std::uint64_t remaining = estimate > window ? 0 : window - estimate;
    if (fraction >= 0.95)
        return {2, fraction};
    if (fraction >= 0.8 || remaining <= 20000)
        return {1, fraction};
    return {0, fraction};
}

}  // namespace radaviz::query::compact
