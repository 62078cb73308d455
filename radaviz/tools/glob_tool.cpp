// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete pair; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "radaviz/tools/glob_tool.hpp"

#include "radaviz/tools/context.hpp"
#include "radaviz/tools/input_records.hpp"
#include "runtime/runtime.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_set>

namespace radaviz::tools {

namespace fs = std::filesystem;

namespace glob_tool {

namespace {

std::u32string decode(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (i + len > text.size())
            len = 1;
        char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out += c;
        i += len;
    }
    return out;
}

// The end of a `[...]` set starting at `open`, or npos when it is not closed.
std::size_t set_end(std::u32string_view pattern, std::size_t open) {
    std::size_t i = open + 1;
    if (i < pattern.size() && pattern[i] == U'!')
        ++i;
    if (i < pattern.size() && pattern[i] == U']')
        ++i;  // a leading `]` is a member
    for (; i < pattern.size(); ++i) {
        if (pattern[i] == U']')
            return i;
    }
    return std::u32string_view::npos;
}

bool set_matches(std::u32string_view set, char32_t c) {
    // `set` is the text between `[` and `]`.
    bool negate = false;
    std::size_t i = 0;
    if (!set.empty() && set[0] == U'!') {
        negate = true;
        i = 1;
    }
    bool found = false;
    while (i < set.size()) {
        if (i + 2 < set.size() && set[i + 1] == U'-') {
            if (set[i] <= c && c <= set[i + 2])
                found = true;
            i += 3;
        } else {
            if (set[i] == c)
                found = true;
            ++i;
        }
    }
    return found != negate;
}

bool has_wildcard(std::u32string_view pattern) {
    return pattern.find_first_of(U"*?[") != std::u32string_view::npos;
}

bool is_dir_following(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> sorted_names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* handle = ::opendir(dir.empty() ? "/" : dir.c_str());
    if (!handle)
        return names;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(handle);
    std::sort(names.begin(), names.end());
    return names;
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

struct Walker {
    const std::vector<GlobPattern::Component>& components;
    std::vector<std::string>& out;
    std::unordered_set<std::string> seen;
    std::set<std::pair<dev_t, ino_t>> on_path;

    void yield(const std::string& path) {
        if (seen.insert(path).second)
            out.push_back(path);
    }

    // Enters `dir` unless it is already on the current path (a link cycle).
    template <class F>
    void enter(const std::string& dir, F body) {
        struct stat info {};
        if (::stat(dir.empty() ? "/" : dir.c_str(), &info) != 0)
            return;
        const auto id = std::make_pair(info.st_dev, info.st_ino);
        if (!on_path.insert(id).second)
            return;
        body();
        on_path.erase(id);
    }

    void all_below(const std::string& dir) {
        enter(dir, [&] {
            for (const auto& name : sorted_names(dir)) {
                const std::string child = join(dir, name);
                yield(child);
                if (is_dir_following(child))
                    all_below(child);
            }
        });
    }

    void expand(const std::string& dir, std::size_t index) {
        const auto& component = components[index];
        const bool last = index + 1 == components.size();
        if (component.recursive) {
            if (last) {
                all_below(dir);
                return;
            }
            expand(dir, index + 1);
            enter(dir, [&] {
                for (const auto& name : sorted_names(dir)) {
                    const std::string child = join(dir, name);
                    if (is_dir_following(child))
                        expand_recursive_below(child, index);
                }
            });
            return;
        }
        if (component.literal) {
            const std::string child = join(dir, component.text);
            struct stat info {};
            if (::lstat(child.c_str(), &info) != 0)
                return;
            if (last)
                yield(child);
            else if (is_dir_following(child))
                expand(child, index + 1);
            return;
        }
        for (const auto& name : sorted_names(dir)) {
            if (!match_component(component.pattern, decode(name)))
                continue;
            const std::string child = join(dir, name);
            if (last)
                yield(child);
            else if (is_dir_following(child))
                expand(child, index + 1);
        }
    }

    void expand_recursive_below(const std::string& dir, std::size_t index) {
        // `dir` is one more level under a `**`: match the rest here, then go deeper.
        expand(dir, index + 1);
        enter(dir, [&] {
            for (const auto& name : sorted_names(dir)) {
                const std::string child = join(dir, name);
                if (is_dir_following(child))
                    expand_recursive_below(child, index);
            }
        });
    }
};

}  // namespace

bool match_component(std::u32string_view pattern, std::u32string_view name) {
    // Iterative wildcard matching with one backtrack point for the last `*`.
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::u32string_view::npos;
    std::size_t star_n = 0;
    while (n < name.size()) {
        if (p < pattern.size()) {
            const char32_t c = pattern[p];
            if (c == U'*') {
                star = p++;
                star_n = n;
                continue;
            }
            if (c == U'?') {
                ++p;
                ++n;
                continue;
            }
            if (c == U'[') {
                const std::size_t end = set_end(pattern, p);
                if (end != std::u32string_view::npos && set_matches(pattern.substr(p + 1, end - p - 1), name[n])) {
                    p = end + 1;
                    ++n;
                    continue;
                }
            } else if (c == name[n]) {
                ++p;
                ++n;
                continue;
            }
        }
        if (star == std::u32string_view::npos)
            return false;
        p = star + 1;
        n = ++star_n;
    }
    while (p < pattern.size() && pattern[p] == U'*')
        ++p;
    return p == pattern.size();
}

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view text) {
    const std::u32string chars = decode(text);
    auto error = [](std::size_t position, std::string_view reason) {
        return std::unexpected(fmt::format("Pattern syntax error near position {}: {}", position, reason));
    };
    for (std::size_t i = 0; i < chars.size();) {
        if (chars[i] == U'*') {
            std::size_t run = i;
            while (run < chars.size() && chars[run] == U'*')
                ++run;
            const std::size_t count = run - i;
            if (count > 2)
                return error(i + 2, "wildcards are either regular `*` or recursive `**`");
            if (count == 2) {
                const bool starts = i == 0 || chars[i - 1] == U'/';
                const bool ends = run == chars.size() || chars[run] == U'/';
                if (!starts || !ends)
                    return error(i, "recursive wildcards must form a single path component");
            }
            i = run;
            continue;
        }
        if (chars[i] == U'[') {
            const std::size_t end = set_end(chars, i);
            if (end == std::u32string::npos)
                return error(i, "invalid range pattern");
            i = end + 1;
            continue;
        }
        ++i;
    }
    GlobPattern pattern;
    pattern.absolute_ = text.starts_with('/');
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos)
            slash = text.size();
        const std::string_view part = text.substr(start, slash - start);
        if (!part.empty()) {
            Component component;
            component.text = std::string(part);
            component.pattern = decode(part);
            component.recursive = part == "**";
            component.literal = !component.recursive && !has_wildcard(component.pattern);
            pattern.components_.push_back(std::move(component));
        }
        start = slash + 1;
    }
    return pattern;
}

