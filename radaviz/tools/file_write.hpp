#pragma once

#include "radaviz/tools/tool.hpp"

namespace radaviz::tools {

class FileWriteTool final : public Tool {
public:
    std::string_view name() const override { return "Write"; }
    std::string_view description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::Write; }
    bool self_gates() const override { return true; }
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolResult> execute(nlohmann::json input, const ToolContext& context) const override;
};

}  // namespace radaviz::tools
