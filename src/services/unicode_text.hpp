#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Small UTF-8 helpers shared by the services (trimming by the Unicode White_Space property,
// counting and cutting by characters). Invalid bytes count as one character each.
namespace rudevezivi::services::text {

// Decodes the character at `pos`; sets `length` to its byte count (1 for an invalid byte, whose
// value is then returned as-is).
char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& length);
bool is_unicode_whitespace(char32_t c);
// Length in bytes of the whitespace character at `pos`, or 0.
std::size_t whitespace_length_at(std::string_view text, std::size_t pos);
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
std::size_t char_count(std::string_view text);
// Byte offset of the character number `count` (or the end).
std::size_t byte_offset_of_char(std::string_view text, std::size_t count);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace rudevezivi::services::text
