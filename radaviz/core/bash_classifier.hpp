#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

// Rates one shell command line for risk before the engine runs it. Pure and total: no settings,
// files or environment, the same level for the same text.
namespace radaviz::core::bash_classifier {

enum class BashRiskLevel : std::uint8_t { Safe, Low, Medium, High, Critical };

[[nodiscard]] BashRiskLevel classify_bash_command(std::string_view command);

// The head word after wrapper prefixes ("sudo ", "env ", ...) are removed, and the rest, trimmed.
// Both view `command`.
[[nodiscard]] std::pair<std::string_view, std::string_view> split_command(std::string_view command);

std::string_view to_string(BashRiskLevel level);

}  // namespace radaviz::core::bash_classifier
