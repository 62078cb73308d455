#include "chat/host.hpp"

#include "services/logging.hpp"

#include <algorithm>

namespace rudevezivi::chat {
namespace {
namespace logging = services::logging;
constexpr std::string_view kTarget = "rudevezivi::commands::ai";
}  // namespace

std::vector<std::string> clear_workspace_runtimes(AiState& state, const std::string& window_label,
                                                  const std::string& workspace) {
    std::vector<std::string> removed;
    {
        std::lock_guard lock(state.windows_mutex);
        auto window = state.windows.find(window_label);
        if (window == state.windows.end())
            return removed;
        auto& sessions = window->second.sessions;
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (it->second.working_dir != workspace) {
                ++it;
                continue;
            }
            if (it->second.cancel)
                it->second.cancel->cancel();
            logging::info(kTarget, "[ai] Cleared AI session runtime for workspace: window={}, session_id={}, workspace={}",
                          window_label, it->first, workspace);
            removed.push_back(it->first);
            it = sessions.erase(it);
        }
        if (window->second.active_session_id &&
            std::find(removed.begin(), removed.end(), *window->second.active_session_id) != removed.end()) {
            window->second.active_session_id.reset();
            window->second.active_working_dir.reset();
        }
        if (sessions.empty()) {
            state.windows.erase(window);
            logging::info(kTarget, "[ai] Removed empty AI window runtime after workspace cleanup: window={}, workspace={}",
                          window_label, workspace);
        }
    }
    {
        std::lock_guard lock(state.requests_mutex);
        for (const auto& id : removed) {
            auto it = state.requests.find(id);
            if (it == state.requests.end() || it->second.working_dir != workspace)
                continue;
            it->second.cancel.cancel();
            state.requests.erase(it);
        }
    }
    {
        std::lock_guard lock(state.managers_mutex);
        for (const auto& id : removed) {
            logging::info(kTarget,
                          "[ai] Removing permission manager and question receiver for session {} (workspace cleanup: {})",
                          id, workspace);
            state.managers.erase(id);
        }
    }
    return removed;
}

}  // namespace rudevezivi::chat
