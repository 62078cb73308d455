#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The project memory store: one folder per project holding the index MEMORY.md, whose text goes
// into the memory section of every system prompt, and the topic files it points to.
namespace radaviz::query::memdir {

inline constexpr std::size_t max_index_lines = 200;
inline constexpr std::size_t max_index_bytes = 25000;

// The 16 hex digits that name a project's store: SHA-256 of the canonical path (the path as given
// when it cannot be made canonical).
[[nodiscard]] std::string project_path_key(const std::filesystem::path& project);
// <base>/projects/<key>/memory, created on the way (failures only logged). The base is
// $RADAVIZ_REMOTE_MEMORY_DIR when set, else the engine home.
[[nodiscard]] std::filesystem::path memory_store_dir(const std::filesystem::path& project);
// The environment's overrides first, then the configuration switch (unset: on).
[[nodiscard]] bool is_auto_memory_enabled(std::optional<bool> configured);
void ensure_memory_dir_exists(const std::filesystem::path& folder);

struct LoadedIndex {
    std::string text;
    std::size_t line_count = 0;
    std::size_t byte_count = 0;
    bool lines_truncated = false;
    bool bytes_truncated = false;
};
// The index as shown: trimmed, cut to 200 lines and 25000 bytes with a warning when longer.
[[nodiscard]] LoadedIndex truncate_entrypoint_content(std::string_view raw);
// None when MEMORY.md is missing, unreadable, not UTF-8 or blank.
[[nodiscard]] std::optional<LoadedIndex> load_memory_index(const std::filesystem::path& store);
// "## Memory Index (MEMORY.md)" and the loaded index; empty without one.
[[nodiscard]] std::string build_memory_prompt_content(const std::filesystem::path& store);

}  // namespace radaviz::query::memdir
