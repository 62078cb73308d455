#pragma once

#include "radaviz/core/message.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// Token arithmetic of the context window: sizes from text lengths, no tokenizer.
namespace radaviz::query::compact {

// The catalog's window of (provider id, model id), when the catalog knows the model.
using WindowLookup = std::function<std::optional<std::uint64_t>(std::string_view, std::string_view)>;

// The input-side token count of the latest response and the message count at that time.
struct UsageAnchor {
    std::uint64_t tokens = 0;
    std::size_t message_count = 0;
};

// The catalog's window when `catalog` resolves the model; else 200000 for the known large-window
// families, 100000 otherwise.
[[nodiscard]] std::uint64_t resolve_context_window(const WindowLookup* catalog, std::string_view provider_id,
                                                   std::string_view model_id);
[[nodiscard]] std::uint64_t chars_to_tokens(std::uint64_t chars);
[[nodiscard]] std::uint64_t message_chars(const core::Message& message);
[[nodiscard]] std::uint64_t estimate_tokens_for_messages(const std::vector<core::Message>& messages);
[[nodiscard]] std::uint64_t estimate_context_tokens(const std::vector<core::Message>& messages,
                                                    std::optional<UsageAnchor> anchor);
[[nodiscard]] std::uint64_t auto_compact_threshold_with_fraction(std::uint64_t window, std::uint64_t reserve,
                                                                 float fraction);
[[nodiscard]] std::size_t compute_keep_split_index(const std::vector<core::Message>& messages,
                                                   std::uint64_t keep_budget);
[[nodiscard]] std::uint32_t summary_token_budget(std::uint32_t requested);
[[nodiscard]] std::vector<core::Message> strip_images(std::vector<core::Message> messages);

// The warning level for an estimate in a window: 2 from 95 %, 1 from 80 % or with 20000 tokens or
// fewer left, else 0; with the fraction used.
[[nodiscard]] std::pair<std::uint8_t, double> token_warning(std::uint64_t estimate, std::uint64_t window);

}  // namespace radaviz::query::compact
