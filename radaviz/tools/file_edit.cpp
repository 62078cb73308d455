#include "radaviz/tools/file_edit.hpp"

#include "radaviz/tools/atomic_write.hpp"
#include "radaviz/tools/context.hpp"
#include "radaviz/tools/file_read.hpp"
#include "radaviz/tools/formatter.hpp"
#include "radaviz/tools/input_records.hpp"
#include "radaviz/tools/line_endings.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace radaviz::tools {

namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";

std::string_view strip_bom(std::string_view text) { return text.starts_with(bom) ? text.substr(bom.size()) : text; }

std::string fold_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

// UTF-8 decoding into code points (input is valid text).
std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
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

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::u32string trim(std::u32string_view text, bool front) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (end > begin && is_space(text[end - 1]))
        --end;
    while (front && begin < end && is_space(text[begin]))
        ++begin;
    return std::u32string(text.substr(begin, end - begin));
}

// Trailing Unicode whitespace removed (UTF-8 in, UTF-8 out).
std::string trim_end(std::string_view text) {
    std::size_t end = text.size();
    for (;;) {
        if (end == 0)
            break;
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const std::u32string c = decode(text.substr(start, end - start));
        if (c.size() != 1 || !is_space(c[0]))
            break;
        end = start;
    }
    return std::string(text.substr(0, end));
}

using Clock = std::chrono::steady_clock;

// Myers' O(ND) difference: the number of characters in unchanged runs, or none past the deadline.
std::optional<std::size_t> common_chars(const std::u32string& a, const std::u32string& b, Clock::time_point deadline) {
    const long n = static_cast<long>(a.size());
    const long m = static_cast<long>(b.size());
    const long max = n + m;
    std::vector<long> v(static_cast<std::size_t>(2 * max + 2), 0);
    const long offset = max + 1;
    for (long d = 0; d <= max; ++d) {
        if ((d & 63) == 0 && Clock::now() > deadline)
            return std::nullopt;
        for (long k = -d; k <= d; k += 2) {
            long x = (k == -d || (k != d && v[static_cast<std::size_t>(offset + k - 1)] <
                                                v[static_cast<std::size_t>(offset + k + 1)]))
                         ? v[static_cast<std::size_t>(offset + k + 1)]
                         : v[static_cast<std::size_t>(offset + k - 1)] + 1;
            long y = x - k;
            while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) {
                ++x;
                ++y;
            }
            v[static_cast<std::size_t>(offset + k)] = x;
            if (x >= n && y >= m)
                return static_cast<std::size_t>((n + m - d) / 2);
        }
    }
    return 0;
}

float line_similarity(const std::u32string& a, const std::u32string& b, Clock::time_point deadline) {
    if (a == b)
        return 1.0F;
    const std::size_t shorter = std::min(a.size(), b.size());
    const std::size_t longer = std::max(a.size(), b.size());
    const auto total = static_cast<float>(a.size() + b.size());
    if (longer > 3 * shorter)
        return 2.0F * static_cast<float>(shorter) / total;
    const auto common = common_chars(a, b, deadline);
    return 2.0F * static_cast<float>(common.value_or(0)) / total;
}

std::size_t digits(std::size_t n) {
    std::size_t count = 1;
    while (n >= 10) {
        n /= 10;
        ++count;
    }
    return count;
}

}  // namespace

