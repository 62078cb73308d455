#pragma once

#include <string>
#include <string_view>

// What to tell a user whose turn has no usable credential.
namespace radaviz::query::credentials {

// The key or login that serves a provider id (exact, case-sensitive; a generic text otherwise).
[[nodiscard]] std::string_view provider_hint(std::string_view provider_id);
// "No API key for provider '<id>' (model '<model>'). <hint>"
[[nodiscard]] std::string missing_provider_message(std::string_view provider_id, std::string_view model);

}  // namespace radaviz::query::credentials
