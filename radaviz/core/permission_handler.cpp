#include "radaviz/core/permission_handler.hpp"

namespace radaviz::core {

PermissionDecision AutoPermissionHandler::check_permission(const PermissionRequest& request) {
    switch (mode_) {
    case PermissionMode::BypassPermissions: return PermissionDecision::allow();
    case PermissionMode::Default:
    case PermissionMode::Plan: return request.read_only ? PermissionDecision::allow() : PermissionDecision::deny();
    case PermissionMode::AcceptEdits: {
        std::optional<std::string_view> working_dir;
        if (request.working_dir)
            working_dir = *request.working_dir;
        if (is_edit_tool(request.tool_name) && request.path &&
            is_path_within_allowed_roots(*request.path, working_dir, request.allowed_roots))
            return PermissionDecision::allow();
        return request.read_only ? PermissionDecision::allow() : PermissionDecision::deny();
    }
    }
    return PermissionDecision::deny();
}

PermissionDecision AutoPermissionHandler::request_permission(const PermissionRequest& request) {
    return check_permission(request);
}

PermissionDecision ManagedInteractivePermissionHandler::check_permission(const PermissionRequest& request) {
    PermissionDecision decision = PermissionDecision::deny();
    try {
        if (!manager_->with_lock([&](PermissionManager& manager) { decision = manager.evaluate(request); }))
            return PermissionDecision::deny();
    } catch (...) {
        return PermissionDecision::deny();  // the lock is poisoned now; this call ran no rule to the end
    }
    return decision;
}

PermissionDecision ManagedInteractivePermissionHandler::request_permission(const PermissionRequest& request) {
    return check_permission(request);
}

}  // namespace radaviz::core
