#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

// Replacing text in CRLF files while the model writes plain line feeds.
namespace radaviz::tools {

enum class LineEnding { Lf, CrLf };

namespace line_endings {
// CrLf when there is at least one CRLF pair and pairs are at least as many as bare line feeds.
// `content` should have its byte order mark set aside.
LineEnding detect(std::string_view content);
// For CrLf every "\n" becomes "\r\n" (an existing "\r\n" gains a second "\r").
std::string apply(LineEnding ending, std::string_view text);
// Replaces the first (or every) occurrence of `search` (line feeds only) found on the content's
// line-feed view; returns the new content and the number of replacements.
std::pair<std::string, std::size_t> replace_preserving_eol(std::string_view content, std::string_view search,
                                                           std::string_view replacement, LineEnding ending,
                                                           bool replace_all);
}  // namespace line_endings

}  // namespace radaviz::tools
