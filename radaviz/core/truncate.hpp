#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Cutting long tool output down to a bounded head and tail, always on UTF-8 character
// boundaries. Windows are views into the input.
namespace radaviz::core::truncate {

inline constexpr std::size_t window_lines = 2000;
inline constexpr std::size_t window_bytes = 51200;
inline constexpr std::size_t bound_max_bytes = 102400;
inline constexpr std::size_t bound_max_separators = 3999;

// The first `max_lines` lines of `text` within its first `max_bytes` bytes.
std::string_view head_window(std::string_view text, std::size_t max_lines, std::size_t max_bytes);
// The last `max_lines` lines of `text` within its last `max_bytes` bytes; a trailing line
// break does not open an empty last line.
std::string_view tail_window(std::string_view text, std::size_t max_lines, std::size_t max_bytes);
// head + "\n\n... (" + omitted + " omitted) ...\n\n" + tail.
std::string join_head_tail(std::string_view head, std::string_view tail, std::string_view omitted);
// None when `text` is small enough to keep; otherwise head, a marker counting the omitted
// bytes, and tail (2000 lines / 51200 bytes each).
std::optional<std::string> bound_head_tail(std::string_view text);
// `text` when it fits in `max_bytes`; otherwise about half of it from each end around a
// marker counting the bytes omitted from the middle. The result may exceed `max_bytes`
// by the marker's length.
std::string truncate_tool_output(std::string_view text, std::size_t max_bytes);
std::string truncate_middle(std::string text, std::size_t max_bytes);

// Helpers shared with the task registry.
std::size_t count_lines(std::string_view text);  // separators + 1, or 0 for the empty text
std::size_t floor_char_boundary(std::string_view text, std::size_t index);
std::size_t ceil_char_boundary(std::string_view text, std::size_t index);

}  // namespace radaviz::core::truncate
