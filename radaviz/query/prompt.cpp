#include "radaviz/query/prompt.hpp"

#include "radaviz/core/system_prompt.hpp"
#include "radaviz/query/query.hpp"

#include <fmt/format.h>

namespace radaviz::query::prompt {

api::SystemPrompt build_system_prompt(const QueryConfig& config) {
    core::system_prompt::SystemPromptOptions options;
    options.tool_names = config.tool_names;
    options.custom_system_prompt = config.custom_system_prompt;
    options.instruction_files = config.instruction_files;
    options.skills = config.skills;
    options.working_directory = config.working_directory;
    options.workspace_roots = config.workspace_roots;
    options.permission_mode = config.permission_mode;
    options.sandbox_section = config.sandbox_state;
    options.extra_instructions = config.extra_instructions;
    options.output_style = config.output_style;
    options.output_style_prompt = config.output_style_prompt;
    options.memory_content = config.memory_content;
    options.appended_sections = config.append_system_prompt;
    const std::string text = core::system_prompt::build_system_prompt(options);
    auto [static_part, dynamic_part] = core::system_prompt::split_at_dynamic_boundary(text);
    std::vector<api::SystemBlock> blocks;
    for (std::string_view part : {static_part, dynamic_part})
        if (!part.empty())
            blocks.push_back(api::SystemBlock{"text", std::string(part), std::nullopt});
    return api::SystemPrompt{std::move(blocks)};
}

}  // namespace radaviz::query::prompt

namespace radaviz::query::managed_orchestrator {

std::string managed_agent_system_prompt(const core::config::ManagedAgentConfig& config) {
    const std::string isolation = config.executor_isolation ? "Each executor runs in an isolated git worktree."
                                                            : "Executors share the working directory.";
    const std::string budget =
        config.total_budget_usd
            ? fmt::format("Total session budget: ${:.2f}. Monitor your spend carefully.", *config.total_budget_usd)
            : std::string("No hard budget cap set. Be cost-conscious.");
    return fmt::format(
        "\n## Managed Agent Mode\n\nYou are the MANAGER in a manager-executor architecture.\n\n### Your Role\n"
        "- You are the **planning and reasoning layer**. You coordinate work but do NOT execute tasks directly "
        "yourself using file/bash tools.\n"
        "- Delegate all implementation work to executor agents using the **Agent tool**.\n"
        "- Each executor uses model `{0}` and has up to {1} turns.\n"
        "- You may run up to {2} executors in parallel by setting `run_in_background: true` on the Agent tool "
        "call.\n\n### Workflow\n"
        "1. Analyze the user's request and break it into well-scoped sub-tasks.\n"
        "2. Spawn an executor agent for each sub-task using the Agent tool.\n"
        "3. Review executor results. If a result is insufficient, spawn a follow-up executor with clarified "
        "instructions.\n"
        "4. Synthesize all results into a coherent response.\n\n### Writing Good Executor Prompts\n"
        "- Prompts must be **fully self-contained** \xE2\x80\x94 executors cannot see your conversation history.\n"
        "- Include all relevant context: file paths, constraints, what has already been done.\n"
        "- Be specific about the expected output format.\n"
        "- Prefer fewer, larger tasks over many tiny ones to save cost.\n\n### Executor Configuration\n"
        "- Model: `{0}`\n- Max turns per executor: {1}\n- Max concurrent: {2}\n- {3}\n\n### Budget\n- {4}\n"
        "- Prefer batching work into fewer, well-scoped executors over spawning many small ones.\n",
        config.executor_model, config.executor_max_turns, config.max_concurrent_executors, isolation, budget);
}

}  // namespace radaviz::query::managed_orchestrator

namespace radaviz::query::stream {

std::optional<api::AnthropicStreamEvent> map_to_anthropic_event(const api::StreamEvent& event) {
    using A = api::AnthropicStreamEvent;
    using S = api::StreamEvent;
    using D = api::ContentDelta;
    auto delta = [](std::size_t index, D::TextDelta text) {
        return A{A::ContentBlockDelta{index, D{std::move(text)}}};
    };
    return std::visit(
        [&](const auto& value) -> std::optional<A> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, S::MessageStart>)
                return A{A::MessageStart{value.id, value.model, value.usage}};
            else if constexpr (std::is_same_v<T, S::ContentBlockStart>)
                return A{A::ContentBlockStart{value.index, value.content_block}};
            else if constexpr (std::is_same_v<T, S::TextDelta>)
                return delta(value.index, D::TextDelta{value.text});
            else if constexpr (std::is_same_v<T, S::ThinkingDelta>)
                return A{A::ContentBlockDelta{value.index, D{D::ThinkingDelta{value.thinking}}}};
            else if constexpr (std::is_same_v<T, S::ReasoningDelta>)
                return A{A::ContentBlockDelta{value.index, D{D::ThinkingDelta{value.text}}}};
            else if constexpr (std::is_same_v<T, S::InputJsonDelta>)
                return A{A::ContentBlockDelta{value.index, D{D::InputJsonDelta{value.partial_json}}}};
            else if constexpr (std::is_same_v<T, S::SignatureDelta>)
                return A{A::ContentBlockDelta{value.index, D{D::SignatureDelta{value.signature}}}};
            else if constexpr (std::is_same_v<T, S::ContentBlockStop>)
                return A{A::ContentBlockStop{value.index}};
            else if constexpr (std::is_same_v<T, S::MessageDelta>) {
                std::optional<std::string> reason;
                if (value.stop_reason)
                    reason = value.stop_reason->to_string();
                return A{A::MessageDelta{std::move(reason), value.usage}};
            } else if constexpr (std::is_same_v<T, S::MessageStop>)
                return A{A::MessageStop{}};
            else if constexpr (std::is_same_v<T, S::Error>)
                return A{A::Error{value.error_type, value.message}};
            else
                return std::nullopt;
        },
        event.value);
}

}  // namespace radaviz::query::stream
