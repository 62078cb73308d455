#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace radaviz::tools {
class ToolContext;
}

// The user's formatter run on a file a tool has just written: best effort, at most 30 seconds.
namespace radaviz::tools::formatter {

inline constexpr std::chrono::seconds format_time_limit{30};

// The program and arguments for `file_path`, or none when no entry applies.
[[nodiscard]] std::optional<std::vector<std::string>> formatter_command(const ToolContext& context,
                                                                        std::string_view file_path);

// Runs the first applicable formatter and waits for it up to `limit`; a formatter still running
// then is killed with its process group. Never fails and reports nothing.
boost::asio::awaitable<void> try_format_file(std::string file_path, const ToolContext& context,
                                             std::chrono::milliseconds limit = format_time_limit);

}  // namespace radaviz::tools::formatter
