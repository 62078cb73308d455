#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Workspace entries as the file browser shows them, the file-type tables, the text test and the
// decoding of text files of undeclared encoding. Synchronous file work; run it on the blocking pool.
namespace rudevezivi::workspace {

namespace fs = std::filesystem;

// What a listing needs of one entry's metadata (stat or lstat).
struct EntryMetadata {
    bool is_directory = false;
    bool is_regular = false;
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified_seconds;  // since the epoch
    std::int64_t modified_nanos = 0;
};

// Metadata with links followed (stat) or of the entry itself (lstat); the error is strerror's text.
[[nodiscard]] util::Result<EntryMetadata> read_metadata(const fs::path& path, bool follow_links);

struct WorkspaceEntry {
    std::string path;
    std::string name;
    std::string kind;  // "directory" or "file"
    std::optional<std::string> extension;
    std::optional<std::uint64_t> size;
    std::optional<std::string> modified_at;
    bool has_children = false;
};
[[nodiscard]] util::Json to_json(const WorkspaceEntry& entry);

struct WorkspaceMoveResult {
    std::string source_path;
    WorkspaceEntry entry;
};
[[nodiscard]] util::Json to_json(const WorkspaceMoveResult& result);

struct WorkspaceFileContent {
    std::string path;
    std::string name;
    std::optional<std::string> extension;
    std::string content_type;
    std::optional<std::string> text_content;
    std::optional<std::string> image_src;
    std::optional<std::string> video_src;
    std::optional<std::string> pdf_src;
    std::optional<std::string> audio_src;
    std::optional<std::uint64_t> size;
    std::optional<std::string> modified_at;
};
[[nodiscard]] util::Json to_json(const WorkspaceFileContent& content);

struct WorkspaceFolderSummary {
    std::string path;
    std::string name;
    std::uint64_t item_count = 0;
    std::uint64_t folder_count = 0;
    std::uint64_t file_count = 0;
};
[[nodiscard]] util::Json to_json(const WorkspaceFolderSummary& summary);

// "The path contains invalid characters: {}" when `path` is not UTF-8.
[[nodiscard]] util::Result<std::string> path_to_string(const fs::path& path);
// Lower-cased text after the last dot of the final component; none without one (".env" has none,
// "notes." has the empty one) or when it is not UTF-8.
[[nodiscard]] std::optional<std::string> extract_extension(const fs::path& path);
[[nodiscard]] std::optional<std::string> metadata_modified_at(const EntryMetadata& metadata);

[[nodiscard]] util::Result<WorkspaceEntry> map_workspace_entry(const fs::path& path, const EntryMetadata& metadata);
// Metadata read with links followed; "Failed to read file information: {}".
[[nodiscard]] util::Result<WorkspaceEntry> map_workspace_entry_from_path(const fs::path& path);
// Directories first, then Unicode-lower-cased names bytewise; stable.
void sort_entries(std::vector<WorkspaceEntry>& entries);

[[nodiscard]] bool is_supported_image_extension(const std::optional<std::string>& extension);
[[nodiscard]] bool is_supported_video_extension(const std::optional<std::string>& extension);
[[nodiscard]] bool is_supported_audio_extension(const std::optional<std::string>& extension);
[[nodiscard]] bool is_supported_text_extension(const std::optional<std::string>& extension, std::string_view file_name);
[[nodiscard]] std::string image_mime_type(std::string_view extension);

// Looks at the first 8,192 bytes; false when the file cannot be read.
[[nodiscard]] bool is_likely_text_file(const fs::path& path);
[[nodiscard]] bool is_valid_decoded_text(std::string_view text);
// UTF-8 as is; byte-order marks; GBK, Big5, EUC-JP, EUC-KR, windows-1252; lossy UTF-8. Never fails.
[[nodiscard]] std::string read_text_file_with_encoding_detection(std::string_view bytes);

// Unicode lower case of UTF-8 text (invalid bytes become U+FFFD).
[[nodiscard]] std::string unicode_lower(std::string_view text);

// "Directory does not exist: {}" / "Not a directory: {}".
[[nodiscard]] util::Result<void> ensure_directory_path(const fs::path& path);
// The trimmed name, or "{} cannot be empty" / "{} cannot be \".\" or \"..\"" /
// "{} cannot contain path separators" / "{} cannot contain control characters" with `label`.
[[nodiscard]] util::Result<std::string> validate_workspace_entry_name(std::string_view name, std::string_view label);

// The final component as Rust's Path::file_name sees it: none for "/" or a path ending in "..".
[[nodiscard]] std::optional<std::string> final_component_of(const fs::path& path);
// The path without its final component; none for "/" or a single component.
[[nodiscard]] std::optional<fs::path> parent_path_of(const fs::path& path);

// True when `path` equals `root` or lies below it, component by component.
[[nodiscard]] bool is_within(const fs::path& path, const fs::path& root);
// Resolves "." and ".." by text; ".." at the root removes nothing.
[[nodiscard]] fs::path normalize_lexical(const fs::path& path);

// Containment of `path` in the canonical `root`: an existing path is canonicalised, a new one is
// judged by its resolved parent. "Failed to resolve the target path: {}",
// "The target path is outside the current workspace".
[[nodiscard]] util::Result<void> validate_path_within(const fs::path& path, const fs::path& root);
// An existing entry's parent must be a folder inside `root`; the entry itself is not resolved.
[[nodiscard]] util::Result<void> validate_target_path_within(const fs::path& path, const fs::path& root);
// Moves `source` into `target_folder` with one rename that never replaces an existing entry.
[[nodiscard]] util::Result<WorkspaceEntry> move_entry_within(const fs::path& source, const fs::path& target_folder,
                                                             const fs::path& root);

// The root as given canonicalised: "Failed to resolve the workspace directory: {}".
[[nodiscard]] util::Result<fs::path> canonical_workspace_root(const std::string& workspace);

}  // namespace rudevezivi::workspace
