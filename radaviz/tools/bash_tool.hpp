#pragma once

#include "radaviz/tools/tool.hpp"
#include "runtime/cancellation.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace radaviz::tools {

namespace bash_tool {

inline constexpr std::uint64_t default_timeout_ms = 120000;
inline constexpr std::uint64_t max_timeout_ms = 600000;
// Output longer than this is cut in the answer; the whole of it goes to a spill file.
inline constexpr std::size_t answer_limit = 30000;

struct RunOptions {
    std::string command;
    std::filesystem::path cwd;
    std::map<std::string, std::string> env;  // set on top of the process environment
    std::chrono::milliseconds timeout{default_timeout_ms};
    std::filesystem::path spill_path;
    std::optional<std::filesystem::path> state_file;  // receives "pwd\n" + NUL-separated environment
};

struct RunOutcome {
    std::string text;     // what the model reads: output, possibly cut, with its trailer
    std::optional<int> exit_code;
    bool timed_out = false;
    bool cancelled = false;
    std::optional<std::uint32_t> pid;
    std::optional<std::filesystem::path> spill_path;  // where the whole output went, when it was too long
};

// Runs `bash -c` (or `sh -c`) on a pseudo-terminal as the leader of its own session and process
// group, stdin from /dev/null. A time-out or `cancel` kills the whole group. Blocking.
RunOutcome run_command(const RunOptions& options, const rudevezivi::runtime::CancellationToken& cancel,
                       const std::function<void(std::string_view)>& on_output = {},
                       const std::function<void(std::uint32_t)>& on_started = {});

}  // namespace bash_tool

// The shell tool. Stateless; the session's working directory and exported variables live in
// session_shell_state.
class PtyBashTool final : public Tool {
public:
    PtyBashTool() = default;
    std::string_view name() const override { return "Bash"; }
    std::string_view description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::Execute; }
    bool self_gates() const override { return true; }
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolResult> execute(nlohmann::json input, const ToolContext& context) const override;
};

}  // namespace radaviz::tools
