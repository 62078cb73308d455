// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete pair; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "radaviz/tools/grep_tool.hpp"

#include "radaviz/tools/context.hpp"
#include "radaviz/tools/glob_tool.hpp"
#include "radaviz/tools/input_records.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

namespace radaviz::tools {

namespace fs = std::filesystem;

namespace grep_tool {
std::string default_output_mode() { return "files_with_matches"; }
}  // namespace grep_tool

namespace {

const std::map<std::string_view, std::vector<std::string_view>>& type_table() {
    static const std::map<std::string_view, std::vector<std::string_view>> table = {
        {"c", {"c", "h"}},
        {"cpp", {"cpp", "hpp", "cc", "hh", "cxx"}},
        {"rs", {"rs"}},
        {"rust", {"rs"}},
        {"js", {"js", "jsx", "mjs", "cjs"}},
        {"ts", {"ts", "tsx", "mts", "cts"}},
        {"py", {"py", "pyi"}},
        {"python", {"py", "pyi"}},
        {"go", {"go"}},
        {"rb", {"rb"}},
        {"ruby", {"rb"}},
        {"java", {"java"}},
        {"kt", {"kt", "kts"}},
        {"kotlin", {"kt", "kts"}},
        {"swift", {"swift"}},
        {"php", {"php"}},
        {"sh", {"sh", "bash", "zsh"}},
        {"bash", {"sh", "bash", "zsh"}},
        {"shell", {"sh", "bash", "zsh"}},
        {"md", {"md", "markdown"}},
        {"markdown", {"md", "markdown"}},
        {"css", {"css", "scss", "sass", "less"}},
        {"html", {"html", "htm"}},
        {"json", {"json"}},
        {"yml", {"yaml", "yml"}},
        {"yaml", {"yaml", "yml"}},
        {"toml", {"toml"}},
        {"xml", {"xml"}},
    };
    return table;
}

bool skipped_name(std::string_view name) {
    return name.starts_with('.') || name == "node_modules" || name == "target" || name == "__pycache__";
}

struct Lines {
    std::vector<std::string_view> lines;
    std::vector<std::size_t> matches;
};

// Lines split at line feeds (a carriage return before one dropped, none after a final one) and the
// indices of those the expression matches.
Lines match_lines(std::string_view text, const re2::RE2& regex, const re2::RE2* screen) {
    Lines out;
    // A text with no match anywhere has no matching line; a carriage return would hide a `$` match.
    if (screen && text.find('\r') == std::string_view::npos && !re2::RE2::PartialMatch(text, *screen))
        return out;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (re2::RE2::PartialMatch(line, regex))
            out.matches.push_back(out.lines.size());
        out.lines.push_back(line);
        start = next;
    }
    return out;
}

void emit_windows(const Lines& found, std::string_view prefix, std::size_t context, bool numbers,
                  std::vector<std::string>& out) {
    for (std::size_t index : found.matches) {
        const std::size_t from = index > context ? index - context : 0;
        const std::size_t to = std::min(index + context + 1, found.lines.size());
        for (std::size_t i = from; i < to; ++i) {
            if (numbers)
                out.push_back(fmt::format("{}{}:{}", prefix, i + 1, found.lines[i]));
            else
                out.push_back(fmt::format("{}{}", prefix, found.lines[i]));
        }
        if (context > 0)
            out.emplace_back("--");
    }
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += lines[i];
    }
    return text;
}

// What one walked file contributes, worked out ahead of the in-order merge.
struct FileOutcome {
    enum class Kind { Skip, Entries, Ask } kind = Kind::Skip;
    std::vector<std::string> entries;
    std::size_t counted = 0;
    fs::path location;  // Ask: the real location outside the roots
};

struct SearchSettings {
    const re2::RE2* regex = nullptr;
    const re2::RE2* screen = nullptr;  // the multi-line form, for ruling out whole files
    std::string mode;
    std::size_t context = 0;
    bool numbers = true;
};

void contribute(const std::string& shown, std::string_view text, const SearchSettings& settings, FileOutcome& out) {
    const Lines found = match_lines(text, *settings.regex, settings.screen);
    if (found.matches.empty())
        return;
    out.kind = FileOutcome::Kind::Entries;
    if (settings.mode == "count") {
        out.entries.push_back(fmt::format("{}:{}", shown, found.matches.size()));
        out.counted = 1;
    } else if (settings.mode == "content") {
        emit_windows(found, shown + ":", settings.context, settings.numbers, out.entries);
        out.counted = found.matches.size();
    } else {
        out.entries.push_back(shown);
        out.counted = 1;
    }
}

