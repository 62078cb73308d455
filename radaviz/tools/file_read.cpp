// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete pair; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "radaviz/tools/file_read.hpp"

#include "radaviz/tools/context.hpp"
#include "radaviz/tools/input_records.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace radaviz::tools {

namespace fs = std::filesystem;

namespace file_read {

std::string cut_line(std::string_view line) {
    if (line.size() <= max_line_bytes)
        return std::string(line);
    std::size_t cut = max_line_bytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
        --cut;
    return fmt::format("{}... [line truncated: {} bytes]", line.substr(0, cut), line.size());
}

std::variant<Page, BinaryContent, std::string> read_page(const FileHandle& file, std::size_t first, std::size_t limit) {
    Page page;
    bool keeping = true;
    bool pending = false;  // bytes of the current line have been seen
    std::string line;      // the current line, gathered only when it is to be kept
    std::array<char, 65536> buffer{};
    // Examines one whole line that lies in the window; false for binary content.
    auto take_line = [&](std::string_view raw) -> bool {
        const std::size_t index = page.total_lines++;
        std::string_view text = raw;
        if (index == 0 && text.size() >= 3 && text.starts_with("\xEF\xBB\xBF"))
            text.remove_prefix(3);
        if (text.ends_with('\n'))
            text.remove_suffix(1);
        if (text.ends_with('\r'))
            text.remove_suffix(1);
        if (text.find('\0') != std::string_view::npos || !rudevezivi::util::is_valid_utf8(text))
            return false;
        std::string cut = cut_line(text);
        if (!page.lines.empty() && page.kept_bytes + cut.size() > page_byte_budget) {
            keeping = false;
            return true;
        }
        page.kept_bytes += cut.size();
        page.lines.push_back(std::move(cut));
        if (page.lines.size() >= limit)
            keeping = false;
        return true;
    };
    for (;;) {
        const ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::system_category().message(errno);
        }
        if (n == 0)
            break;
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const bool wanted = keeping && page.total_lines >= first;
            const std::size_t feed = chunk.find('\n');
            if (feed == std::string_view::npos) {
                if (wanted)
                    line.append(chunk);
                pending = true;
                break;
            }
            if (wanted) {
                line.append(chunk.substr(0, feed + 1));
                if (!take_line(line))
                    return BinaryContent{};
                line.clear();
            } else {
                ++page.total_lines;
            }
            pending = false;
            chunk.remove_prefix(feed + 1);
        }
    }
    if (pending) {
        if (keeping && page.total_lines >= first) {
            if (!take_line(line))
                return BinaryContent{};
        } else {
            ++page.total_lines;
        }
    }
    return page;
}

std::string render_page(const Page& page, std::size_t first) {
    const std::size_t shown = page.lines.size();
    const std::size_t width = std::to_string(first + shown).size();
    std::string out;
    out.reserve(page.kept_bytes + 8 * shown + 96);
    for (std::size_t i = 0; i < shown; ++i) {
        fmt::format_to(std::back_inserter(out), "{:>{}}\t", first + 1 + i, width);
        out += page.lines[i];
        out += '\n';
    }
    if (first + shown < page.total_lines)
        fmt::format_to(std::back_inserter(out), "\n[truncated: {} more lines; call Read with offset={} to continue]\n",
                       page.total_lines - first - shown, first + shown + 1);
    return out;
}

}  // namespace file_read

std::string_view FileReadTool::description() const {
    return "Reads a text file from the local filesystem. Each line is prefixed with its number and a tab "
           "(\"12<TAB>\"), starting at 1. Returns at most 2000 lines and about 50 KB per call; lines longer than "
           "2000 bytes are cut. When more remains, a trailer gives the offset to continue from: keep calling Read "
           "with that offset until the file is fully read, rather than using cat or sed. Images and PDFs are not "
           "decoded: the tool only confirms the file exists and you do not see its content. Binary files are "
           "rejected.";
}

nlohmann::json FileReadTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", {"file_path"}},
        {"properties",
         {{"file_path", {{"type", "string"}, {"description", "The absolute path to the file to read"}}},
          {"offset",
           {{"type", "number"},
            {"description",
             "The line number to start reading from (1-based). Use the offset from a truncation trailer to continue "
             "a large file."}}},
          {"limit",
           {{"type", "number"},
            {"description",
             "The maximum number of lines to read (default 2000, at least 1). Output is also capped at about 50 "
             "KB."}}}}},
    };
}

boost::asio::awaitable<ToolResult> FileReadTool::execute(nlohmann::json input, const ToolContext& context) const {
    auto record = read_file_read_input(input);
    if (!record)
        co_return ToolResult::error("Invalid input: " + record.error());
    const fs::path path = context.resolve_path(record->file_path);
    const std::string shown = path.string();
    spdlog::debug("Reading file path={}", shown);
    auto request = context.build_permission_request("Read", "Read " + shown, shown, std::nullopt, true);
    auto grant = co_await context.request_permission_inner(std::move(request));
    if (!grant)
        co_return ToolResult::error(grant.error().to_string());
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status))
        co_return ToolResult::error("File not found: " + shown);
    if (fs::is_directory(status))
        co_return ToolResult::error(shown +
                                    " is a directory, not a file. Use Bash with `ls` to list directory contents.");
    std::string extension = path.extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::array<std::string_view, 7> images = {"png", "jpg", "jpeg", "gif", "bmp", "webp", "ico"};
    if (std::find(images.begin(), images.end(), extension) != images.end())
        co_return ToolResult::success(fmt::format(
            "[Image file: {}. Read returns text only, so the image content was not loaded and you have not seen it. "
            "Do not describe it; ask the user to attach the image to the conversation if you need to see it.]",
            shown));
    if (extension == "pdf")
        co_return ToolResult::success(fmt::format(
            "[PDF file: {}. Read does not extract PDF content, so you have not seen it. If a PDF-to-text tool such "
            "as `pdftotext` is installed, run it with Bash; otherwise ask the user for the text.]",
            shown));
    auto file = open_regular_file(path);
    if (!file)
        co_return ToolResult::error("Failed to read file: " + file.error().text);
    auto location = co_await context.confirm_opened_path("Read", "Read", path, *file, *grant, true);
    if (!location)
        co_return ToolResult::error(location.error());
    const std::size_t first = record->offset && *record->offset >= 1 ? *record->offset - 1 : 0;
    const std::size_t limit = record->limit.value_or(file_read::default_limit);
    if (limit == 0)
        co_return ToolResult::error("limit must be at least 1");
    auto job = [&file, first, limit] { return file_read::read_page(*file, first, limit); };
    auto read = co_await rudevezivi::runtime::spawn_blocking("read file", std::move(job));
    if (!read)
        co_return ToolResult::error("Failed to read file: " + read.error());
    if (auto* failure = std::get_if<std::string>(&*read))
        co_return ToolResult::error("Failed to read file: " + *failure);
    if (std::holds_alternative<file_read::BinaryContent>(*read))
        co_return ToolResult::error("File appears to be binary and cannot be displayed as text: " + shown);
    const auto& page = std::get<file_read::Page>(*read);
    if (page.total_lines == 0)
        co_return ToolResult::success(fmt::format("[File {} exists but is empty]", shown));
    if (first >= page.total_lines)
        co_return ToolResult::error(
            fmt::format("Offset {} exceeds total line count {} in {}", first + 1, page.total_lines, shown));
    co_return ToolResult::success(file_read::render_page(page, first));
}

}  // namespace radaviz::tools
