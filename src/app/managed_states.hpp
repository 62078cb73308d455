#pragma once

// The managed states the shell hands to command handlers, created by the process entry in this
// order: TaskState, RuntimeWorkspaceState, WorkspaceWatcherState, XOAuthState, AiState,
// AppWindowState (shell/app_window.hpp), MediaState, RewriteJobRegistry.
//
// Most are owned by features that build them out; until then they hold only what start-up
// needs: empty maps behind their locks. A feature taking one over replaces its definition here
// (keep the type name and a default constructor that cannot fail).

#include "media/jobs.hpp"
#include "chat/host.hpp"
#include "util/json.hpp"
#include "workspace/task_state.hpp"
#include "workspace/watcher.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace rudevezivi::app {

// A cancellation flag shared by a job and whoever may cancel it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The open workspace's context slot, each window's folder and each window's file watcher.
using TaskState = workspace::TaskState;
using RuntimeWorkspaceState = workspace::RuntimeWorkspaceState;
using WorkspaceWatcherState = workspace::WorkspaceWatcherState;

// The pending X authorisation flow and the receiver of its callback.
struct XOAuthState {
    std::mutex pending_mutex;
    std::optional<util::Json> pending_auth;
    std::mutex receiver_mutex;
    std::shared_ptr<void> callback_receiver;
};

// The chat host's maps: window states, requests in flight, permission managers.
using AiState = chat::AiState;

// Cancellation tokens of running media jobs.
using MediaState = media::MediaState;

// Running rewrite jobs by id.
struct RewriteJobRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<void>> jobs;
};

}  // namespace rudevezivi::app
