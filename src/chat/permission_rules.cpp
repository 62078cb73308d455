#include "chat/permission_rules.hpp"

#include "chat/permissions.hpp"
#include "services/logging.hpp"

#include <fmt/format.h>

namespace rudevezivi::chat::rules {
namespace {

namespace logging = services::logging;
using radaviz::core::PermissionAction;
using radaviz::core::PermissionMode;
using radaviz::core::PermissionRule;
using radaviz::core::PermissionScope;
using radaviz::core::SharedPermissionManager;

constexpr std::string_view kTarget = "rudevezivi::commands::radaviz_permission";
constexpr std::string_view kNoManager = "Radaviz permission manager not found for session";

std::string quoted(const std::optional<std::string>& value) {
    return value ? fmt::format("\"{}\"", *value) : std::string("None");
}

std::shared_ptr<SharedPermissionManager> find_manager(AiState& state, const std::string& session_id) {
    std::lock_guard lock(state.managers_mutex);
    auto it = state.managers.find(session_id);
    return it == state.managers.end() ? nullptr : it->second;
}

}  // namespace

std::optional<PermissionMode> mode_from_ui(std::string_view text) {
    if (text == "default")
        return PermissionMode::Default;
    if (text == "accept_edits")
        return PermissionMode::AcceptEdits;
    if (text == "bypass")
        return PermissionMode::BypassPermissions;
    if (text == "plan")
        return PermissionMode::Plan;
    return std::nullopt;
}

std::string_view mode_to_ui(PermissionMode mode) {
    switch (mode) {
        case PermissionMode::Default:
            return "default";
        case PermissionMode::AcceptEdits:
            return "accept_edits";
        case PermissionMode::BypassPermissions:
            return "bypass";
        case PermissionMode::Plan:
            return "plan";
    }
    return "default";
}

util::Json rule_json(const PermissionRule& rule) {
    util::Json object = util::Json::object();
    if (rule.tool_name)
        object["tool_name"] = *rule.tool_name;
    if (rule.path_pattern)
        object["path_pattern"] = *rule.path_pattern;
    object["action"] = rule.action == PermissionAction::Allow ? "Allow" : "Deny";
    return object;
}

std::string get_permission_mode(AiState& state, const std::string& session_id) {
    logging::debug(kTarget, "[radaviz_permission] Getting permission mode for session {}", session_id);
    auto manager = find_manager(state, session_id);
    if (!manager) {
        logging::debug(kTarget, "[radaviz_permission] Permission manager not found for session {}, defaulting to 'default'",
                       session_id);
        return "default";
    }
    std::string mode = "default";
    (void)manager->with_lock([&](radaviz::core::PermissionManager& m) {
        mode = std::string(mode_to_ui(m.mode()));
        logging::info(kTarget,
                      "[radaviz_permission] Current permission mode for session {} is {} (session_rules={}, "
                      "persistent_rules={})",
                      session_id, mode, m.session_rules().size(), m.persisted_rules().size());
    });
    return mode;
}

util::Result<void> set_permission_mode(AiState& state, const std::string& session_id, const std::string& text) {
    logging::info(kTarget, "[radaviz_permission] Setting permission mode to '{}' for session {}", text, session_id);
    auto mode = mode_from_ui(text);
    if (!mode) {
        logging::warn(kTarget, "[radaviz_permission] Invalid permission mode: {}", text);
        return util::fail(std::string("Invalid permission mode"));
    }
    std::lock_guard lock(state.managers_mutex);
    auto it = state.managers.find(session_id);
    if (it == state.managers.end()) {
        logging::error(kTarget, "[radaviz_permission] Permission manager not found for session {}", session_id);
        return util::fail(std::string(kNoManager));
    }
    (void)it->second->with_lock([&](radaviz::core::PermissionManager& m) {
        m.set_mode(*mode);
        logging::info(kTarget,
                      "[radaviz_permission] Successfully set permission mode to {} for session {} (session_rules={})",
                      radaviz::core::config::display_name(*mode), session_id, m.session_rules().size());
    });
    return {};
}

util::Result<void> add_session_rule_impl(AiState& state, const std::string& session_id, const std::string& tool_name,
                                         const std::optional<std::string>& path_pattern) {
    logging::info(kTarget, "[radaviz_permission] Adding session rule for session {}: tool={}, path={}", session_id,
                  tool_name, quoted(path_pattern));
    std::lock_guard lock(state.managers_mutex);
    auto it = state.managers.find(session_id);
    if (it == state.managers.end()) {
        logging::error(kTarget, "[radaviz_permission] Permission manager not found for session {}", session_id);
        return util::fail(std::string(kNoManager));
    }
    (void)it->second->with_lock([&](radaviz::core::PermissionManager& m) {
        if (!path_pattern) {
            m.add_session_allow(tool_name);
            logging::info(kTarget, "[radaviz_permission] Added session rule: {} (all paths)", tool_name);
        } else {
            m.add_session_allow_path(tool_name, *path_pattern);
            logging::info(kTarget, "[radaviz_permission] Added session rule: {} with path {}", tool_name, *path_pattern);
        }
        logging::debug(kTarget,
                       "[radaviz_permission] Session rule state updated: session_id={}, tool={}, session_rules_count={}",
                       session_id, tool_name, m.session_rules().size());
    });
    return {};
}

util::Result<void> add_workspace_rule_impl(AiState& state, const std::string& session_id,
                                           const std::string& workspace_root, const std::string& tool_name,
                                           const std::optional<std::string>& path_pattern) {
    logging::info(kTarget, "[radaviz_permission] Adding workspace rule for session {}: tool={}, path={}, workspace={}",
                  session_id, tool_name, quoted(path_pattern), workspace_root);
    std::lock_guard lock(state.managers_mutex);
    auto it = state.managers.find(session_id);
    if (it == state.managers.end()) {
        logging::error(kTarget, "[radaviz_permission] Permission manager not found for session {}", session_id);
        return util::fail(std::string(kNoManager));
    }
    util::Result<void> outcome;
    (void)it->second->with_lock([&](radaviz::core::PermissionManager& m) {
        std::optional<std::string_view> raw;
        if (path_pattern)
            raw = *path_pattern;
        auto normalized = permissions::normalize_workspace_permission_path(tool_name, raw, workspace_root);
        PermissionRule rule;
        rule.tool_name = tool_name;
        rule.path_pattern = normalized;
        rule.action = PermissionAction::Allow;
        rule.scope = PermissionScope::Persistent;
        m.persisted_rules().push_back(std::move(rule));
        logging::debug(kTarget, "[radaviz_permission] Added rule to persistent_rules, total: {}",
                       m.persisted_rules().size());
        if (auto saved = permissions::save_workspace_rules(workspace_root, m.persisted_rules()); !saved) {
            m.persisted_rules().pop_back();
            logging::error(kTarget, "[radaviz_permission] Failed to save workspace rules, rolled back in-memory rule: {}",
                           saved.error());
            outcome = util::fail(saved.error());
            return;
        }
        logging::info(kTarget,
                      "[radaviz_permission] Successfully added and saved workspace rule: session_id={}, tool={}, "
                      "original_path={}, normalized_path={}, workspace={}, persistent_rules_count={}",
                      session_id, tool_name, quoted(path_pattern), quoted(normalized), workspace_root,
                      m.persisted_rules().size());
    });
    return outcome;
}

util::Json get_workspace_rules(AiState& state, const std::string& session_id, const std::string& workspace_root) {
    logging::debug(kTarget, "[radaviz_permission] Getting workspace rules for session {} in workspace {}", session_id,
                   workspace_root);
    auto manager = get_or_create_permission_manager(state, session_id, workspace_root, PermissionMode::Default);
    std::size_t in_memory = 0;
    (void)manager->with_lock([&](radaviz::core::PermissionManager& m) { in_memory = m.persisted_rules().size(); });
    util::Json list = util::Json::array();
    if (auto loaded = permissions::load_workspace_rules(workspace_root)) {
        logging::info(kTarget,
                      "[radaviz_permission] Retrieved {} workspace rules from disk for workspace {} (in_memory_count={}, "
                      "session_id={})",
                      loaded->size(), workspace_root, in_memory, session_id);
        for (const auto& rule : *loaded)
            list.push_back(rule_json(rule));
        return list;
    } else {
        logging::warn(kTarget,
                      "[radaviz_permission] Failed to load workspace rules from disk for workspace {}: {} "
                      "(in_memory_count={}, session_id={})",
                      workspace_root, loaded.error(), in_memory, session_id);
    }
    (void)manager->with_lock([&](radaviz::core::PermissionManager& m) {
        for (const auto& rule : m.persisted_rules())
            list.push_back(rule_json(rule));
        logging::info(kTarget, "[radaviz_permission] Fallback to in-memory rules: {} rules for session {} in workspace {}",
                      list.size(), session_id, workspace_root);
    });
    return list;
}

util::Result<void> remove_workspace_rule(AiState& state, const std::string& session_id,
                                         const std::string& workspace_root, std::uint64_t index) {
    logging::info(kTarget, "[radaviz_permission] Removing workspace rule at index {} for session {}", index, session_id);
    auto manager = get_or_create_permission_manager(state, session_id, workspace_root, PermissionMode::Default);
    util::Result<void> outcome;
    (void)manager->with_lock([&](radaviz::core::PermissionManager& m) {
        auto& rules = m.persisted_rules();
        if (index >= rules.size()) {
            logging::warn(kTarget, "[radaviz_permission] Rule index {} out of bounds (total: {})", index, rules.size());
            outcome = util::fail(std::string("Rule index out of bounds"));
            return;
        }
        logging::debug(kTarget, "[radaviz_permission] Removed rule: {}", rule_json(rules[index]).dump());
        rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(index));
        if (auto saved = permissions::save_workspace_rules(workspace_root, rules); !saved) {
            logging::error(kTarget, "[radaviz_permission] Failed to save workspace rules after removal: {}",
                           saved.error());
            outcome = util::fail(saved.error());
            return;
        }
        logging::info(kTarget,
                      "[radaviz_permission] Successfully removed workspace rule at index {} for session {} "
                      "(workspace={}, remaining_rules={})",
                      index, session_id, workspace_root, rules.size());
    });
    return outcome;
}

util::Result<void> clear_workspace_rules(AiState& state, const std::string& session_id,
                                         const std::string& workspace_root) {
    logging::info(kTarget, "[radaviz_permission] Clearing all workspace rules for session {} in workspace {}", session_id,
                  workspace_root);
    auto manager = get_or_create_permission_manager(state, session_id, workspace_root, PermissionMode::Default);
    util::Result<void> outcome;
    (void)manager->with_lock([&](radaviz::core::PermissionManager& m) {
        const auto count = m.persisted_rules().size();
        m.persisted_rules().clear();
        if (auto saved = permissions::save_workspace_rules(workspace_root, m.persisted_rules()); !saved) {
            logging::error(kTarget, "[radaviz_permission] Failed to save workspace rules after clear: {}", saved.error());
            outcome = util::fail(saved.error());
            return;
        }
        logging::info(kTarget, "[radaviz_permission] Successfully cleared {} workspace rules for session {} (workspace={})",
                      count, session_id, workspace_root);
    });
    return outcome;
}

}  // namespace rudevezivi::chat::rules
