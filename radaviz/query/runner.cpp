// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete pair; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "radaviz/query/runner.hpp"

#include "radaviz/core/hook_runner.hpp"
#include "radaviz/core/truncate.hpp"
#include "runtime/join_all.hpp"
#include "runtime/with_cancellation.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace radaviz::query::runner {

namespace asio = boost::asio;
namespace hk = core::hooks;
using core::PermissionDecision;
using core::PermissionRequest;
using eng::ToolResult;

namespace {

const eng::Tool* find_tool(const eng::ToolList& tools, std::string_view name) {
    for (const auto& tool : tools)
        if (tool && tool->name() == name)
            return tool.get();
    return nullptr;
}

std::string reason_or_default(const std::optional<std::string>& reason) {
    return reason ? *reason : std::string("blocked by hook");
}

hk::HookPayload payload_for(const eng::ToolContext& context, hk::HookEvent event, hk::PayloadKind kind) {
    return hk::HookPayload{context.session_id, context.working_dir, event, std::move(kind)};
}

// The first `limit` UTF-8 characters of `text`.
std::string_view first_chars(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == limit)
                return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

}  // namespace

asio::awaitable<ToolResult> execute_tool(std::string name, nlohmann::json input, const eng::ToolList& tools,
                                         const eng::ToolContext& context) {
    const eng::Tool* tool = find_tool(tools, name);
    if (tool == nullptr) {
        spdlog::warn("Unknown tool requested tool={}", name);
        co_return ToolResult::error(fmt::format("Unknown tool: {}", name));
    }
    if (context.tool_is_disallowed(name)) {
        spdlog::warn("Tool call refused: tool is disallowed by permission rules tool={}", name);
        co_return ToolResult::error(
            fmt::format("Tool '{}' is disallowed by the permission rules (disallowed_tools).", name));
    }
    spdlog::debug("Executing tool tool={}", name);
    if (!tool->self_gates() && tool->permission_level() >= eng::PermissionLevel::Write) {
        auto description = synthesize_permission_description(name, input);
        auto allowed = co_await context.check_permission(name, description, false);
        if (!allowed) {
            spdlog::warn("Tool blocked by central permission backstop tool={}", name);
            co_return ToolResult::error(allowed.error().to_string());
        }
    }
    co_return co_await tool->execute(std::move(input), context);
}

asio::awaitable<ToolResult> execute_batch_call(std::string name, nlohmann::json input, const eng::ToolList& tools,
                                               std::shared_ptr<const eng::ToolContext> context) {
    if (context->batch_rejection.is_rejected())
        co_return ToolResult::error(std::string(batch_rejected_text));
    co_return co_await execute_tool(std::move(name), std::move(input), tools, *context);
}

asio::awaitable<BatchOutcome> run_tool_batch(std::vector<asio::awaitable<ToolResult>> work,
                                             rudevezivi::runtime::CancellationToken cancel, bool sequential) {
    const std::size_t count = work.size();
    if (sequential) {
        BatchOutcome outcome;
        outcome.results.reserve(count);
        for (auto& call : work) {
            if (!outcome.cancelled) {
                auto result = co_await rudevezivi::runtime::with_cancellation(cancel, std::move(call));
                if (result) {
                    outcome.results.push_back(std::move(*result));
                    continue;
                }
                outcome.cancelled = true;
            }
            outcome.results.push_back(ToolResult::error(std::string(batch_cancelled_text)));
        }
        co_return outcome;
    }
    auto joined = rudevezivi::runtime::join_all(std::move(work));
    auto results = co_await rudevezivi::runtime::with_cancellation(std::move(cancel), std::move(joined));
    BatchOutcome outcome;
    if (results) {
        outcome.results = std::move(*results);
        co_return outcome;
    }
    outcome.cancelled = true;
    outcome.results.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        outcome.results.push_back(ToolResult::error(std::string(batch_cancelled_text)));
    co_return outcome;
}

