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

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

namespace radaviz::query::memdir {

namespace {

constexpr std::size_t max_slug_chars = 48;
constexpr std::size_t max_index_description_chars = 160;

StoreError io_error(std::error_code code, std::string_view what) {
    return StoreError{code, fmt::format("{}: {}", what, code.message())};
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++count;
    return count;
}

// Opens (creating) `path` and takes its lock without waiting; none when another holder has it.
StoreResult<std::optional<HeldLock>> try_lock_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(io_error({errno, std::generic_category()}, "open " + path.string()));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return std::optional<HeldLock>();
        return std::unexpected(io_error({error, std::generic_category()}, "lock " + path.string()));
    }
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) == 0)
        (void)!::write(fd, pid.data(), pid.size());
    return std::optional<HeldLock>(std::in_place, fd);
}

std::string slug_of(std::string_view name) {
    std::string slug;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        std::size_t width = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        if (c < 0x80 && std::isalnum(c) != 0)
            slug += static_cast<char>(std::tolower(c));
        else
            slug += '-';
        i += width;
    }
    std::string_view trimmed = slug;
    while (!trimmed.empty() && trimmed.front() == '-')
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '-')
        trimmed.remove_suffix(1);
    std::string out = trimmed.empty() ? std::string("memory") : std::string(trimmed);
    if (out.size() > max_slug_chars)
        out.resize(max_slug_chars);
    return out;
}

// The slug's topic files in `auto`, lowest number first.
std::vector<std::pair<std::uint32_t, fs::path>> topic_files(const fs::path& folder, std::string_view slug) {
    std::vector<std::pair<std::uint32_t, fs::path>> found;
    std::error_code error;
    const std::string tail = std::string(slug) + ".md";
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string file = it->path().filename().string();
        const auto hyphen = file.find('-');
        if (hyphen == std::string::npos || file.substr(hyphen + 1) != tail)
            continue;
        std::string_view number = std::string_view(file).substr(0, hyphen);
        if (number.starts_with('+'))
            number.remove_prefix(1);
        if (number.empty() || !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::uint64_t value = 0;
        bool fits = true;
        for (char c : number) {
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            if (value > 0xFFFFFFFFULL) {
                fits = false;
                break;
            }
        }
        if (fits)
            found.emplace_back(static_cast<std::uint32_t>(value), it->path());
    }
    std::ranges::stable_sort(found, {}, &std::pair<std::uint32_t, fs::path>::first);
    return found;
}

StoreResult<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(io_error(std::make_error_code(std::errc::no_such_file_or_directory), "read " + path.string()));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return std::unexpected(io_error(std::make_error_code(std::errc::io_error), "read " + path.string()));
    return buffer.str();
}

}  // namespace

HeldLock::~HeldLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string_view to_string(MemoryType type) {
    switch (type) {
    case MemoryType::User: return "user";
    case MemoryType::Feedback: return "feedback";
    case MemoryType::Project: return "project";
    case MemoryType::Reference: return "reference";
    }
    return "project";
}

std::expected<MemoryType, std::string> memory_type_from(std::string_view name) {
    for (auto type : {MemoryType::User, MemoryType::Feedback, MemoryType::Project, MemoryType::Reference})
        if (to_string(type) == name)
            return type;
    return std::unexpected(fmt::format("unknown variant `{}`, expected variant identifier", name));
}

std::string escape_frontmatter(std::string_view text) {
    std::string out(text);
    std::ranges::replace(out, '\n', ' ');
    std::ranges::replace(out, '\r', ' ');
    return out;
}

StoreResult<void> atomic_write(const fs::path& path, std::string_view bytes) {
    if (!path.has_filename())
        return std::unexpected(
            StoreError{std::make_error_code(std::errc::invalid_argument), "atomic_write: path has no file name"});
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path temporary = folder / ("." + path.filename().string() + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(io_error({errno, std::generic_category()}, "create " + temporary.string()));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            return std::unexpected(io_error({error, std::generic_category()}, "write " + temporary.string()));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(io_error({error, std::generic_category()}, "flush " + temporary.string()));
    }
    ::close(fd);
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error)
        return std::unexpected(io_error(error, "rename " + temporary.string()));
    return {};
}

