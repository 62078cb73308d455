// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete pair; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "radaviz/tools/file_write.hpp"

#include "radaviz/tools/atomic_write.hpp"
#include "radaviz/tools/context.hpp"
#include "radaviz/tools/formatter.hpp"
#include "radaviz/tools/input_records.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <filesystem>

namespace radaviz::tools {

namespace fs = std::filesystem;

std::string_view FileWriteTool::description() const {
    return "Writes a file to the local filesystem. This tool will overwrite the existing file if there is one. Prefer "
           "the Edit tool for modifying existing files. Only use this tool to create new files or for complete "
           "rewrites.";
}

nlohmann::json FileWriteTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", {"file_path", "content"}},
        {"properties",
         {{"file_path", {{"type", "string"}, {"description", "The absolute path to the file to write"}}},
          {"content", {{"type", "string"}, {"description", "The content to write to the file"}}}}},
    };
}

namespace {

std::size_t count_lines(std::string_view text) {
    const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return feeds + (!text.empty() && !text.ends_with('\n') ? 1 : 0);
}

}  // namespace

boost::asio::awaitable<ToolResult> FileWriteTool::execute(nlohmann::json input, const ToolContext& context) const {
    auto record = read_file_write_input(input);
    if (!record)
        co_return ToolResult::error("Invalid input: " + record.error());
    const fs::path path = context.resolve_path(record->file_path);
    const std::string shown = path.string();
    spdlog::debug("Writing file path={}", shown);
    auto request = context.build_permission_request("Write", "Write " + shown, shown, std::nullopt, false);
    auto grant = co_await context.request_permission_inner(std::move(request));
    if (!grant)
        co_return ToolResult::error(grant.error().to_string());

    std::error_code ec;
    if (path.has_parent_path() && !fs::exists(path.parent_path(), ec)) {
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            co_return ToolResult::error(
                fmt::format("Failed to create directory {}: {}", path.parent_path().string(), ec.message()));
    }
    std::vector<fs::path> lock_paths{path};
    auto locks = co_await lock_files(std::move(lock_paths));
    const bool existed = fs::exists(path, ec);
    std::string old_content;
    if (existed) {
        auto job = [path]() -> std::expected<std::string, std::string> {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return std::unexpected(std::system_category().message(errno));
            return FileHandle(fd).read_all();
        };
        auto read = co_await rudevezivi::runtime::spawn_blocking("read file", std::move(job));
        if (!read)
            co_return ToolResult::error(fmt::format("Failed to read existing file {}: {}", shown, read.error()));
        old_content = std::move(*read);
    }
    auto written = co_await write_atomic(path, record->content);
    if (!written)
        co_return ToolResult::error(fmt::format("Failed to write file {}: {}", shown, written.error().text));
    context.record_file_change(path, old_content, record->content, "Write");
    co_await formatter::try_format_file(shown, context);
    const std::size_t lines = count_lines(record->content);
    const std::size_t bytes = record->content.size();
    auto result = ToolResult::success(
        fmt::format("{} {} ({} lines, {} bytes)", existed ? "Wrote" : "Created", shown, lines, bytes));
    nlohmann::json metadata = {{"file_path", shown}, {"is_new", !existed}, {"lines", lines}, {"bytes", bytes}};
    co_return std::move(result).with_metadata(std::move(metadata));
}

}  // namespace radaviz::tools
