#pragma once

#include "util/json.hpp"

#include <optional>
#include <string>
#include <string_view>

// Media checks of a publish request body sent to the REST publish routes: the same platform
// limits that the in-app publisher applies to local files, applied to the inline media items.
namespace rudevezivi::services::local_bridge::rest {

enum class PublishKind { image, video, media };  // media: the Instagram post route (either kind)

// None when the body may be forwarded; otherwise the user-facing reason (interface language).
// `platform` is "ig", "dy", "tt", "fb" or "sph".
std::optional<std::string> check_publish_body(std::string_view platform, PublishKind kind, const util::Json& body);

// Decoded length of standard padded Base64 text, or none when the text is not such Base64.
std::optional<std::uint64_t> base64_decoded_size(std::string_view text);

}  // namespace rudevezivi::services::local_bridge::rest