// Opens, places and searches one walked file: a few system calls and one read of the whole file.
FileOutcome examine(const std::string& path, const std::vector<fs::path>& roots, const SearchSettings& settings) {
    FileOutcome outcome;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return outcome;
    FileHandle file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return outcome;
    std::optional<fs::path> location;
    if (info.st_nlink > 0) {
        std::array<char, 4096> buffer{};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
        if (n > 0 && buffer[0] == '/')
            location = fs::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
    }
    if (!location) {
        auto found = opened_file_location(file, path);
        if (!found)
            return outcome;
        location = std::move(*found);
    }
    bool inside = false;
    for (const auto& root : roots)
        inside = inside || path_starts_with(*location, root);
    if (!inside) {
        outcome.kind = FileOutcome::Kind::Ask;
        outcome.location = std::move(*location);
        return outcome;
    }
    std::string text;
    text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    for (;;) {
        if (filled == text.size())
            text.resize(text.size() + 65536);
        const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return outcome;
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
    if (!rudevezivi::util::is_valid_utf8(text))
        return outcome;
    contribute(path, text, settings, outcome);
    return outcome;
}

struct WalkResult {
    std::vector<std::string> entries;
    std::optional<std::string> refusal;
};

// Which walked files go on to be searched.
struct NameFilter {
    const std::vector<std::string_view>* extensions = nullptr;
    std::optional<std::u32string> glob;

    bool admits(std::string_view name) const {
        if (extensions) {
            std::string_view extension;
            if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0)
                extension = name.substr(dot + 1);
            if (!rudevezivi::util::is_valid_utf8(extension))
                extension = {};
            if (std::find(extensions->begin(), extensions->end(), extension) == extensions->end())
                return false;
        }
        if (glob) {
            const std::u32string chars = rudevezivi::util::is_valid_utf8(name) ? decode_utf8(name) : std::u32string();
            if (!glob_tool::match_component(*glob, chars))
                return false;
        }
        return true;
    }

    static std::u32string decode_utf8(std::string_view text) {
        std::u32string chars;
        for (std::size_t i = 0; i < text.size();) {
            const auto b = static_cast<unsigned char>(text[i]);
            std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
            for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
                c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            chars += c;
            i += len;
        }
        return chars;
    }
};

// Files of the walk, handed from the walker to the searchers in chunks, with their outcomes.
struct Chunk {
    std::vector<std::string> paths;
    std::vector<FileOutcome> outcomes;
    bool done = false;
};

struct Pipeline {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Chunk>> chunks;  // published by the walker
    bool walk_finished = false;
    std::size_t next_chunk = 0;  // the next one a searcher takes
    std::size_t merged = 0;      // chunks the merge has consumed
    std::atomic<bool> stop{false};
};

constexpr std::size_t chunk_files = 128;
constexpr std::size_t chunks_ahead = 128;

// Depth first in the order the file system lists entries; links are not followed.
void walk_tree(const std::string& dir, const NameFilter& filter, Pipeline& pipeline, std::unique_ptr<Chunk>& current) {
    DIR* handle = ::opendir(dir.c_str());
    if (!handle)
        return;
    while (const dirent* entry = ::readdir(handle)) {
        if (pipeline.stop.load(std::memory_order_relaxed))
            break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || skipped_name(name))
            continue;
        std::string child = dir;
        if (child.empty() || child.back() != '/')
            child += '/';
        child += name;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::lstat(child.c_str(), &info) != 0)
                continue;
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            walk_tree(child, filter, pipeline, current);
            continue;
        }
        if (type != DT_REG || !filter.admits(name))
            continue;
        current->paths.push_back(std::move(child));
        if (current->paths.size() >= chunk_files) {
            std::lock_guard lock(pipeline.mutex);
            pipeline.chunks.push_back(std::move(current));
            pipeline.changed.notify_all();
            current = std::make_unique<Chunk>();
        }
    }
    ::closedir(handle);
}

