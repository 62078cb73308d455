#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace radaviz::core::keywords {

// Byte ranges [start, end) where `keyword` stands in `text` as a whole word: ASCII case is
// ignored and no ASCII letter or digit may touch either end. Ranges never overlap.
std::vector<std::pair<std::size_t, std::size_t>> keyword_match_ranges(std::string_view text,
                                                                      std::string_view keyword);
// The style a message switches to for one turn: the style keyword that occurs last decides.
std::optional<std::string_view> inline_persona_style(std::string_view text);

}  // namespace radaviz::core::keywords
