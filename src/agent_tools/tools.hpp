#pragma once

#include "radaviz/tools/tool.hpp"

#include <memory>
#include <string_view>

// The application's agent tools, offered to chat sessions beside the engine's own.
namespace rudevezivi::agent_tools {

std::unique_ptr<radaviz::tools::Tool> make_list_managed_accounts_tool();
std::unique_ptr<radaviz::tools::Tool> make_resolve_instance_tool();
std::unique_ptr<radaviz::tools::Tool> make_list_published_content_tool();
std::unique_ptr<radaviz::tools::Tool> make_fetch_post_comments_tool();
std::unique_ptr<radaviz::tools::Tool> make_search_content_tool();
std::unique_ptr<radaviz::tools::Tool> make_fetch_content_stats_tool();
std::unique_ptr<radaviz::tools::Tool> make_publish_to_platform_tool();
std::unique_ptr<radaviz::tools::Tool> make_comment_on_post_tool();
std::unique_ptr<radaviz::tools::Tool> make_follow_user_tool();
std::unique_ptr<radaviz::tools::Tool> make_unfollow_user_tool();
std::unique_ptr<radaviz::tools::Tool> make_write_csv_row_tool();
std::unique_ptr<radaviz::tools::Tool> make_write_csv_rows_tool();
std::unique_ptr<radaviz::tools::Tool> make_set_session_title_tool();
std::unique_ptr<radaviz::tools::Tool> make_create_task_tool();

// A fresh object of every tool above.
radaviz::tools::ToolList app_tools();
// One fresh tool by name (null when unknown).
std::unique_ptr<radaviz::tools::Tool> app_tool(std::string_view name);

}  // namespace rudevezivi::agent_tools
