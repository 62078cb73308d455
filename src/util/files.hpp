#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace rudevezivi::util {

// Reads a whole file. The error names the path and the system's reason.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Writes `content` to a temporary file beside `path`, flushes it and renames it over `path`,
// so readers see the old or the new content, never a mix. The file gets `mode` (owner-only
// by default); missing parent folders are created.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                             std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                                           std::filesystem::perms::owner_write);

}  // namespace rudevezivi::util
