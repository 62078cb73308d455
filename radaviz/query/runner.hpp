#pragma once

#include "radaviz/core/hooks.hpp"
#include "radaviz/core/message.hpp"
#include "radaviz/core/permission_handler.hpp"
#include "radaviz/tools/context.hpp"
#include "radaviz/tools/tool.hpp"
#include "runtime/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The per-call work of a turn's tool calls: lookup, refusals, the central permission backstop, the
// concurrent batch, the hooks around each call and the form a result takes in the history.
namespace radaviz::query::runner {

namespace eng = ::radaviz::tools;

inline constexpr std::string_view batch_rejected_text =
    "Not run: the user denied another tool call in this batch. Wait for the user's direction before retrying.";
inline constexpr std::string_view batch_cancelled_text =
    "Tool execution was cancelled by the user before it completed.";

// The tool named exactly `name`, the disallow rules and the backstop, then the tool itself.
boost::asio::awaitable<eng::ToolResult> execute_tool(std::string name, nlohmann::json input,
                                                     const eng::ToolList& tools, const eng::ToolContext& context);
// The same, unless another call of the batch was denied already.
boost::asio::awaitable<eng::ToolResult> execute_batch_call(std::string name, nlohmann::json input,
                                                           const eng::ToolList& tools,
                                                           std::shared_ptr<const eng::ToolContext> context);

struct BatchOutcome {
    std::vector<eng::ToolResult> results;
    bool cancelled = false;
};
// Runs all calls side by side (or, `sequential`, one after another) and returns their results in call
// order; when `cancel` fires first the calls are stopped and every result not yet in is the
// cancellation error (side by side: every result).
boost::asio::awaitable<BatchOutcome> run_tool_batch(std::vector<boost::asio::awaitable<eng::ToolResult>> work,
                                                    rudevezivi::runtime::CancellationToken cancel,
                                                    bool sequential = false);

[[nodiscard]] eng::ToolResult invalid_tool_input_result(std::string_view tool_name, std::string_view error);
// "Run tool '<name>'" or "Run tool '<name>' with input: <first 200 characters of the JSON>".
[[nodiscard]] std::string synthesize_permission_description(std::string_view tool_name, const nlohmann::json& input);
// The reminder of open items of a TodoWrite list (an item is done only when its "status" is
// "completed"); empty when every item is done.
[[nodiscard]] std::string build_todo_nudge(const std::vector<nlohmann::json>& todos);

// The history form of a result: the content cut to `budget` bytes (0: whole), as text, or a block
// list with the extra blocks after it.
[[nodiscard]] core::ToolResultContent tool_result_for_history(std::string content,
                                                              std::vector<core::ContentBlock> extra_blocks,
                                                              std::size_t budget);

// What the PreToolUse stage made of one call.
struct PreToolUse {
    struct Run {
        nlohmann::json input;
        std::shared_ptr<const eng::ToolContext> context;  // set when a hook decided the permission
    };
    struct Ready {
        eng::ToolResult result;
    };
    std::variant<Run, Ready> value;
};

boost::asio::awaitable<PreToolUse> pre_tool_use(std::string tool_name, nlohmann::json input,
                                                const eng::ToolContext& context);
boost::asio::awaitable<void> post_tool_use(std::string_view tool_name, const nlohmann::json& input,
                                           eng::ToolResult& result, const eng::ToolContext& context);
boost::asio::awaitable<core::hooks::HookResult> post_model_turn(const core::Message& message,
                                                                const eng::ToolContext& context);
// The reason a Stop (SubagentStop) hook refused the stop; none when no hook blocked.
boost::asio::awaitable<std::optional<std::string>> stop_hooks(const core::Message& message,
                                                              const eng::ToolContext& context, bool stop_hook_active,
                                                              bool is_subagent);
boost::asio::awaitable<void> pre_compact(const eng::ToolContext& context);

// A copy of `context` whose handler answers Allow where its own would ask, for `tool_name` only.
[[nodiscard]] eng::ToolContext hook_allowed_ctx(std::string_view tool_name, const eng::ToolContext& context);

class HookAllowedPermissions final : public core::PermissionHandler {
public:
    HookAllowedPermissions(std::string tool_name, std::shared_ptr<core::PermissionHandler> inner)
        : tool_name_(std::move(tool_name)), inner_(std::move(inner)) {}
    core::PermissionDecision check_permission(const core::PermissionRequest& request) override;
    core::PermissionDecision request_permission(const core::PermissionRequest& request) override;

private:
    core::PermissionDecision adjust(const core::PermissionRequest& request, core::PermissionDecision answer) const;
    std::string tool_name_;
    std::shared_ptr<core::PermissionHandler> inner_;
};

class HookAskPermissions final : public core::PermissionHandler {
public:
    HookAskPermissions(std::string message, std::shared_ptr<core::PermissionHandler> inner)
        : message_(std::move(message)), inner_(std::move(inner)) {}
    core::PermissionDecision check_permission(const core::PermissionRequest& request) override;
    core::PermissionDecision request_permission(const core::PermissionRequest& request) override;

private:
    core::PermissionDecision adjust(core::PermissionDecision answer) const;
    std::string message_;
    std::shared_ptr<core::PermissionHandler> inner_;
};

}  // namespace radaviz::query::runner

namespace radaviz::query::sanitize {

// "[tool result unavailable]" as an error answer to `tool_use_id`.
[[nodiscard]] core::ContentBlock synth_tool_result(std::string tool_use_id);
// Every tool call answered in the very next message, answers without a call removed.
[[nodiscard]] std::vector<core::Message> sanitize_history(std::vector<core::Message> messages);

}  // namespace radaviz::query::sanitize
