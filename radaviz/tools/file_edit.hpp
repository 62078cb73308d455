#pragma once

#include "radaviz/tools/tool.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace radaviz::tools {

struct ResolvedEdit {
    std::string new_content;
    std::size_t replacements = 0;
    std::string_view match_kind;  // "exact" or "trailing_whitespace_normalized"
};

namespace file_edit {
// What an edit request means for one file's text: exact (after CRLF folding and a leading byte
// order mark set aside), else a whole-line match ignoring trailing whitespace; unique unless
// `replace_all` for an exact match. The error text explains a miss with the closest region.
std::expected<ResolvedEdit, std::string> resolve_edit(std::string_view content, std::string_view old_string,
                                                      std::string_view new_string, bool replace_all);
// The hint after a failed search: "\n\n" + the most similar window of lines, or the no-region text.
std::string closest_region(std::string_view normalized_body, std::string_view normalized_old);
}  // namespace file_edit

class FileEditTool final : public Tool {
public:
    std::string_view name() const override { return "Edit"; }
    std::string_view description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::Write; }
    bool self_gates() const override { return true; }
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolResult> execute(nlohmann::json input, const ToolContext& context) const override;
};

}  // namespace radaviz::tools
