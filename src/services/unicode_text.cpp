#include "services/unicode_text.hpp"

namespace rudevezivi::services::text {

char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& length) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    length = 1;
    if (lead < 0x80)
        return lead;
    std::size_t extra = 0;
    char32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        value = lead & 0x07;
    } else {
        return lead;
    }
    if (pos + extra >= text.size())
        return lead;
    for (std::size_t i = 1; i <= extra; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80)
            return lead;
        value = (value << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (value < kMinimum[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return lead;
    length = extra + 1;
    return value;
}

bool is_unicode_whitespace(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::size_t whitespace_length_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size())
        return 0;
    std::size_t length = 0;
    const char32_t c = decode_utf8(text, pos, length);
    if (length == 1 && static_cast<unsigned char>(text[pos]) >= 0x80)
        return 0;  // an invalid byte is never whitespace
    return is_unicode_whitespace(c) ? length : 0;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (auto n = whitespace_length_at(text, begin))
        begin += n;
    std::size_t end = begin;
    std::size_t last_non_space_end = begin;
    while (end < text.size()) {
        if (auto n = whitespace_length_at(text, end)) {
            end += n;
            continue;
        }
        std::size_t length = 0;
        decode_utf8(text, end, length);
        end += length;
        last_non_space_end = end;
    }
    return text.substr(begin, last_non_space_end - begin);
}

bool is_blank(std::string_view text) {
    return trim(text).empty();
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        std::size_t length = 0;
        decode_utf8(text, pos, length);
        pos += length;
    }
    return count;
}

std::size_t byte_offset_of_char(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count && pos < text.size(); ++i) {
        std::size_t length = 0;
        decode_utf8(text, pos, length);
        pos += length;
    }
    return pos;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 0;
        decode_utf8(text, pos, length);
        if (length == 1 && static_cast<unsigned char>(text[pos]) >= 0x80)
            return false;
        pos += length;
    }
    return true;
}

}  // namespace rudevezivi::services::text
