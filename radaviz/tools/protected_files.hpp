#pragma once

#include <filesystem>
#include <vector>

// Files the file tools may never change: the engine's settings, rule and credential files, and each
// workspace's own marker, rule file and database.
namespace radaviz::tools::protected_files {

// Absolute, the longest existing prefix canonicalised, the rest appended, then "." and ".." folded.
[[nodiscard]] std::filesystem::path resolved(const std::filesystem::path& path);

// Whether a write to `path` would hit a protected file. `workspace_roots` are the session's roots.
[[nodiscard]] bool is_protected(const std::filesystem::path& path,
                                const std::vector<std::filesystem::path>& workspace_roots);

}  // namespace radaviz::tools::protected_files
