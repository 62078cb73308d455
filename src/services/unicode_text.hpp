#pragma once

#include "util/text.hpp"

// Older names of the UTF-8 helpers in util/text.hpp, kept for the callers that still use them.
// New code calls util directly.
namespace rudevezivi::services::text {

using util::trim;

inline bool is_unicode_whitespace(char32_t c) {
    return util::is_white_space(c);
}

}  // namespace rudevezivi::services::text