ToolResult invalid_tool_input_result(std::string_view tool_name, std::string_view error) {
    return ToolResult::error(fmt::format(
        "invalid JSON input for tool {}: {}. The tool was not run; retry the call with complete, valid JSON "
        "arguments.",
        tool_name, error));
}

std::string synthesize_permission_description(std::string_view tool_name, const nlohmann::json& input) {
    std::string text;
    try {
        text = input.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        text.clear();
    }
    std::string_view kept = first_chars(text, 200);
    if (kept.empty() || kept == "{}" || kept == "null")
        return fmt::format("Run tool '{}'", tool_name);
    return fmt::format("Run tool '{}' with input: {}", tool_name, kept);
}

std::string build_todo_nudge(const std::vector<nlohmann::json>& todos) {
    std::size_t open = 0;
    for (const auto& item : todos) {
        const auto* status = item.is_object() && item.contains("status") ? &item["status"] : nullptr;
        if (status == nullptr || !status->is_string() || status->get<std::string>() != "completed")
            ++open;
    }
    if (open == 0)
        return {};
    return fmt::format(
        "You have {} incomplete task{} in your TodoWrite list. Make sure to complete all tasks before ending your "
        "response.",
        open, open == 1 ? "" : "s");
}

core::ToolResultContent tool_result_for_history(std::string content, std::vector<core::ContentBlock> extra_blocks,
                                                std::size_t budget) {
    if (budget != 0 && content.size() > budget)
        content = core::truncate::truncate_tool_output(content, budget);
    if (extra_blocks.empty())
        return core::ToolResultContent{std::move(content)};
    std::vector<core::ContentBlock> blocks;
    blocks.reserve(extra_blocks.size() + 1);
    blocks.push_back(core::ContentBlock::text_block(std::move(content)));
    for (auto& block : extra_blocks)
        blocks.push_back(std::move(block));
    return core::ToolResultContent{std::move(blocks)};
}

// ---- hooks ----

asio::awaitable<PreToolUse> pre_tool_use(std::string tool_name, nlohmann::json input,
                                         const eng::ToolContext& context) {
    const auto& hooks = context.config.hooks;
    if (!hk::has_hooks(hooks, hk::HookEvent::PreToolUse))
        co_return PreToolUse{PreToolUse::Run{std::move(input), nullptr}};
    auto payload = payload_for(context, hk::HookEvent::PreToolUse, hk::payload::PreToolUse{tool_name, input});
    hk::HookResult result = co_await hk::run_hooks(hooks, payload);
    nlohmann::json effective = result.updated_input ? std::move(*result.updated_input) : std::move(input);
    if (!result.decision)
        co_return PreToolUse{PreToolUse::Run{std::move(effective), nullptr}};
    const std::string reason = reason_or_default(result.reason);
    switch (*result.decision) {
    case hk::HookDecision::Deny:
        spdlog::warn("PreToolUse hook denied the call tool={} reason={}", tool_name, reason);
        co_return PreToolUse{PreToolUse::Ready{ToolResult::error(fmt::format("Blocked by PreToolUse hook: {}", reason))}};
    case hk::HookDecision::Allow: {
        auto allowed = std::make_shared<const eng::ToolContext>(hook_allowed_ctx(tool_name, context));
        co_return PreToolUse{PreToolUse::Run{std::move(effective), std::move(allowed)}};
    }
    case hk::HookDecision::Ask:
        break;
    }
    eng::ToolContext asking = context;
    asking.permission_handler =
        std::make_shared<HookAskPermissions>(fmt::format("PreToolUse hook: {}", reason), context.permission_handler);
    auto description = synthesize_permission_description(tool_name, effective);
    auto answer = co_await asking.check_permission(tool_name, description, false);
    if (!answer)
        co_return PreToolUse{PreToolUse::Ready{ToolResult::error(answer.error().to_string())}};
    auto allowed = std::make_shared<const eng::ToolContext>(hook_allowed_ctx(tool_name, context));
    co_return PreToolUse{PreToolUse::Run{std::move(effective), std::move(allowed)}};
}