std::vector<std::string> GlobPattern::expand() const {
    std::vector<std::string> out;
    if (components_.empty())
        return out;
    Walker walker{components_, out, {}, {}};
    walker.expand(absolute_ ? "/" : "", 0);
    return out;
}

}  // namespace glob_tool

std::string_view GlobTool::description() const {
    return "Fast file pattern matching tool that works with any codebase size. Supports glob patterns like "
           "\"**/*.rs\" or \"src/**/*.ts\". Returns matching file paths sorted by modification time. Use this tool "
           "when you need to find files by name patterns.";
}

nlohmann::json GlobTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", {"pattern"}},
        {"properties",
         {{"pattern", {{"type", "string"}, {"description", "The glob pattern to match files against"}}},
          {"path",
           {{"type", "string"}, {"description", "The directory to search in. Defaults to working directory."}}}}},
    };
}

boost::asio::awaitable<ToolResult> GlobTool::execute(nlohmann::json input, const ToolContext& context) const {
    auto record = read_glob_input(input);
    if (!record)
        co_return ToolResult::error("Invalid input: " + record.error());
    const fs::path base = record->path ? context.resolve_path(*record->path) : context.working_dir;
    const std::string shown = base.string();
    auto request = context.build_permission_request(
        "Glob", fmt::format("Glob {} in {}", record->pattern, shown), shown, std::nullopt, true);
    auto grant = co_await context.request_permission_inner(std::move(request));
    if (!grant)
        co_return ToolResult::error(grant.error().to_string());
    spdlog::debug("Running glob pattern={} dir={}", record->pattern, shown);
    std::error_code ec;
    if (!fs::is_directory(base, ec))
        co_return ToolResult::error("Directory not found: " + shown);
    std::string full = (base / fs::path(record->pattern)).string();
    std::replace(full.begin(), full.end(), '\\', '/');
    auto pattern = glob_tool::GlobPattern::compile(full);
    if (!pattern)
        co_return ToolResult::error("Invalid glob pattern: " + pattern.error());

    struct Match {
        std::string path;
        fs::file_time_type modified;
    };
    auto walk = [&pattern] {
        std::vector<std::string> found = pattern->expand();
        return found;
    };
    auto walked = co_await rudevezivi::runtime::spawn_blocking("glob", std::move(walk));
    if (!walked)
        co_return ToolResult::error("Invalid glob pattern: " + walked.error());
    std::vector<std::string> kept;
    for (auto& match : *walked) {
        if (!context.path_is_within_workspace(match)) {
            auto allowed = co_await context.check_permission_for_path("Glob", "Glob result " + match, match, true);
            if (!allowed)
                co_return ToolResult::error(allowed.error().to_string());
        }
        kept.push_back(std::move(match));
    }
    if (kept.empty())
        co_return ToolResult::success(fmt::format("No files matched pattern \"{}\" in {}", record->pattern, shown));
    std::vector<Match> matches;
    for (auto& path : kept) {
        auto modified = fs::last_write_time(path, ec);
        if (!ec)
            matches.push_back({std::move(path), modified});
    }
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.modified > b.modified; });
    constexpr std::size_t cap = 250;
    std::string text;
    for (std::size_t i = 0; i < matches.size() && i < cap; ++i) {
        text += matches[i].path;
        text += '\n';
    }
    if (matches.size() > cap)
        text += fmt::format("\n... and {} more files (showing first {})\n", matches.size() - cap, cap);
    co_return ToolResult::success(std::move(text));
}

}  // namespace radaviz::tools
