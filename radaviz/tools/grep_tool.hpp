#pragma once

#include "radaviz/tools/tool.hpp"

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace radaviz::tools {

namespace grep_tool {
std::string default_output_mode();
}

class GrepTool final : public Tool {
public:
    std::string_view name() const override { return "Grep"; }
    std::string_view description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::ReadOnly; }
    bool self_gates() const override { return true; }
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolResult> execute(nlohmann::json input, const ToolContext& context) const override;
    // The result of searching one file's text.
    static ToolResult search_file(std::string_view path, std::string_view text, const re2::RE2& regex,
                                  std::string_view output_mode, std::size_t context_lines, bool line_numbers);
};

}  // namespace radaviz::tools
