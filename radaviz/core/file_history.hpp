#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The in-memory record of the file changes the tools of one agent run make. Owners keep it behind
// one mutex shared by every tool call of the run; it has no lock of its own and is never written out.
namespace radaviz::core {

struct FileHistoryEntry {
    std::filesystem::path path;
    std::string old_hash;  // SHA-256, 64 lower-case hex digits
    std::string new_hash;
    std::optional<std::string> old_content;  // absent when not valid UTF-8
    std::optional<std::string> new_content;
    bool is_binary = false;
    std::uint64_t turn_index = 0;
    std::string tool_name;
    std::uint64_t timestamp_ms = 0;
};

class FileHistory {
public:
    FileHistory() = default;

    void record_modification(std::filesystem::path path, std::string_view old_content, std::string_view new_content,
                             std::uint64_t turn_index, std::string_view tool_name);

    [[nodiscard]] const std::vector<FileHistoryEntry>& entries() const { return entries_; }
    // Positions in entries() of the changes to `path`, compared component by component ("a//b" is
    // "a/b", "./" parts drop, ".." stays); empty for an unknown path.
    [[nodiscard]] std::vector<std::size_t> positions(const std::filesystem::path& path) const;
    [[nodiscard]] std::size_t path_count() const { return by_path_.size(); }

private:
    static std::string key_of(const std::filesystem::path& path);
    std::vector<FileHistoryEntry> entries_;
    std::unordered_map<std::string, std::vector<std::size_t>> by_path_;
};

namespace file_history {
std::string sha256_hex(std::string_view bytes);
}

}  // namespace radaviz::core
