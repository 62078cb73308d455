#pragma once

#include "radaviz/tools/tool.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace radaviz::tools {

class FileHandle;

namespace file_read {

inline constexpr std::size_t default_limit = 2000;
inline constexpr std::size_t max_line_bytes = 2000;
inline constexpr std::size_t page_byte_budget = 51200;

// The line unchanged up to 2000 bytes; else its head on a character boundary and
// "... [line truncated: <length> bytes]".
std::string cut_line(std::string_view line);

struct Page {
    std::vector<std::string> lines;
    std::size_t kept_bytes = 0;
    std::size_t total_lines = 0;
};
struct BinaryContent {};
// One window of lines from `first` (0-based), at most `limit` lines and about 50 KB, counting every
// line of the file. Blocking.
std::variant<Page, BinaryContent, std::string> read_page(const FileHandle& file, std::size_t first, std::size_t limit);

// The numbered listing of a page with its continuation trailer.
std::string render_page(const Page& page, std::size_t first);

}  // namespace file_read

class FileReadTool final : public Tool {
public:
    std::string_view name() const override { return "Read"; }
    std::string_view description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::ReadOnly; }
    bool self_gates() const override { return true; }
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolResult> execute(nlohmann::json input, const ToolContext& context) const override;
};

}  // namespace radaviz::tools
