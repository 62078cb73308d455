#pragma once

#include "chat/session_policy.hpp"

#include <optional>
#include <string>
#include <string_view>

// The system prompts of the sessions other screens start: publishing, the product guide and the
// tool plaza's task set-up. Each is a built-in prompt in the interface language followed by the
// safety policy and the environment lines; none of them fails.
namespace rudevezivi::chat {

SessionConstraints build_publish_session_system_prompt(std::string_view workspace);
SessionConstraints build_product_guide_session_system_prompt(std::string_view workspace);
SessionConstraints build_prompt_tool_creation_session_system_prompt(std::string_view workspace,
                                                                    const std::optional<std::string>& template_id);

// The built-in texts, "en" or "zh".
std::string_view publish_session_prompt(std::string_view lang_dir);
std::string_view product_guide_prompt(std::string_view lang_dir);
std::string_view prompt_tool_creation_prompt(std::string_view lang_dir);

}  // namespace rudevezivi::chat
