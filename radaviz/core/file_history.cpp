#include "radaviz/core/file_history.hpp"

#include "util/crypto.hpp"
#include "util/text.hpp"

#include <chrono>

namespace radaviz::core {

namespace file_history {
std::string sha256_hex(std::string_view bytes) {
    auto digest = rudevezivi::util::sha256_hex(bytes);
    return digest ? std::move(*digest) : std::string();
}
}  // namespace file_history

std::string FileHistory::key_of(const std::filesystem::path& path) {
    // Components as the path spells them: repeated separators and "." parts do not count.
    std::string key;
    if (path.has_root_directory())
        key = "/";
    for (const auto& part : path.relative_path()) {
        const std::string text = part.string();
        if (text.empty() || text == ".")
            continue;
        if (!key.empty() && key.back() != '/')
            key += '/';
        key += text;
    }
    return key;
}

void FileHistory::record_modification(std::filesystem::path path, std::string_view old_content,
                                      std::string_view new_content, std::uint64_t turn_index,
                                      std::string_view tool_name) {
    FileHistoryEntry entry;
    entry.old_hash = file_history::sha256_hex(old_content);
    entry.new_hash = file_history::sha256_hex(new_content);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    entry.timestamp_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    if (rudevezivi::util::is_valid_utf8(old_content))
        entry.old_content = std::string(old_content);
    if (rudevezivi::util::is_valid_utf8(new_content))
        entry.new_content = std::string(new_content);
    entry.is_binary = !entry.old_content || !entry.new_content;
    entry.turn_index = turn_index;
    entry.tool_name = std::string(tool_name);
    const std::string key = key_of(path);
    entry.path = std::move(path);
    by_path_[key].push_back(entries_.size());
    entries_.push_back(std::move(entry));
}

std::vector<std::size_t> FileHistory::positions(const std::filesystem::path& path) const {
    auto found = by_path_.find(key_of(path));
    return found == by_path_.end() ? std::vector<std::size_t>{} : found->second;
}

}  // namespace radaviz::core
