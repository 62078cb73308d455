#pragma once

#include <filesystem>

namespace radaviz::core::paths {
// "<engine home>/tool-output", where long tool output is kept; not created.
std::filesystem::path tool_output_dir();
}  // namespace radaviz::core::paths
