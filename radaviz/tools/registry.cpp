#include "radaviz/tools/registry.hpp"

#include "radaviz/tools/ask_user.hpp"
#include "radaviz/tools/bash_tool.hpp"
#include "radaviz/tools/file_edit.hpp"
#include "radaviz/tools/file_read.hpp"
#include "radaviz/tools/file_write.hpp"
#include "radaviz/tools/glob_tool.hpp"
#include "radaviz/tools/grep_tool.hpp"

namespace radaviz::tools {

ToolList all_tools() {
    ToolList tools;
    tools.push_back(std::make_unique<PtyBashTool>());
    tools.push_back(std::make_unique<FileReadTool>());
    tools.push_back(std::make_unique<FileEditTool>());
    tools.push_back(std::make_unique<FileWriteTool>());
    tools.push_back(std::make_unique<GlobTool>());
    tools.push_back(std::make_unique<GrepTool>());
    tools.push_back(std::make_unique<AskUserQuestionTool>());
    return tools;
}

}  // namespace radaviz::tools
