#include "radaviz/core/feature_gates.hpp"

#include "radaviz/core/env.hpp"
#include "radaviz/core/json_writer.hpp"

namespace radaviz::core::feature_gates {
namespace {

// Decodes the code point of a valid UTF-8 sequence.
char32_t decode(std::string_view text, std::size_t pos, std::size_t length) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    switch (length) {
    case 1: return byte(0);
    case 2: return char32_t((byte(0) & 0x1F) << 6 | (byte(1) & 0x3F));
    case 3: return char32_t((byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F));
    default:
        return char32_t((byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F));
    }
}

// Letters and numbers outside ASCII. The engine's feature names are ASCII; this keeps the
// common scripts (Latin-1 and Latin Extended letters, Greek, Cyrillic, CJK, Hangul, Kana,
// Arabic, Hebrew, Devanagari) and drops symbols and punctuation.
bool is_non_ascii_alphanumeric(char32_t c) {
    if (c == 0xD7 || c == 0xF7)
        return false;
    if (c >= 0xAA && c <= 0x24F)
        return c == 0xAA || c == 0xB2 || c == 0xB3 || c == 0xB5 || c == 0xB9 || c == 0xBA ||
               (c >= 0xBC && c <= 0xBE) || c >= 0xC0;
    return (c >= 0x370 && c <= 0x3FF && c != 0x37E && c != 0x387) || (c >= 0x400 && c <= 0x52F) ||
           (c >= 0x5D0 && c <= 0x5EA) || (c >= 0x620 && c <= 0x64A) || (c >= 0x660 && c <= 0x669) ||
           (c >= 0x904 && c <= 0x939) || (c >= 0x966 && c <= 0x96F) || (c >= 0x1E00 && c <= 0x1FFF) ||
           (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) ||
           (c >= 0xFF41 && c <= 0xFF5A);
}

}  // namespace

bool is_env_truthy(const std::optional<std::string>& value) {
    if (!value || value->empty())
        return false;
    std::string lower = *value;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

std::string normalize_name(std::string_view feature) {
    std::string out;
    std::size_t pos = 0;
    while (pos < feature.size()) {
        std::size_t length = json::utf8_sequence_length(feature, pos);
        if (length == 0) {
            ++pos;
            continue;
        }
        char c = feature[pos];
        if (length == 1) {
            if (c == '-' || c == '.' || c == '_')
                out.push_back('_');
            else if (c >= 'a' && c <= 'z')
                out.push_back(static_cast<char>(c - 'a' + 'A'));
            else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
                out.push_back(c);
        } else if (is_non_ascii_alphanumeric(decode(feature, pos, length))) {
            out.append(feature.substr(pos, length));
        }
        pos += length;
    }
    return out;
}

bool is_feature_enabled(std::string_view feature) {
    return is_env_truthy(env_value("RADAVIZ_FEATURE_" + normalize_name(feature)));
}

}  // namespace radaviz::core::feature_gates
