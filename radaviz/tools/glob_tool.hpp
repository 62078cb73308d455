#pragma once

#include "radaviz/tools/tool.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace radaviz::tools {

namespace glob_tool {

// A compiled shell-style glob over "/"-separated components: `?`, `*`, `[a-z]`, `[!x]`, `**` as a
// whole component. Wildcards match a leading dot; matching is case-sensitive.
class GlobPattern {
public:
    // "Pattern syntax error near position <n>: <reason>" for an unclosed `[`, a `**` joined to other
    // characters, or three `*` in a row.
    static std::expected<GlobPattern, std::string> compile(std::string_view pattern);
    // The matching paths in walk order (depth first, names ascending), directories included;
    // links to directories are followed, a directory already on the current path is not re-entered.
    [[nodiscard]] std::vector<std::string> expand() const;

    struct Component {
        bool recursive = false;
        bool literal = false;
        std::u32string pattern;
        std::string text;
    };

private:
    bool absolute_ = false;
    std::vector<Component> components_;
};

// Whether one name matches one non-recursive component pattern.
[[nodiscard]] bool match_component(std::u32string_view pattern, std::u32string_view name);

}  // namespace glob_tool

class GlobTool final : public Tool {
public:
    std::string_view name() const override { return "Glob"; }
    std::string_view description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::ReadOnly; }
    bool self_gates() const override { return true; }
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolResult> execute(nlohmann::json input, const ToolContext& context) const override;
};

}  // namespace radaviz::tools
