#pragma once

#include "chat/host.hpp"

#include <cstdint>
#include <optional>
#include <string>

// A chat session's permission mode and remembered rules, as the settings and the permission prompt
// change them. Every change works on the session's manager, so it applies from the next tool call.
namespace rudevezivi::chat::rules {

// "default", "accept_edits", "bypass", "plan" (exact).
std::optional<radaviz::core::PermissionMode> mode_from_ui(std::string_view text);
std::string_view mode_to_ui(radaviz::core::PermissionMode mode);
util::Json rule_json(const radaviz::core::PermissionRule& rule);

// "default" when the session has no manager.
std::string get_permission_mode(AiState& state, const std::string& session_id);
[[nodiscard]] util::Result<void> set_permission_mode(AiState& state, const std::string& session_id,
                                                     const std::string& mode);
[[nodiscard]] util::Result<void> add_session_rule_impl(AiState& state, const std::string& session_id,
                                                       const std::string& tool_name,
                                                       const std::optional<std::string>& path_pattern);
// Appends an allow rule to the persistent rules and saves the file; rolled back when the save fails.
[[nodiscard]] util::Result<void> add_workspace_rule_impl(AiState& state, const std::string& session_id,
                                                         const std::string& workspace_root,
                                                         const std::string& tool_name,
                                                         const std::optional<std::string>& path_pattern);
// The rules on disk; the manager's when the file cannot be read.
util::Json get_workspace_rules(AiState& state, const std::string& session_id, const std::string& workspace_root);
[[nodiscard]] util::Result<void> remove_workspace_rule(AiState& state, const std::string& session_id,
                                                       const std::string& workspace_root, std::uint64_t index);
[[nodiscard]] util::Result<void> clear_workspace_rules(AiState& state, const std::string& session_id,
                                                       const std::string& workspace_root);

}  // namespace rudevezivi::chat::rules
