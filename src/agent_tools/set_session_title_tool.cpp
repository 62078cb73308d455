#include "agent_tools/common.hpp"
#include "agent_tools/tools.hpp"

#include "services/session_constraints.hpp"
#include "task_database/ai_storage.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

namespace rudevezivi::agent_tools {

namespace {

using radaviz::tools::PermissionLevel;
using radaviz::tools::ToolContext;
using services::session_constraints::process_msg;

constexpr util::LogTarget module_log("rudevezivi::set_session_title_tool");

ToolResult set_title(const Json& input, const ToolContext& context) {
    InputReader reader(input, "struct SetSessionTitleInput", {"title"});
    auto title_in = reader.required_string("title");
    if (!reader.ok())
        return ToolResult::error(fmt::format("Invalid input: {}", reader.error()));
    const std::string title(trim(title_in));
    if (title.empty())
        return ToolResult::error(process_msg("会话标题不能为空", "Session title must not be empty"));
    module_log.info("[SetSessionTitle] called: session_id={}, title={}", context.session_id, title);
    auto storage = task_database::AiStorage::open(context.working_dir);
    if (!storage)
        return ToolResult::error(process_msg(fmt::format("打开 AI 会话存储失败：{}", storage.error()),
                                             fmt::format("Failed to open AI session storage: {}", storage.error())));
    if (auto updated = storage->update_session_title(context.session_id, title); !updated)
        return ToolResult::error(process_msg(fmt::format("更新会话标题失败：{}", updated.error()),
                                             fmt::format("Failed to update the session title: {}", updated.error())));
    return ToolResult::success(Json{{"success", true}, {"title", title}}.dump());
}

class SetSessionTitleTool final : public radaviz::tools::Tool {
public:
    std::string_view name() const override { return "SetSessionTitle"; }
    std::string_view description() const override {
        return "Set the display title of the current conversation. Call it in a data-block creation session once the "
               "user has confirmed the block name, passing the full title, e.g. "
               "\"\xE6\x95\xB0\xE6\x8D\xAE\xE7\xA7\xAF\xE6\x9C\xA8\xE5\xBC\x80\xE5\x8F\x91-\xE7\xB2\x89\xE4\xB8\x9D"
               "\xE5\xA2\x9E\xE9\x95\xBF\xE8\xB6\x8B\xE5\x8A\xBF\" (zh) or \"Data Block Development-Fans Growth\" (en).";
    }
    PermissionLevel permission_level() const override { return PermissionLevel::Write; }
    bool self_gates() const override { return false; }
    Json input_schema() const override {
        return Json{{"type", "object"},
                    {"properties", {{"title", {{"type", "string"}, {"description", "The new full session title."}}}}},
                    {"required", Json::array({"title"})},
                    {"additionalProperties", false}};
    }
    boost::asio::awaitable<ToolResult> execute(Json input, const ToolContext& context) const override {
        co_return set_title(input, context);
    }
};

}  // namespace

std::unique_ptr<radaviz::tools::Tool> make_set_session_title_tool() { return std::make_unique<SetSessionTitleTool>(); }

}  // namespace rudevezivi::agent_tools
