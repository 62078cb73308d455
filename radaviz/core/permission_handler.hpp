#pragma once

#include "radaviz/core/permission_manager.hpp"
#include "radaviz/core/permission_rules.hpp"

#include <memory>
#include <mutex>

namespace radaviz::core {

// How a session answers permission requests; shared by every tool call of the session.
class PermissionHandler {
public:
    virtual ~PermissionHandler() = default;
    [[nodiscard]] virtual PermissionDecision check_permission(const PermissionRequest& request) = 0;
    [[nodiscard]] virtual PermissionDecision request_permission(const PermissionRequest& request) = 0;
};

// Decides from the mode alone and never asks: what would need a question is refused.
class AutoPermissionHandler final : public PermissionHandler {
public:
    explicit AutoPermissionHandler(PermissionMode mode) : mode_(mode) {}
    PermissionDecision check_permission(const PermissionRequest& request) override;
    PermissionDecision request_permission(const PermissionRequest& request) override;
    [[nodiscard]] PermissionMode mode() const { return mode_; }

private:
    PermissionMode mode_;
};

// A session's PermissionManager behind its lock. A holder that throws while holding the lock
// poisons it: from then on every check is refused, since the rules may be half changed.
class SharedPermissionManager {
public:
    explicit SharedPermissionManager(PermissionManager manager) : manager_(std::move(manager)) {}

    // Runs fn(PermissionManager&) under the lock; false (fn not run) when the lock is poisoned.
    template <class F>
    bool with_lock(F&& fn) {
        std::lock_guard lock(mutex_);
        if (poisoned_)
            return false;
        try {
            fn(manager_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
        return true;
    }
    [[nodiscard]] bool poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;
    PermissionManager manager_;
    bool poisoned_ = false;
};

// Puts every request to the session's shared PermissionManager.
class ManagedInteractivePermissionHandler final : public PermissionHandler {
public:
    explicit ManagedInteractivePermissionHandler(std::shared_ptr<SharedPermissionManager> manager)
        : manager_(std::move(manager)) {}
    PermissionDecision check_permission(const PermissionRequest& request) override;
    // No caller puts a question through this handler directly: it answers as check_permission.
    PermissionDecision request_permission(const PermissionRequest& request) override;

private:
    std::shared_ptr<SharedPermissionManager> manager_;
};

}  // namespace radaviz::core