// Walks the tree on one thread while others search the files found so far; results are merged in
// walk order, and the walk stops at the entry cap.
WalkResult search_tree(const ToolContext& context, const fs::path& root, const SearchSettings& settings,
                       const std::vector<std::string_view>* extensions, const std::optional<std::string>& glob,
                       std::size_t cap) {
    WalkResult result;
    NameFilter filter;
    filter.extensions = extensions;
    if (glob && glob_tool::GlobPattern::compile(*glob)) {
        // A pattern with a folder part never matches a bare name.
        filter.glob = glob->find('/') == std::string::npos ? NameFilter::decode_utf8(*glob) : std::u32string(U"\x01/");
    }
    // The start itself: a skipped name means nothing is searched.
    if (skipped_name(root.filename().string()))
        return result;
    const std::vector<fs::path> roots = context.workspace_roots();
    const std::string start = root.string();

    Pipeline pipeline;
    std::jthread walker([&] {
        auto current = std::make_unique<Chunk>();
        struct stat info {};
        if (::lstat(start.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode))
                walk_tree(start, filter, pipeline, current);
            else if (S_ISREG(info.st_mode) && filter.admits(root.filename().string()))
                current->paths.push_back(start);
        }
        std::lock_guard lock(pipeline.mutex);
        if (!current->paths.empty())
            pipeline.chunks.push_back(std::move(current));
        pipeline.walk_finished = true;
        pipeline.changed.notify_all();
    });
    auto search = [&] {
        for (;;) {
            Chunk* chunk = nullptr;
            {
                std::unique_lock lock(pipeline.mutex);
                pipeline.changed.wait(lock, [&] {
                    if (pipeline.stop.load())
                        return true;
                    const bool available = pipeline.next_chunk < pipeline.chunks.size();
                    const bool within = pipeline.next_chunk < pipeline.merged + chunks_ahead;
                    return (available && within) || (pipeline.walk_finished && !available);
                });
                if (pipeline.stop.load() || pipeline.next_chunk >= pipeline.chunks.size())
                    return;
                chunk = pipeline.chunks[pipeline.next_chunk++].get();
            }
            chunk->outcomes.reserve(chunk->paths.size());
            for (const auto& path : chunk->paths) {
                if (pipeline.stop.load(std::memory_order_relaxed))
                    break;
                chunk->outcomes.push_back(examine(path, roots, settings));
            }
            std::lock_guard lock(pipeline.mutex);
            chunk->done = true;
            pipeline.changed.notify_all();
        }
    };
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 12) - 1;
    std::vector<std::jthread> searchers;
    for (std::size_t t = 0; t < threads; ++t)
        searchers.emplace_back(search);

    std::size_t count = 0;
    bool finished = false;
    for (std::size_t index = 0; !finished; ++index) {
        Chunk* chunk = nullptr;
        {
            std::unique_lock lock(pipeline.mutex);
            pipeline.changed.wait(lock, [&] {
                return (index < pipeline.chunks.size() && pipeline.chunks[index]->done) ||
                       (pipeline.walk_finished && index >= pipeline.chunks.size());
            });
            if (index >= pipeline.chunks.size())
                break;
            chunk = pipeline.chunks[index].get();
        }
        for (std::size_t i = 0; i < chunk->outcomes.size(); ++i) {
            FileOutcome& outcome = chunk->outcomes[i];
            if (outcome.kind == FileOutcome::Kind::Ask) {
                // Outside the roots: asked in walk order, on this blocking-pool thread.
                auto walked = context.open_walked_file_blocking("Grep", "Grep result", chunk->paths[i], roots);
                if (auto* refusal = std::get_if<std::string>(&walked)) {
                    result.refusal = std::move(*refusal);
                    finished = true;
                    break;
                }
                auto* file = std::get_if<FileHandle>(&walked);
                if (!file)
                    continue;
                auto text = file->read_all();
                if (!text || !rudevezivi::util::is_valid_utf8(*text))
                    continue;
                outcome = FileOutcome{};
                contribute(chunk->paths[i], *text, settings, outcome);
            }
            if (outcome.kind != FileOutcome::Kind::Entries)
                continue;
            for (auto& entry : outcome.entries)
                result.entries.push_back(std::move(entry));
            count += outcome.counted;
            if (count >= cap) {
                finished = true;
                break;
            }
        }
        std::lock_guard lock(pipeline.mutex);
        pipeline.merged = index + 1;
        pipeline.changed.notify_all();
    }
    {
        std::lock_guard lock(pipeline.mutex);
        pipeline.stop = true;
        pipeline.changed.notify_all();
    }
    searchers.clear();
    walker.join();
    return result;
}

}  // namespace

std::string_view GrepTool::description() const {
    return "A powerful search tool built on regex. Supports full regex syntax. Filter files with the `glob` "
           "parameter or `type` parameter. Output modes: \"content\" shows matching lines, \"files_with_matches\" "
           "shows only file paths (default), \"count\" shows match counts.";
}

