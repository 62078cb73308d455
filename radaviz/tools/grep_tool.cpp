#include "radaviz/tools/grep_tool.hpp"

#include "radaviz/tools/context.hpp"
#include "radaviz/tools/glob_tool.hpp"
#include "radaviz/tools/input_records.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <algorithm>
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

FileOutcome examine(const fs::path& path, const std::vector<fs::path>& roots, const SearchSettings& settings) {
    FileOutcome outcome;
    auto file = open_regular_file(path);
    if (!file)
        return outcome;
    auto location = opened_file_location(*file, path);
    if (!location)
        return outcome;
    bool inside = false;
    for (const auto& root : roots)
        inside = inside || path_starts_with(*location, root);
    if (!inside) {
        outcome.kind = FileOutcome::Kind::Ask;
        outcome.location = std::move(*location);
        return outcome;
    }
    auto text = file->read_all();
    if (!text || !rudevezivi::util::is_valid_utf8(*text))
        return outcome;
    contribute(path.string(), *text, settings, outcome);
    return outcome;
}

struct WalkResult {
    std::vector<std::string> entries;
    std::optional<std::string> refusal;
};

// Walks the tree (links not followed, directory order as listed), filters names, and searches the
// files on several threads; results are merged in walk order and the walk stops at the entry cap.
WalkResult search_tree(const ToolContext& context, const fs::path& root, const SearchSettings& settings,
                       const std::vector<std::string_view>* extensions, const std::optional<std::string>& glob,
                       std::size_t cap) {
    WalkResult result;
    std::optional<std::u32string> glob_pattern;
    bool glob_valid = false;
    if (glob) {
        auto compiled = glob_tool::GlobPattern::compile(*glob);
        glob_valid = compiled.has_value() && glob->find('/') == std::string::npos;
        const bool has_dir = glob->find('/') != std::string::npos;
        if (compiled && !has_dir) {
            std::u32string chars;
            for (std::size_t i = 0; i < glob->size();) {
                const auto b = static_cast<unsigned char>((*glob)[i]);
                std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
                char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
                for (std::size_t k = 1; k < len && i + k < glob->size(); ++k)
                    c = (c << 6) | (static_cast<unsigned char>((*glob)[i + k]) & 0x3F);
                chars += c;
                i += len;
            }
            glob_pattern = std::move(chars);
        } else if (compiled && has_dir) {
            glob_pattern = U"\x01never";  // a directory part never matches a name
            glob_valid = true;
        }
    }
    (void)glob_valid;
    const auto name_matches_glob = [&](const std::string& name) {
        if (!glob_pattern)
            return true;
        std::u32string chars;
        if (rudevezivi::util::is_valid_utf8(name)) {
            for (std::size_t i = 0; i < name.size();) {
                const auto b = static_cast<unsigned char>(name[i]);
                std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
                char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
                for (std::size_t k = 1; k < len; ++k)
                    c = (c << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
                chars += c;
                i += len;
            }
        }
        return glob_tool::match_component(*glob_pattern, chars);
    };

    // The start itself: a skipped name means nothing is searched.
    if (skipped_name(root.filename().string()))
        return result;
    const std::vector<fs::path> roots = context.workspace_roots();

    std::vector<fs::path> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto& entry = *it;
        const std::string name = entry.path().filename().string();
        if (skipped_name(name)) {
            if (entry.is_directory(ec))
                it.disable_recursion_pending();
            ec.clear();
            continue;
        }
        std::error_code type_ec;
        if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec))
            continue;
        if (extensions) {
            std::string extension = entry.path().extension().string();
            if (!extension.empty())
                extension.erase(0, 1);
            if (!rudevezivi::util::is_valid_utf8(extension))
                extension.clear();
            if (std::find(extensions->begin(), extensions->end(), extension) == extensions->end())
                continue;
        }
        if (!name_matches_glob(name))
            continue;
        files.push_back(entry.path());
    }

    // Workers search ahead of the in-order merge, within a bounded window.
    const std::size_t total = files.size();
    std::vector<std::optional<FileOutcome>> outcomes(total);
    std::mutex mutex;
    std::condition_variable ready;
    std::size_t merged = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    constexpr std::size_t window = 4096;
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    auto work = [&] {
        for (;;) {
            const std::size_t index = next.fetch_add(1);
            if (index >= total || stop.load())
                return;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return index < merged + window || stop.load(); });
                if (stop.load())
                    return;
            }
            FileOutcome outcome = examine(files[index], roots, settings);
            std::lock_guard lock(mutex);
            outcomes[index] = std::move(outcome);
            ready.notify_all();
        }
    };
    std::vector<std::jthread> workers;
    if (total > 1) {
        for (std::size_t t = 0; t < std::min(threads, total); ++t)
            workers.emplace_back(work);
    }
    std::size_t count = 0;
    for (std::size_t index = 0; index < total; ++index) {
        FileOutcome outcome;
        if (workers.empty()) {
            outcome = examine(files[index], roots, settings);
        } else {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return outcomes[index].has_value(); });
            outcome = std::move(*outcomes[index]);
            outcomes[index].reset();
            merged = index + 1;
            ready.notify_all();
        }
        if (outcome.kind == FileOutcome::Kind::Ask) {
            // Outside the roots: asked in walk order, on this blocking-pool thread.
            auto walked = context.open_walked_file_blocking("Grep", "Grep result", files[index], roots);
            if (auto* refusal = std::get_if<std::string>(&walked)) {
                result.refusal = std::move(*refusal);
                break;
            }
            auto* file = std::get_if<FileHandle>(&walked);
            if (!file)
                continue;
            auto text = file->read_all();
            if (!text || !rudevezivi::util::is_valid_utf8(*text))
                continue;
            outcome = FileOutcome{};
            contribute(files[index].string(), *text, settings, outcome);
        }
        if (outcome.kind != FileOutcome::Kind::Entries)
            continue;
        for (auto& entry : outcome.entries)
            result.entries.push_back(std::move(entry));
        count += outcome.counted;
        if (count >= cap)
            break;
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
        ready.notify_all();
    }
    workers.clear();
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
