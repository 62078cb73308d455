#include "radaviz/core/keywords.hpp"

#include "radaviz/core/output_styles.hpp"

namespace radaviz::core::keywords {
namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

struct StyleKeyword {
    std::string_view keyword;
    std::optional<std::string_view> style;
};

const StyleKeyword style_keywords[] = {
    {"ultracode", std::nullopt},
    {output_styles::persona_style_name, output_styles::persona_style_name},
    {"caveman", "caveman"},
    {"normal", "default"},
};

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> keyword_match_ranges(std::string_view text,
                                                                      std::string_view keyword) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    if (keyword.empty() || keyword.size() > text.size())
        return ranges;
    std::size_t offset = 0;
    while (offset + keyword.size() <= text.size()) {
        bool match = true;
        for (std::size_t i = 0; i < keyword.size(); ++i) {
            if (ascii_lower(text[offset + i]) != ascii_lower(keyword[i])) {
                match = false;
                break;
            }
        }
        std::size_t end = offset + keyword.size();
        if (match && (offset == 0 || !is_word_byte(text[offset - 1])) &&
            (end == text.size() || !is_word_byte(text[end]))) {
            ranges.emplace_back(offset, end);
            offset = end;
            continue;
        }
        ++offset;
    }
    return ranges;
}

std::optional<std::string_view> inline_persona_style(std::string_view text) {
    std::optional<std::string_view> chosen;
    std::size_t chosen_start = 0;
    for (const StyleKeyword& row : style_keywords) {
        if (!row.style)
            continue;
        auto ranges = keyword_match_ranges(text, row.keyword);
        if (ranges.empty())
            continue;
        std::size_t start = ranges.back().first;
        if (!chosen || start > chosen_start) {
            chosen = row.style;
            chosen_start = start;
        }
    }
    return chosen;
}

}  // namespace radaviz::core::keywords