namespace file_edit {

std::string closest_region(std::string_view normalized_body, std::string_view normalized_old) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(250);
    const std::string none = "\n\nNo similar region was found; re-read the file.";
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < normalized_body.size();) {
        std::size_t end = normalized_body.find('\n', start);
        if (end == std::string_view::npos)
            end = normalized_body.size();
        std::string_view line = normalized_body.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    const std::size_t n = lines.size();
    if (n == 0 || n > 100000)
        return none;
    std::string_view old = normalized_old;
    while (old.ends_with('\n'))
        old.remove_suffix(1);
    std::vector<std::u32string> old_lines;
    for (std::size_t start = 0;;) {
        const std::size_t end = old.find('\n', start);
        old_lines.push_back(trim(decode(old.substr(start, end == std::string_view::npos ? old.size() - start : end - start)), true));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    const std::size_t m = std::min(old_lines.size(), n);
    std::vector<std::u32string> file_lines(n);
    for (std::size_t i = 0; i < n; ++i)
        file_lines[i] = trim(decode(lines[i]), true);
    float best = 0.0F;
    std::size_t best_start = 0;
    for (std::size_t s = 0; s + m <= n; ++s) {
        if (Clock::now() > deadline)
            break;
        float sum = 0.0F;
        for (std::size_t k = 0; k < m; ++k)
            sum += line_similarity(old_lines[k], file_lines[s + k], deadline);
        const float score = sum / static_cast<float>(m);
        if (score > best) {
            best = score;
            best_start = s;
        }
    }
    if (best < 0.5F)
        return none;
    const std::size_t first = best_start >= 2 ? best_start - 2 : 0;
    const std::size_t last = std::min({n, best_start + m + 2, first + 30});
    const std::size_t width = digits(last);
    std::string region = fmt::format("Closest match is lines {}-{} ({}% similar):\n", best_start + 1, best_start + m,
                                     static_cast<long>(std::nearbyint(best * 100.0F)));
    for (std::size_t i = first; i < last; ++i)
        region += fmt::format("{:>{}}\t{}\n", i + 1, width, file_read::cut_line(lines[i]));
    region += "Copy old_string from the file exactly and retry.";
    return "\n\n" + region;
}

std::expected<ResolvedEdit, std::string> resolve_edit(std::string_view content, std::string_view old_string,
                                                      std::string_view new_string, bool replace_all) {
    old_string = strip_bom(old_string);
    new_string = strip_bom(new_string);
    if (old_string.empty())
        return std::unexpected("old_string must not be empty");
    if (old_string == new_string)
        return std::unexpected("old_string and new_string must be different");
    const std::string_view mark = content.starts_with(bom) ? bom : std::string_view();
    const std::string_view body = content.substr(mark.size());
    const LineEnding style = line_endings::detect(body);
    const std::string norm_body = fold_crlf(body);
    const std::string norm_old = fold_crlf(old_string);
    const std::string norm_new = fold_crlf(new_string);

    std::size_t count = 0;
    for (std::size_t at = norm_body.find(norm_old); at != std::string::npos;
         at = norm_body.find(norm_old, at + norm_old.size()))
        ++count;
    if (count >= 2 && !replace_all)
        return std::unexpected(fmt::format(
            "old_string appears {} times. Either provide a larger string with more surrounding context to make it "
            "unique, or set replace_all to true to replace every occurrence.",
            count));
    if (count >= 1) {
        auto [replaced, made] = line_endings::replace_preserving_eol(body, norm_old, norm_new, style, replace_all);
        (void)made;
        return ResolvedEdit{std::string(mark) + replaced, replace_all ? count : 1, "exact"};
    }

    // Whole lines, ignoring trailing whitespace.
    std::string_view old_view = norm_old;
    const bool ends_with_lf = old_view.ends_with('\n');
    if (ends_with_lf)
        old_view.remove_suffix(1);
    bool blank = true;
    for (char32_t c : decode(old_view))
        blank = blank && is_space(c);
    if (!blank) {
        std::vector<std::string> old_lines;
        for (std::size_t start = 0;;) {
            const std::size_t end = old_view.find('\n', start);
            old_lines.push_back(trim_end(old_view.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
            if (end == std::string_view::npos)
                break;
            start = end + 1;
        }
        struct Line {
            std::size_t offset;
            std::string_view text;  // with its line feed
        };
        std::vector<Line> file_lines;
        for (std::size_t start = 0; start < body.size();) {
            std::size_t end = body.find('\n', start);
            end = end == std::string_view::npos ? body.size() : end + 1;
            file_lines.push_back({start, body.substr(start, end - start)});
            start = end;
        }
        std::vector<std::size_t> windows;
        if (file_lines.size() >= old_lines.size()) {
            for (std::size_t i = 0; i + old_lines.size() <= file_lines.size(); ++i) {
                bool match = true;
                for (std::size_t k = 0; k < old_lines.size() && match; ++k)
                    match = trim_end(file_lines[i + k].text) == old_lines[k];
                if (match)
                    windows.push_back(i);
            }
        }
        if (windows.size() >= 2)
            return std::unexpected(fmt::format(
                "old_string has no exact match, and ignoring trailing whitespace it matches {} places. Copy "
                "old_string exactly from the file, with enough surrounding lines to make it unique.",
                windows.size()));
        if (windows.size() == 1) {
            const std::size_t i = windows.front();
            const Line& last = file_lines[i + old_lines.size() - 1];
            const std::size_t span_start = file_lines[i].offset;
            std::size_t span_end = last.offset + last.text.size();
            if (!ends_with_lf) {
                while (span_end > last.offset && (body[span_end - 1] == '\n' || body[span_end - 1] == '\r'))
                    --span_end;
            }
            std::string out(mark);
            out.append(body.substr(0, span_start));
            out += line_endings::apply(style, norm_new);
            out.append(body.substr(span_end));
            return ResolvedEdit{std::move(out), 1, "trailing_whitespace_normalized"};
        }
    }
    return std::unexpected(
        "old_string not found, even ignoring line endings and trailing whitespace. Make sure the string matches "
        "exactly, including indentation." +
        closest_region(norm_body, norm_old));
}

}  // namespace file_edit

std::string_view FileEditTool::description() const {
    return "Performs exact string replacements in files. You MUST Read the file first. When copying text from Read "
           "output, keep the exact indentation and omit the line-number prefix (the \"12<TAB>\" before each line); "
           "never include it in old_string or new_string. Write line breaks as \\n; the file's existing CRLF or LF "
           "endings are preserved. If there is no exact match, whole lines are matched ignoring line endings and "
           "trailing whitespace, and the result says so. Either way the match must be unique (unless "
           "replace_all=true for an exact match); if old_string is not found, the error shows the closest region of "
           "the file with line numbers. Add surrounding context to disambiguate, or set replace_all=true to change "
           "every occurrence (e.g. renaming a symbol).";
}

nlohmann::json FileEditTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", {"file_path", "old_string", "new_string"}},
        {"properties",
         {{"file_path", {{"type", "string"}, {"description", "The absolute path to the file to modify"}}},
          {"old_string",
           {{"type", "string"},
            {"description", "The text to replace (must be unique in the file unless replace_all is true)"}}},
          {"new_string",
           {{"type", "string"}, {"description", "The text to replace it with (must be different from old_string)"}}},
          {"replace_all",
           {{"type", "boolean"}, {"description", "Replace all occurrences of old_string (default false)"}}}}},
    };
}

