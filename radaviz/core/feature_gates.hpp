#pragma once

#include <optional>
#include <string>
#include <string_view>

// Switches for experimental behaviour, read from RADAVIZ_FEATURE_<NAME> at each call.
namespace radaviz::core::feature_gates {

bool is_feature_enabled(std::string_view feature);
// "1", "on", "yes", "true" in any ASCII case; nothing is trimmed.
bool is_env_truthy(const std::optional<std::string>& value);
// "-" and "." become "_", other non-alphanumerics are dropped, ASCII letters go upper case.
std::string normalize_name(std::string_view feature);

}  // namespace radaviz::core::feature_gates
