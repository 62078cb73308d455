#include "radaviz/query/memdir.hpp"

#include "radaviz/core/config.hpp"
#include "radaviz/core/json_writer.hpp"
#include "util/crypto.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace radaviz::query::memdir {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !core::json::is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Lines split at line feeds, a carriage return before the feed belonging to the break.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

std::size_t char_floor(std::string_view text, std::size_t index) {
    if (index >= text.size())
        return text.size();
    while (index > 0 && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80)
        --index;
    return index;
}

}  // namespace

std::string project_path_key(const fs::path& project) {
    std::error_code error;
    fs::path canonical = fs::canonical(project, error);
    const fs::path& used = error ? project : canonical;
    auto digest = rudevezivi::util::sha256_hex(used.string());
    return digest ? digest->substr(0, 16) : std::string(16, '0');
}

fs::path memory_store_dir(const fs::path& project) {
    fs::path base = env_value("RADAVIZ_REMOTE_MEMORY_DIR").transform([](std::string v) { return fs::path(v); })
                        .value_or(core::config::Settings::config_dir());
    fs::path store = base / "projects" / project_path_key(project) / "memory";
    ensure_memory_dir_exists(store);
    return store;
}

bool is_auto_memory_enabled(std::optional<bool> configured) {
    if (auto disable = env_value("RADAVIZ_DISABLE_AUTO_MEMORY")) {
        std::string lowered = *disable;
        std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return std::tolower(c); });
        return lowered.empty() || lowered == "0" || lowered == "no" || lowered == "off" || lowered == "false";
    }
    if (env_value("RADAVIZ_SIMPLE"))
        return false;
    if (env_value("RADAVIZ_REMOTE") && !env_value("RADAVIZ_REMOTE_MEMORY_DIR"))
        return false;
    return configured.value_or(true);
}

void ensure_memory_dir_exists(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        spdlog::debug("ensureMemoryDirExists failed path={} error={}", folder.string(), error.message());
}

LoadedIndex truncate_entrypoint_content(std::string_view raw) {
    const std::string_view trimmed = trim(raw);
    const auto lines = split_lines(trimmed);
    LoadedIndex loaded;
    loaded.line_count = trimmed.empty() ? 0 : lines.size();
    loaded.byte_count = trimmed.size();
    loaded.lines_truncated = loaded.line_count > max_index_lines;
    loaded.bytes_truncated = loaded.byte_count > max_index_bytes;
    if (!loaded.lines_truncated && !loaded.bytes_truncated) {
        loaded.text = std::string(trimmed);
        return loaded;
    }
    std::string kept;
    if (loaded.lines_truncated) {
        for (std::size_t i = 0; i < max_index_lines; ++i) {
            if (i != 0)
                kept += '\n';
            kept += lines[i];
        }
    } else {
        kept = std::string(trimmed);
    }
    if (kept.size() > max_index_bytes) {
        const std::string_view head = std::string_view(kept).substr(0, max_index_bytes);
        const auto feed = head.rfind('\n');
        kept.resize(feed != std::string_view::npos ? feed : char_floor(kept, max_index_bytes));
    }
    std::string reason;
    if (loaded.lines_truncated && loaded.bytes_truncated)
        reason = fmt::format("{} lines and {} bytes", loaded.line_count, loaded.byte_count);
    else if (loaded.lines_truncated)
        reason = fmt::format("{} lines (limit: 200)", loaded.line_count);
    else
        reason = fmt::format("{} bytes (limit: 25000) \xE2\x80\x94 index entries are too long", loaded.byte_count);
    loaded.text = fmt::format("{}\n\n> WARNING: MEMORY.md is {}. Only part of it was loaded. Keep index entries to one "
                              "line under ~200 chars; move detail into topic files.",
                              kept, reason);
    return loaded;
}

std::optional<LoadedIndex> load_memory_index(const fs::path& store) {
    std::ifstream in(store / "MEMORY.md", std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    if (in.bad() || !core::json::is_valid_utf8(text) || trim(text).empty())
        return std::nullopt;
    return truncate_entrypoint_content(text);
}

std::string build_memory_prompt_content(const fs::path& store) {
    auto loaded = load_memory_index(store);
    if (!loaded)
        return {};
    return fmt::format("## Memory Index (MEMORY.md)\n{}", loaded->text);
}

}  // namespace radaviz::query::memdir