boost::asio::awaitable<ToolResult> FileEditTool::execute(nlohmann::json input, const ToolContext& context) const {
    auto record = read_file_edit_input(input);
    if (!record)
        co_return ToolResult::error("Invalid input: " + record.error());
    const std::string_view old_string = strip_bom(record->old_string);
    const std::string_view new_string = strip_bom(record->new_string);
    if (old_string == new_string)
        co_return ToolResult::error("old_string and new_string must be different");
    if (old_string.empty())
        co_return ToolResult::error("old_string must not be empty");
    const auto path = context.resolve_path(record->file_path);
    const std::string shown = path.string();
    spdlog::debug("Editing file path={}", shown);

    auto request = context.build_permission_request("Edit", "Edit " + shown, shown, std::nullopt, false);
    auto grant = co_await context.request_permission_inner(std::move(request));
    if (!grant)
        co_return ToolResult::error(grant.error().to_string());

    std::vector<std::filesystem::path> lock_paths{path};
    auto locks = co_await lock_files(std::move(lock_paths));
    auto file = open_regular_file(path);
    if (!file)
        co_return ToolResult::error(fmt::format("Failed to read file {}: {}", shown, file.error().text));
    auto location = co_await context.confirm_opened_path("Edit", "Edit", path, *file, *grant, false);
    if (!location)
        co_return ToolResult::error(location.error());
    auto content = file->read_all();
    if (content && !rudevezivi::util::is_valid_utf8(*content))
        content = std::unexpected(std::string("stream did not contain valid UTF-8"));
    if (!content)
        co_return ToolResult::error(fmt::format("Failed to read file {}: {}", shown, content.error()));
    auto edit = file_edit::resolve_edit(*content, old_string, new_string, record->replace_all);
    if (!edit)
        co_return ToolResult::error(fmt::format("Cannot edit {}: {}", shown, edit.error()));
    auto written = write_atomic_bound(*file, *location, edit->new_content);
    if (!written)
        co_return ToolResult::error(fmt::format("Failed to write file {}: {}", shown, written.error().text));
    context.record_file_change(path, *content, edit->new_content, "Edit");
    co_await formatter::try_format_file(location->string(), context);
    const std::string note = edit->match_kind == "exact" ? "" : "; matched after ignoring trailing whitespace";
    auto result = ToolResult::success(fmt::format("Successfully edited {} ({} replacement{}{}).", shown,
                                                  edit->replacements, edit->replacements == 1 ? "" : "s", note));
    nlohmann::json metadata = {{"file_path", shown},
                               {"replacements", edit->replacements},
                               {"match", std::string(edit->match_kind)}};
    co_return std::move(result).with_metadata(std::move(metadata));
}

}  // namespace radaviz::tools
