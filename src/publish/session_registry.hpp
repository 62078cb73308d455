#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Process-wide registries of chat sessions that long-running work consults: whether the user
// cancelled the session, and where to show a status line for it. The chat host registers a
// session when a request starts and removes it when the request ends.
namespace rudevezivi::session_cancel_registry {

// Registers (or replaces) the session's token, not cancelled.
void register_session(const std::string& session_id);
void cancel_session(const std::string& session_id);
void remove_session(const std::string& session_id);
// True only for a registered session whose token was cancelled.
bool is_session_cancelled(const std::string& session_id);

}  // namespace rudevezivi::session_cancel_registry

namespace rudevezivi::session_progress_registry {

using Reporter = std::function<void(const std::string&)>;
void set_reporter(const std::string& session_id, Reporter reporter);
void remove_reporter(const std::string& session_id);
// Hands the text to the session's reporter; logs and drops it when there is none.
void report_session_progress(const std::string& session_id, const std::string& text);

}  // namespace rudevezivi::session_progress_registry
