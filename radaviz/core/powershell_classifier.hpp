#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Rates one PowerShell command text (possibly several lines) for risk. Pure and total; every test
// is a case-insensitive substring test on white-space-collapsed text.
namespace radaviz::core::ps_classifier {

enum class PsRiskLevel : std::uint8_t { Low, Medium, High, Critical };

[[nodiscard]] PsRiskLevel classify_ps_command(std::string_view command);

// Runs of ASCII white space collapsed to one blank, ends trimmed, lower-cased.
[[nodiscard]] std::string normalise(std::string_view text);
// True when the normalised form of some line contains `needle` (given in lower case).
[[nodiscard]] bool any_line_contains(std::span<const std::string> lines, std::string_view needle);
[[nodiscard]] bool contains_url(std::string_view text);

std::string_view to_string(PsRiskLevel level);

}  // namespace radaviz::core::ps_classifier
