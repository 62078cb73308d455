#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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

enum class MemoryType : std::uint8_t { User, Feedback, Project, Reference };
[[nodiscard]] std::string_view to_string(MemoryType type);
// The type named exactly; otherwise the reader's "expected variant identifier" text.
[[nodiscard]] std::expected<MemoryType, std::string> memory_type_from(std::string_view name);

struct AutoMemoryEntry {
    std::string name;
    std::string description;
    std::string content;
    MemoryType memory_type = MemoryType::Project;
};

// A file-system failure with its text ("memdir store busy" when another writer holds the store).
struct StoreError {
    std::error_code code;
    std::string message;
};
template <class T>
using StoreResult = std::expected<T, StoreError>;

// Line feeds and carriage returns become spaces.
[[nodiscard]] std::string escape_frontmatter(std::string_view text);
// Writes "." + name + ".tmp" beside `path`, flushes it to disk and renames it over `path`.
[[nodiscard]] StoreResult<void> atomic_write(const std::filesystem::path& path, std::string_view bytes);
// Adds "- [link](link) — description" to MEMORY.md unless the link is listed; keeps the index near
// 200 lines by dropping the oldest topic-file entries.
[[nodiscard]] StoreResult<void> append_to_index(const std::filesystem::path& store, std::string_view link,
                                                std::string_view description);
// Stores each memory in its topic file (a new numbered file per slug, or appended to the slug's first
// file unless the content is already there) under the store lock; the topic files written.
[[nodiscard]] StoreResult<std::vector<std::filesystem::path>> append_auto_memories(
    const std::filesystem::path& store, const std::vector<AutoMemoryEntry>& memories);

// An exclusive advisory lock on a file, released when the object goes.
class HeldLock {
public:
    explicit HeldLock(int fd) : fd_(fd) {}
    HeldLock(HeldLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    HeldLock& operator=(HeldLock&&) = delete;
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock();

private:
    int fd_ = -1;
};
// The extraction lock of the store; none when another holder has it.
[[nodiscard]] StoreResult<std::optional<HeldLock>> try_lock_extraction(const std::filesystem::path& store);
// <store>/.extraction-cursors/<sha256 hex of key>.json (nothing created).
[[nodiscard]] std::filesystem::path extraction_cursor_path(const std::filesystem::path& store, std::string_view key);

}  // namespace radaviz::query::memdir
