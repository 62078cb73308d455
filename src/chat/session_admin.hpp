#pragma once

#include "chat/host.hpp"

#include <optional>
#include <string>

// Stored chat sessions as the history panel reads and changes them, the live state of the sessions
// loaded in a window, and deleting or clearing a session together with its live state.
namespace rudevezivi::chat {

[[nodiscard]] util::Result<util::Json> get_session_metadata(const std::string& working_dir,
                                                            const std::string& session_id);
[[nodiscard]] util::Result<void> update_ai_session_title(const std::string& working_dir, const std::string& session_id,
                                                         const std::string& title);
[[nodiscard]] util::Result<util::Json> find_monetize_planning_session(const std::string& working_dir,
                                                                     const std::string& task_id);

struct LoadedSessionState {
    std::string session_id;
    std::optional<std::string> active_request_id;
    std::optional<std::int64_t> started_at;
};
// One state per loaded session, in the given order: "waiting" while a prompt or question waits for
// the user (since the oldest, in milliseconds), else "working" with a request, else "idle".
util::Json build_session_states(const std::vector<LoadedSessionState>& loaded,
                                const std::vector<std::pair<std::string, std::int64_t>>& permissions_ms,
                                const std::vector<std::pair<std::string, std::int64_t>>& questions_s);
util::Json session_states(AiState& state, const std::string& window_label);

// Refused while the session runs a request in the calling window.
[[nodiscard]] util::Result<void> delete_ai_session(AiState& state, const std::string& working_dir,
                                                   const std::string& session_id, const std::string& window_label);
[[nodiscard]] util::Result<void> clear_ai_session(AiState& state, const std::string& working_dir,
                                                  const std::string& session_id, const std::string& window_label);
// Drops the window's chat state with every prompt, question and request of its sessions.
void reset_runtime_state(AiState& state, const std::string& window_label);

}  // namespace rudevezivi::chat
