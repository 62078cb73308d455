#pragma once

#include <string_view>

namespace rudevezivi::services::local_bridge {

// True when an Origin header names a browser-extension page (chrome-extension://, moz-extension://,
// ...; the scheme in any case). Web pages, "null" and file: origins are not.
[[nodiscard]] bool is_extension_origin(std::string_view origin);

// True for a listen address that only this machine reaches: "localhost", 127.0.0.0/8, "::1".
// Wildcards ("0.0.0.0", "::") and every other address are reachable from outside.
[[nodiscard]] bool is_loopback_listen_host(std::string_view host);

}  // namespace rudevezivi::services::local_bridge