asio::awaitable<void> post_tool_use(std::string_view tool_name, const nlohmann::json& input, ToolResult& result,
                                    const eng::ToolContext& context) {
    const auto& hooks = context.config.hooks;
    if (!hk::has_hooks(hooks, hk::HookEvent::PostToolUse))
        co_return;
    auto payload = payload_for(context, hk::HookEvent::PostToolUse,
                               hk::payload::PostToolUse{std::string(tool_name), input,
                                                        hk::ToolResponse{result.content, result.is_error}});
    hk::HookResult folded = co_await hk::run_hooks(hooks, payload);
    if (folded.decision == hk::HookDecision::Deny)
        result.content += fmt::format("\n\nPostToolUse hook feedback: {}", reason_or_default(folded.reason));
    if (folded.additional_context)
        result.content += fmt::format("\n\nPostToolUse hook context:\n{}", *folded.additional_context);
}

asio::awaitable<hk::HookResult> post_model_turn(const core::Message& message, const eng::ToolContext& context) {
    const auto& hooks = context.config.hooks;
    if (!hk::has_hooks(hooks, hk::HookEvent::PostModelTurn))
        co_return hk::HookResult{};
    auto payload =
        payload_for(context, hk::HookEvent::PostModelTurn, hk::payload::PostModelTurn{message.get_all_text()});
    co_return co_await hk::run_hooks(hooks, payload);
}

asio::awaitable<std::optional<std::string>> stop_hooks(const core::Message& message, const eng::ToolContext& context,
                                                       bool stop_hook_active, bool is_subagent) {
    const auto& hooks = context.config.hooks;
    const hk::HookEvent event = is_subagent ? hk::HookEvent::SubagentStop : hk::HookEvent::Stop;
    if (!hk::has_hooks(hooks, event))
        co_return std::nullopt;
    hk::PayloadKind kind = is_subagent ? hk::PayloadKind(hk::payload::SubagentStop{stop_hook_active,
                                                                                    message.get_all_text()})
                                       : hk::PayloadKind(hk::payload::Stop{stop_hook_active, message.get_all_text()});
    auto payload = payload_for(context, event, std::move(kind));
    hk::HookResult folded = co_await hk::run_hooks(hooks, payload);
    if (folded.decision == hk::HookDecision::Deny)
        co_return reason_or_default(folded.reason);
    co_return std::nullopt;
}

asio::awaitable<void> pre_compact(const eng::ToolContext& context) {
    const auto& hooks = context.config.hooks;
    if (!hk::has_hooks(hooks, hk::HookEvent::PreCompact))
        co_return;
    auto payload = payload_for(context, hk::HookEvent::PreCompact,
                               hk::payload::PreCompact{hk::CompactTrigger::Auto, std::string()});
    (void)co_await hk::run_hooks(hooks, payload);
}

eng::ToolContext hook_allowed_ctx(std::string_view tool_name, const eng::ToolContext& context) {
    eng::ToolContext copy = context;
    copy.permission_handler = std::make_shared<HookAllowedPermissions>(std::string(tool_name), context.permission_handler);
    return copy;
}

PermissionDecision HookAllowedPermissions::adjust(const PermissionRequest& request, PermissionDecision answer) const {
    if (answer.is_ask() && request.tool_name == tool_name_)
        return PermissionDecision::allow();
    return answer;
}

PermissionDecision HookAllowedPermissions::check_permission(const PermissionRequest& request) {
    if (!inner_)
        return PermissionDecision::deny();
    return adjust(request, inner_->check_permission(request));
}

PermissionDecision HookAllowedPermissions::request_permission(const PermissionRequest& request) {
    if (!inner_)
        return PermissionDecision::deny();
    return adjust(request, inner_->request_permission(request));
}

