#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rudevezivi::media::sanitize {

// Replaces file URLs and absolute, home and drive paths with "[path]" and cuts the text to
// `max_chars` characters (followed by "…" when cut). Line endings become single line feeds.
[[nodiscard]] std::string sanitize_user_input(std::string_view input, std::size_t max_chars);

}  // namespace rudevezivi::media::sanitize
