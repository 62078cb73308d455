#include "util/text.hpp"

#include <algorithm>
#include <cstdint>

namespace rudevezivi::util {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Decodes one character at `pos`. An invalid sequence consumes its maximal valid prefix (at least one
// byte), which is how the WHATWG and Unicode recommend placing U+FFFD.
DecodedChar decode_at(std::string_view text, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return {lead, 1, true};

    std::size_t needed = 0;
    char32_t code_point = 0;
    unsigned char lower = 0x80, upper = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        code_point = lead & 0x0F;
        if (lead == 0xE0)
            lower = 0xA0;  // overlong
        if (lead == 0xED)
            upper = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        code_point = lead & 0x07;
        if (lead == 0xF0)
            lower = 0x90;  // overlong
        if (lead == 0xF4)
            upper = 0x8F;  // above U+10FFFF
    } else {
        return {replacement_character, 1, false};
    }

    std::size_t length = 1;
    for (std::size_t i = 1; i <= needed; ++i) {
        if (pos + i >= text.size())
            return {replacement_character, length, false};
        unsigned char next = byte(i);
        bool in_range = i == 1 ? (next >= lower && next <= upper) : is_continuation(next);
        if (!in_range)
            return {replacement_character, length, false};
        code_point = (code_point << 6) | (next & 0x3F);
        ++length;
    }
    return {code_point, length, true};
}

// Byte length of the first `max_chars` characters.
std::size_t prefix_bytes(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t chars = 0; chars < max_chars && pos < text.size(); ++chars)
        pos += decode_at(text, pos).length;
    return pos;
}

char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char upper_ascii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

template <class Parts>
std::string join_parts(const Parts& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

DecodedChar decode_utf8_at(std::string_view text, std::size_t pos) {
    return decode_at(text, pos);
}

bool is_white_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::size_t white_space_length_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size())
        return 0;
    const auto decoded = decode_at(text, pos);
    return decoded.valid && is_white_space(decoded.code_point) ? decoded.length : 0;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        auto decoded = decode_at(text, pos);
        if (!decoded.valid)
            return false;
        pos += decoded.length;
    }
    return true;
}

std::size_t count_chars(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < text.size(); ++chars)
        pos += decode_at(text, pos).length;
    return chars;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
    return std::string(text.substr(0, prefix_bytes(text, max_chars)));
}

std::string truncate_chars(std::string_view text, std::size_t max_chars, std::string_view suffix) {
    std::size_t cut = prefix_bytes(text, max_chars);
    if (cut == text.size())
        return std::string(text);
    std::size_t suffix_chars = count_chars(suffix);
    if (suffix_chars > max_chars)
        return std::string(text.substr(0, cut));
    std::string out(text.substr(0, prefix_bytes(text, max_chars - suffix_chars)));
    out += suffix;
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = replacement_character;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        auto decoded = decode_at(text, pos);
        if (decoded.valid)
            out.append(text.substr(pos, decoded.length));
        else
            append_utf8(out, replacement_character);
        pos += decoded.length;
    }
    return out;
}

std::u32string decode_utf8_lossy(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        auto decoded = decode_at(text, pos);
        out += decoded.code_point;
        pos += decoded.length;
    }
    return out;
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto decoded = decode_at(text, pos);
        if (!decoded.valid || !is_white_space(decoded.code_point))
            break;
        pos += decoded.length;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = 0;  // end of the last character that is not white space
    for (std::size_t pos = 0; pos < text.size();) {
        auto decoded = decode_at(text, pos);
        pos += decoded.length;
        if (!decoded.valid || !is_white_space(decoded.code_point))
            end = pos;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

bool is_blank(std::string_view text) {
    return trim_start(text).empty();
}

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
    return out;
}

std::string to_upper_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), upper_ascii);
    return out;
}

bool equals_ignore_case_ascii(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

std::vector<std::string> split(std::string_view text, std::string_view separator, EmptyParts empty) {
    std::vector<std::string> parts;
    auto add = [&](std::string_view part) {
        if (!part.empty() || empty == EmptyParts::Keep)
            parts.emplace_back(part);
    };
    if (separator.empty()) {
        add(text);
        return parts;
    }
    std::size_t start = 0;
    for (auto found = text.find(separator); found != std::string_view::npos; found = text.find(separator, start)) {
        add(text.substr(start, found - start));
        start = found + separator.size();
    }
    add(text.substr(start));
    return parts;
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
    return join_parts(parts, separator);
}

std::string join(std::span<const std::string_view> parts, std::string_view separator) {
    return join_parts(parts, separator);
}

}  // namespace rudevezivi::util
