#pragma once

#include "radaviz/api/types.hpp"
#include "radaviz/core/effort.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace radaviz::api {

// The thinking and effort fields of an Anthropic request for one model.
struct AnthropicReasoning {
    std::optional<ThinkingConfig> thinking;
    std::optional<std::string> effort;
    bool operator==(const AnthropicReasoning&) const = default;
};

namespace effort_support {

// Models from version 4.6 on get adaptive summarized thinking and an effort word; earlier ones get
// budgeted thinking when it is asked for, and never an effort.
AnthropicReasoning anthropic_reasoning(std::string_view model, std::optional<core::EffortLevel> effort,
                                       bool thinking_requested, std::uint32_t thinking_budget);

}  // namespace effort_support
}  // namespace radaviz::api
