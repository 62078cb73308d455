#pragma once

#include "radaviz/core/json_reader.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace radaviz::core {

// A named piece of system-prompt text that changes how the model writes.
struct OutputStyleDef {
    std::string name;  // compared exactly
    std::string label;
    std::string description;
    std::string prompt;  // may be empty: the style adds nothing
    bool operator==(const OutputStyleDef&) const = default;
};

json::Read<OutputStyleDef> read_output_style_def(const json::Node& node);

namespace output_styles {

// The name of the persona style, which is also its inline keyword.
inline constexpr std::string_view persona_style_name = "tarzan";

// The six built-in styles, in their fixed order.
std::vector<OutputStyleDef> builtin_styles();
// Styles from the ".json" and ".md" files of `folder` (not recursive), sorted by name;
// unreadable or invalid files are passed over. Never fails.
std::vector<OutputStyleDef> load_output_styles_dir(const std::filesystem::path& folder);
// The built-in styles, then those of "<engine_home>/output-styles".
std::vector<OutputStyleDef> all_styles(const std::filesystem::path& engine_home);
// The first style named exactly `name`.
std::optional<OutputStyleDef> find_style(const std::vector<OutputStyleDef>& styles, std::string_view name);

}  // namespace output_styles
}  // namespace radaviz::core
