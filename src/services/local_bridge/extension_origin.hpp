#pragma once

#include <string_view>

namespace rudevezivi::services::local_bridge {

// True when an Origin header names a browser-extension page (chrome-extension://, moz-extension://,
// ...; the scheme in any case). Web pages, "null" and file: origins are not.
[[nodiscard]] bool is_extension_origin(std::string_view origin);

}  // namespace rudevezivi::services::local_bridge