StoreResult<void> append_to_index(const fs::path& store, std::string_view link, std::string_view description) {
    const fs::path index = store / "MEMORY.md";
    std::string text;
    std::error_code exists_error;
    if (fs::exists(index, exists_error)) {
        auto read = read_text(index);
        if (!read)
            return std::unexpected(read.error());
        text = std::move(*read);
    } else if (exists_error) {
        return std::unexpected(io_error(exists_error, "read " + index.string()));
    }
    if (text.find(fmt::format("({})", link)) != std::string::npos)
        return {};
    std::vector<std::string> lines;
    for (auto line : split_lines(text))
        if (!trim(line).empty())
            lines.emplace_back(line);
    const std::size_t before = lines.size();
    std::string entry = fmt::format("- [{0}]({0})", link);
    if (utf8_length(description) <= max_index_description_chars)
        entry += fmt::format(" \xE2\x80\x94 {}", escape_frontmatter(description));  // one line per entry
    lines.push_back(std::move(entry));
    if (before >= max_index_lines) {
        // The oldest topic-file entries go; the entry just added is never one of them.
        while (lines.size() > max_index_lines) {
            auto last = lines.end() - 1;
            auto it = std::find_if(lines.begin(), last,
                                   [](const std::string& l) { return l.find("](auto/") != std::string::npos; });
            if (it == last)
                break;
            lines.erase(it);
        }
    }
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return atomic_write(index, out);
}

StoreResult<std::vector<fs::path>> append_auto_memories(const fs::path& store, const std::vector<AutoMemoryEntry>& memories) {
    std::vector<fs::path> written;
    if (memories.empty())
        return written;
    std::error_code error;
    fs::create_directories(store, error);
    if (error)
        return std::unexpected(io_error(error, "create " + store.string()));
    auto lock = try_lock_file(store / ".memdir.lock");
    if (!lock)
        return std::unexpected(lock.error());
    if (!*lock)
        return std::unexpected(StoreError{std::make_error_code(std::errc::operation_would_block), "memdir store busy"});
    const fs::path folder = store / "auto";
    for (const auto& memory : memories) {
        fs::create_directories(folder, error);
        if (error)
            return std::unexpected(io_error(error, "create " + folder.string()));
        const std::string slug = slug_of(trim(memory.name));
        auto existing = topic_files(folder, slug);
        fs::path target;
        if (!existing.empty()) {
            bool present = false;
            for (const auto& [number, path] : existing) {
                auto text = read_text(path);
                if (!text)
                    return std::unexpected(text.error());
                if (text->find(memory.content) != std::string::npos)
                    present = true;
            }
            target = existing.front().second;
            if (!present) {
                auto text = read_text(target);
                if (!text)
                    return std::unexpected(text.error());
                std::string_view old = *text;
                while (!old.empty() && std::isspace(static_cast<unsigned char>(old.back())) != 0)
                    old.remove_suffix(1);
                if (auto w = atomic_write(target, fmt::format("{}\n{}\n", old, memory.content)); !w)
                    return std::unexpected(w.error());
            }
            if (auto indexed = append_to_index(store, "auto/" + target.filename().string(), memory.description); !indexed)
                return std::unexpected(indexed.error());
            if (!present)
                written.push_back(target);
            continue;
        }
        target = folder / fmt::format("0-{}.md", slug);
        const std::string body = fmt::format("---\nname: {}\ndescription: {}\ntype: {}\n---\n\n{}\n",
                                             escape_frontmatter(memory.name), escape_frontmatter(memory.description),
                                             to_string(memory.memory_type), memory.content);
        if (auto w = atomic_write(target, body); !w)
            return std::unexpected(w.error());
        if (auto indexed = append_to_index(store, "auto/" + target.filename().string(), memory.description); !indexed)
            return std::unexpected(indexed.error());
        written.push_back(target);
    }
    return written;
}

StoreResult<std::optional<HeldLock>> try_lock_extraction(const fs::path& store) {
    std::error_code error;
    fs::create_directories(store, error);
    if (error)
        return std::unexpected(io_error(error, "create " + store.string()));
    return try_lock_file(store / ".extraction.lock");
}

fs::path extraction_cursor_path(const fs::path& store, std::string_view key) {
    auto digest = rudevezivi::util::sha256_hex(key);
    return store / ".extraction-cursors" / (digest.value_or(std::string(64, '0')) + ".json");
}

}  // namespace radaviz::query::memdir