PermissionDecision HookAskPermissions::adjust(PermissionDecision answer) const {
    if (std::holds_alternative<PermissionDecision::Deny>(answer.value) ||
        std::holds_alternative<PermissionDecision::DenyPermanently>(answer.value))
        return answer;
    return PermissionDecision::ask(message_);
}

PermissionDecision HookAskPermissions::check_permission(const PermissionRequest& request) {
    if (!inner_)
        return PermissionDecision::deny();
    return adjust(inner_->check_permission(request));
}

PermissionDecision HookAskPermissions::request_permission(const PermissionRequest& request) {
    if (!inner_)
        return PermissionDecision::deny();
    return adjust(inner_->request_permission(request));
}

}  // namespace radaviz::query::runner

namespace radaviz::query::sanitize {

using core::ContentBlock;
using core::Message;
using core::Role;

ContentBlock synth_tool_result(std::string tool_use_id) {
    return ContentBlock(ContentBlock::ToolResult{std::move(tool_use_id),
                                                 core::ToolResultContent{std::string("[tool result unavailable]")},
                                                 true});
}

namespace {

std::vector<std::string> collect_tool_use_ids(const Message& message) {
    std::vector<std::string> ids;
    if (message.content.is_text())
        return ids;
    for (const auto& block : message.content.blocks())
        if (const auto* use = block.as<ContentBlock::ToolUse>())
            ids.push_back(use->id);
    return ids;
}

bool has_tool_result(const Message& message) {
    if (message.content.is_text())
        return false;
    return std::ranges::any_of(message.content.blocks(),
                               [](const ContentBlock& block) { return block.is<ContentBlock::ToolResult>(); });
}

Message answer_user_message(Message user, const std::vector<std::string>& ids) {
    std::vector<ContentBlock> blocks;
    std::vector<bool> answered(ids.size(), false);
    if (user.content.is_text()) {
        if (!user.content.text().empty())
            blocks.push_back(ContentBlock::text_block(user.content.text()));
    } else {
        for (auto& block : user.content.blocks()) {
            if (const auto* result = block.as<ContentBlock::ToolResult>()) {
                auto it = std::ranges::find(ids, result->tool_use_id);
                if (it == ids.end())
                    continue;
                answered[static_cast<std::size_t>(it - ids.begin())] = true;
            }
            blocks.push_back(std::move(block));
        }
    }
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (!answered[i])
            blocks.push_back(synth_tool_result(ids[i]));
    user.content = core::MessageContent{std::move(blocks)};
    return user;
}

}  // namespace

std::vector<Message> sanitize_history(std::vector<Message> messages) {
    std::vector<Message> out;
    out.reserve(messages.size() + 1);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        Message& message = messages[i];
        if (message.role == Role::Assistant) {
            auto ids = collect_tool_use_ids(message);
            out.push_back(std::move(message));
            if (ids.empty())
                continue;
            if (i + 1 < messages.size() && messages[i + 1].role == Role::User) {
                out.push_back(answer_user_message(std::move(messages[i + 1]), ids));
                ++i;
                continue;
            }
            std::vector<ContentBlock> synthesized;
            synthesized.reserve(ids.size());
            for (auto& id : ids)
                synthesized.push_back(synth_tool_result(std::move(id)));
            out.push_back(Message{Role::User, core::MessageContent{std::move(synthesized)}, {}, {}, {}});
            continue;
        }
        if (!has_tool_result(message)) {
            out.push_back(std::move(message));
            continue;
        }
        std::vector<ContentBlock> kept;
        for (auto& block : message.content.blocks())
            if (!block.is<ContentBlock::ToolResult>())
                kept.push_back(std::move(block));
        if (kept.empty())
            continue;
        message.content = core::MessageContent{std::move(kept)};
        out.push_back(std::move(message));
    }
    return out;
}

}  // namespace radaviz::query::sanitize