nlohmann::json GrepTool::input_schema() const {
    auto property = [](std::string_view type, std::string_view description) {
        return nlohmann::json{{"type", type}, {"description", description}};
    };
    nlohmann::json output_mode = property("string", "Output mode (default: files_with_matches)");
    output_mode["enum"] = {"content", "files_with_matches", "count"};
    return {
        {"type", "object"},
        {"required", {"pattern"}},
        {"properties",
         {{"pattern", property("string", "The regular expression pattern to search for")},
          {"path", property("string", "File or directory to search in. Defaults to working directory.")},
          {"type", property("string", "File type to search (e.g. js, py, rust, go)")},
          {"glob", property("string", "Glob pattern to filter files (e.g. \"*.js\")")},
          {"output_mode", output_mode},
          {"context", property("number", "Number of context lines before and after each match")},
          {"-i", property("boolean", "Case insensitive search")},
          {"-n", property("boolean", "Show line numbers (for content mode)")},
          {"head_limit", property("number", "Limit output to first N entries (default 250)")},
          {"multiline", property("boolean", "Enable multiline mode where . matches newlines")}}},
    };
}

ToolResult GrepTool::search_file(std::string_view path, std::string_view text, const re2::RE2& regex,
                                 std::string_view output_mode, std::size_t context_lines, bool line_numbers) {
    const Lines found = match_lines(text, regex, nullptr);
    if (found.matches.empty())
        return ToolResult::success(fmt::format("No matches found in {}", path));
    if (output_mode == "count")
        return ToolResult::success(fmt::format("{}:{}", path, found.matches.size()));
    if (output_mode == "files_with_matches")
        return ToolResult::success(std::string(path));
    std::vector<std::string> out;
    emit_windows(found, "", context_lines, line_numbers, out);
    return ToolResult::success(join_lines(out));
}

boost::asio::awaitable<ToolResult> GrepTool::execute(nlohmann::json input, const ToolContext& context) const {
    auto record = read_grep_input(input);
    if (!record)
        co_return ToolResult::error("Invalid input: " + record.error());
    const fs::path path = record->path ? context.resolve_path(*record->path) : context.working_dir;
    const std::string shown = path.string();
    auto request = context.build_permission_request(
        "Grep", fmt::format("Grep {} in {}", record->pattern, shown), shown, std::nullopt, true);
    auto grant = co_await context.request_permission_inner(std::move(request));
    if (!grant)
        co_return ToolResult::error(grant.error().to_string());
    spdlog::debug("Running grep pattern={} path={}", record->pattern, shown);

    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(!record->case_insensitive);
    options.set_dot_nl(record->multiline);
    // Multi-line mode lets ^ and $ match at line breaks, so a search of the whole text can rule a file out.
    const std::string multiline_flag = "(?m)";
    const re2::RE2 regex(record->multiline ? multiline_flag + record->pattern : record->pattern, options);
    if (!regex.ok())
        co_return ToolResult::error("Invalid regex: " + regex.error());
    const re2::RE2 whole(multiline_flag + record->pattern, options);

    SearchSettings settings;
    settings.mode = record->output_mode;
    settings.context = record->context.value_or(0);
    settings.numbers = record->line_numbers.value_or(true);
    // Pre-screening a whole file is sound only where line and text anchors agree.
    if (whole.ok() && record->pattern.find("\\A") == std::string::npos &&
        record->pattern.find("\\z") == std::string::npos)
        settings.screen = &whole;
    settings.regex = &regex;
    const std::size_t cap = record->head_limit.value_or(250);
    const std::vector<std::string_view>* extensions = nullptr;
    if (record->type) {
        const auto& table = type_table();
        if (auto found = table.find(*record->type); found != table.end())
            extensions = &found->second;
    }

    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        auto file = open_regular_file(path);
        if (!file)
            co_return ToolResult::error(fmt::format("Failed to read {}: {}", shown, file.error().text));
        auto location = co_await context.confirm_opened_path("Grep", "Grep", path, *file, *grant, true);
        if (!location)
            co_return ToolResult::error(location.error());
        auto text = file->read_all();
        if (text && !rudevezivi::util::is_valid_utf8(*text))
            text = std::unexpected(std::string("stream did not contain valid UTF-8"));
        if (!text)
            co_return ToolResult::error(fmt::format("Failed to read {}: {}", shown, text.error()));
        co_return search_file(shown, *text, regex, settings.mode == "files_with_matches" || settings.mode == "count"
                                                        ? settings.mode
                                                        : std::string("content"),
                              settings.context, settings.numbers);
    }

    auto job = [&context, &path, &settings, extensions, glob = record->glob, cap] {
        return search_tree(context, path, settings, extensions, glob, cap);
    };
    auto walked = co_await rudevezivi::runtime::spawn_blocking("grep", std::move(job));
    if (!walked)
        co_return ToolResult::error(walked.error());
    if (walked->refusal)
        co_return ToolResult::error(*walked->refusal);
    if (walked->entries.empty())
        co_return ToolResult::success(
            fmt::format("No matches found for pattern \"{}\" in {}", record->pattern, shown));
    co_return ToolResult::success(join_lines(walked->entries));
}

}  // namespace radaviz::tools
