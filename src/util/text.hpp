#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rudevezivi::util {

// UTF-8 helpers. Text that is not valid UTF-8 is never rejected: each maximal invalid run (a stray
// byte, or the valid-looking start of a sequence that breaks off) counts as one character, exactly as
// to_valid_utf8 turns it into one U+FFFD. Counting, truncating and replacing therefore agree.

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Number of characters (code points; an invalid run counts as one).
[[nodiscard]] std::size_t count_chars(std::string_view text);

// The first `max_chars` characters of `text`, never cut inside a sequence. Invalid bytes are kept
// as they are (the result is valid if the input was).
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t max_chars);

// Like truncate_chars, but when `text` is longer than `max_chars` the result ends with `suffix`
// ("…", "...") and still has at most `max_chars` characters, the suffix included. If the suffix alone
// does not fit, the text is cut to `max_chars` without it.
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t max_chars, std::string_view suffix);

// Lossy decode: every invalid run becomes U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);
[[nodiscard]] std::u32string decode_utf8_lossy(std::string_view text);
// Appends the UTF-8 form of `code_point`; surrogates and values above U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// One character decoded at a byte offset: an invalid run gives U+FFFD, `valid` false and the run's
// length (at least 1 byte).
struct DecodedChar {
    char32_t code_point;
    std::size_t length;
    bool valid;
};
// `pos` must be less than text.size().
[[nodiscard]] DecodedChar decode_utf8_at(std::string_view text, std::size_t pos);

// The Unicode White_Space property (ASCII white space, NEL, NBSP, U+2000..U+200A, U+3000, ...).
[[nodiscard]] bool is_white_space(char32_t code_point);
// Byte length of the white-space character at `pos`, or 0 (also past the end and for invalid bytes).
[[nodiscard]] std::size_t white_space_length_at(std::string_view text, std::size_t pos);

// Strips ASCII white space and the Unicode White_Space characters (NBSP, U+2000..U+200A, U+3000, ...)
// from both ends, from the start, or from the end. The result views `text`.
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] std::string_view trim_start(std::string_view text);
[[nodiscard]] std::string_view trim_end(std::string_view text);
// True when `text` is empty or only white space in the sense of trim.
[[nodiscard]] bool is_blank(std::string_view text);

// Strips only the ASCII white space " \t\r\n\f\v" from both ends (protocol fields, tool output).
[[nodiscard]] std::string_view trim_ascii(std::string_view text);

// ASCII-only case mapping; other bytes are left alone (safe on UTF-8).
[[nodiscard]] std::string to_lower_ascii(std::string_view text);
[[nodiscard]] std::string to_upper_ascii(std::string_view text);
[[nodiscard]] bool equals_ignore_case_ascii(std::string_view a, std::string_view b);

enum class EmptyParts { Keep, Skip };

// Splits on every occurrence of `separator`. With EmptyParts::Keep, "a,,b" gives {"a", "", "b"} and ""
// gives {""}. An empty separator yields the whole text as one part.
[[nodiscard]] std::vector<std::string> split(std::string_view text, std::string_view separator,
                                             EmptyParts empty = EmptyParts::Keep);

[[nodiscard]] std::string join(std::span<const std::string> parts, std::string_view separator);
[[nodiscard]] std::string join(std::span<const std::string_view> parts, std::string_view separator);

}  // namespace rudevezivi::util
