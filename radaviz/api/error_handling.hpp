#pragma once

#include "radaviz/api/provider_error.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace radaviz::api::error_handling {

// Any provider's HTTP error response as a ProviderError; retry delays are left for the caller.
ProviderError parse_error_response(const core::ProviderId& provider, std::uint16_t status, std::string_view body);

// True when the text says the context window overflowed (and is not about rate limits).
bool is_context_overflow(std::string_view text);

// The token limit named in an overflow text.
std::optional<std::uint64_t> extract_token_limit(std::string_view text);

}  // namespace radaviz::api::error_handling
