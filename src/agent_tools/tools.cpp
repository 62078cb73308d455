#include "agent_tools/tools.hpp"

namespace rudevezivi::agent_tools {

radaviz::tools::ToolList app_tools() {
    radaviz::tools::ToolList tools;
    tools.push_back(make_publish_to_platform_tool());
    tools.push_back(make_list_managed_accounts_tool());
    tools.push_back(make_fetch_content_stats_tool());
    tools.push_back(make_list_published_content_tool());
    tools.push_back(make_search_content_tool());
    tools.push_back(make_follow_user_tool());
    tools.push_back(make_unfollow_user_tool());
    tools.push_back(make_comment_on_post_tool());
    tools.push_back(make_write_csv_row_tool());
    tools.push_back(make_fetch_post_comments_tool());
    tools.push_back(make_write_csv_rows_tool());
    tools.push_back(make_create_task_tool());
    tools.push_back(make_set_session_title_tool());
    tools.push_back(make_resolve_instance_tool());
    return tools;
}

std::unique_ptr<radaviz::tools::Tool> app_tool(std::string_view name) {
    for (auto& tool : app_tools())
        if (tool->name() == name)
            return std::move(tool);
    return nullptr;
}

}  // namespace rudevezivi::agent_tools
