#include "chat/session_prompts.hpp"

#include "services/logging.hpp"
#include "services/prompt_templates.hpp"
#include "services/session_constraints.hpp"

#include <fmt/format.h>

namespace rudevezivi::chat {
namespace {

namespace logging = services::logging;
namespace sc = services::session_constraints;
constexpr std::string_view kTarget = "rudevezivi::commands::ai";

std::string lang_dir() { return sc::is_english_locale(sc::resolve_system_language()) ? "en" : "zh"; }

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

// The safety policy, then the OS, language and Python lines.
void append_common_tail(SessionConstraints& constraints) {
    constraints.sections.push_back(load_safety_policy());
    constraints.sections.push_back(sc::os_info_for_prompt());
    constraints.sections.push_back(sc::system_language_for_prompt());
    constraints.sections.push_back(python_path_for_prompt());
}

}  // namespace

SessionConstraints build_publish_session_system_prompt(std::string_view) {
    const auto dir = lang_dir();
    logging::info(kTarget, "[publish_session] lang_dir={}", dir);
    SessionConstraints constraints;
    constraints.sections.emplace_back(publish_session_prompt(dir));
    append_common_tail(constraints);
    constraints.included = {"embedded:publish-session-prompt", "safety-policy.md"};
    return constraints;
}

SessionConstraints build_product_guide_session_system_prompt(std::string_view) {
    const auto dir = lang_dir();
    logging::info(kTarget, "[product_guide] lang_dir={}", dir);
    SessionConstraints constraints;
    constraints.sections.emplace_back(product_guide_prompt(dir));
    append_common_tail(constraints);
    constraints.included = {"embedded:product-guide-prompt", "safety-policy.md"};
    return constraints;
}

SessionConstraints build_prompt_tool_creation_session_system_prompt(std::string_view,
                                                                    const std::optional<std::string>& template_id) {
    const auto dir = lang_dir();
    logging::info(kTarget, "[prompt_tool_creation] lang_dir={}", dir);
    SessionConstraints constraints;
    constraints.sections.emplace_back(prompt_tool_creation_prompt(dir));
    constraints.included = {"embedded:prompt-tool-creation-prompt"};
    if (!template_id) {
        logging::warn(kTarget, "[prompt_tool_creation] no templateId provided, using generic meta-prompt only");
    } else if (auto tpl = services::prompt_templates::read_local_template(*template_id); !tpl) {
        logging::warn(kTarget, "[prompt_tool_creation] failed to load template {}: {}, falling back to generic meta-prompt only",
                      *template_id, tpl.error());
    } else if (blank(tpl->system_prompt)) {
        logging::warn(kTarget, "[prompt_tool_creation] template {} has empty systemPrompt, falling back to generic meta-prompt only",
                      *template_id);
    } else {
        std::string interval;
        if (tpl->min_interval_minutes >= 1)
            interval = fmt::format("\n\n**模板约束：最小执行间隔为 {} 分钟。配置 interval_seconds 或 schedules 时，"
                                   "任何相邻两次执行的间隔不得低于此下限。**\n",
                                   tpl->min_interval_minutes);
        constraints.sections.push_back(fmt::format(
            "## 当前模板的配置指令（由模板作者提供，请严格遵循）\n\n模板 ID: {}\n模板名称: {}\n\n{}{}", tpl->id, tpl->name,
            interval, tpl->system_prompt));
        constraints.included.push_back(fmt::format("local-template:{}", *template_id));
        logging::info(kTarget,
                      "[prompt_tool_creation] injected template systemPrompt for {} ({} chars, min_interval_minutes={})",
                      *template_id, char_count(tpl->system_prompt), tpl->min_interval_minutes);
    }
    append_common_tail(constraints);
    constraints.included.push_back("safety-policy.md");
    return constraints;
}

}  // namespace rudevezivi::chat
