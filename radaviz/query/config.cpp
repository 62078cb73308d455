#include "radaviz/core/keywords.hpp"
#include "radaviz/core/output_styles.hpp"
#include "radaviz/query/memdir.hpp"
#include "radaviz/query/query.hpp"

#include <algorithm>

namespace radaviz::query {

namespace {

const core::Message* newest_user_message(const std::vector<core::Message>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->role == core::Role::User)
            return &*it;
    return nullptr;
}

bool is_blank(std::string_view text) {
    return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

QueryConfig QueryConfig::from_config(const core::config::Config& config) {
    QueryConfig out;
    out.model = config.effective_model();
    out.max_tokens = config.max_tokens.value_or(32000);
    out.max_turns = 100;
    out.output_style = config.effective_output_style();
    out.output_style_prompt = config.resolve_output_style_prompt();
    if (config.project_dir)
        out.working_directory = config.project_dir->string();
    out.memory_content = memory_content_for_config(config);
    out.managed_agents = config.managed_agents;
    out.effort = config.effective_effort_level();
    out.retry.max_retries = config.max_retries.value_or(5);
    out.retry.initial_delay = std::chrono::seconds(1);
    out.retry.max_delay = std::chrono::seconds(60);
    out.retry.multiplier = 2.0;
    out.degradation_summary = config.degradation_summary_enabled.value_or(true);
    out.auto_compact = config.auto_compact;
    out.tool_result_budget = 64000;
    return out;
}

std::optional<core::EffortLevel> effective_effort_for_turn(std::optional<core::EffortLevel> configured,
                                                          const std::vector<core::Message>& messages) {
    const auto* user = newest_user_message(messages);
    if (user == nullptr)
        return configured;
    if (core::effort::text_triggers_ultracode(user->get_all_text()))
        return core::EffortLevel::Ultracode;
    return configured;
}

std::pair<core::OutputStyle, std::optional<std::string>> effective_output_style_for_turn(
    const QueryConfig& config, const std::vector<core::Message>& messages) {
    const auto* user = newest_user_message(messages);
    std::optional<std::string_view> persona;
    std::string text;
    if (user != nullptr) {
        text = user->get_all_text();
        persona = core::keywords::inline_persona_style(text);
    }
    if (!persona)
        return {config.output_style, config.output_style_prompt};
    if (*persona == "default")
        return {core::OutputStyle::Default, std::nullopt};
    auto style = core::output_styles::find_style(core::output_styles::builtin_styles(), *persona);
    if (style && !is_blank(style->prompt))
        return {core::OutputStyle::Default, style->prompt};
    return {core::OutputStyle::Default, std::nullopt};
}

std::string memory_content_for_config(const core::config::Config& config) {
    if (!memdir::is_auto_memory_enabled(config.auto_memory_enabled) || !config.project_dir)
        return {};
    return memdir::build_memory_prompt_content(memdir::memory_store_dir(*config.project_dir));
}

}  // namespace radaviz::query
