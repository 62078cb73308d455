#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

// Installs the bundled home resources (`rudevezivi-home`) into `~/.rudevezivi` and keeps them
// current: a top-level entry is replaced when its content in the bundle changed since it was
// last installed; otherwise only missing files are copied.
namespace rudevezivi::app::resource_installer {

inline constexpr std::string_view versions_file = "resource_versions.json";

struct ResourceVersions {
    std::uint32_t version = 0;
    std::map<std::string, std::uint32_t> files;
    std::map<std::string, std::string> hashes;
};

// Finds the resource folder from the running executable (see resource_dir_candidates) and
// installs from it.
[[nodiscard]] util::Result<void> ensure_global_bundled_home_installed();
// Installs the bundle found in `resource_dir` into `<home>/.rudevezivi`.
[[nodiscard]] util::Result<void> ensure_bundled_home_installed(const std::filesystem::path& resource_dir);

// Where the resource folder may be, in order, for an executable at `exe`: the folder
// RUDEVEZIVI_RESOURCE_DIR names, `<exe dir>/resources`, `<exe dir>/../share/rudevezivi`.
std::vector<std::filesystem::path> resource_dir_candidates(const std::filesystem::path& exe);

ResourceVersions load_resource_versions(const std::filesystem::path& path);
[[nodiscard]] util::Result<void> write_resource_versions(const std::filesystem::path& path, const ResourceVersions& record);
// Top-level entry name -> SHA-256 digest over its files (key, 0, digest of content), sorted by key.
[[nodiscard]] util::Result<std::map<std::string, std::string>> compute_content_hashes(const std::filesystem::path& bundle);
std::set<std::string> compute_overrides(const ResourceVersions& installed, const std::map<std::string, std::string>& hashes);
std::set<std::string> compute_overrides_by_version(const ResourceVersions& bundled, const ResourceVersions& installed);
bool should_skip_file(const std::filesystem::path& path);

}  // namespace rudevezivi::app::resource_installer
