#pragma once

#include "radaviz/tools/tool.hpp"

namespace radaviz::tools {

// Fresh objects of the engine's built-in tools, in the registry's fixed order.
ToolList all_tools();

}  // namespace radaviz::tools
