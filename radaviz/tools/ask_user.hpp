#pragma once

#include "radaviz/tools/tool.hpp"

namespace radaviz::tools {

// Asks the user one question through the session's question channel and waits for the answer.
class AskUserQuestionTool final : public Tool {
public:
    std::string_view name() const override { return "AskUserQuestion"; }
    std::string_view description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::None; }
    bool self_gates() const override { return false; }
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolResult> execute(nlohmann::json input, const ToolContext& context) const override;
};

}  // namespace radaviz::tools
