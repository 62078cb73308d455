#pragma once

#include "radaviz/core/effort.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace radaviz::query::provider_options {

// The provider-specific request options of one turn (reasoning, thinking, usage reporting) for a
// provider and model; JSON null when none apply. Object keys come out in ascending order.
nlohmann::json build_provider_options(std::string_view provider, std::string_view model,
                                      std::optional<core::EffortLevel> effort, bool thinking,
                                      std::uint32_t thinking_budget);

}  // namespace radaviz::query::provider_options
