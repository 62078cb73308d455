#pragma once

#include "radaviz/core/message.hpp"
#include "runtime/cancellation.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Text helpers of chat requests and the process-wide per-session registries: status texts, progress
// reporters and cancellation tokens that long-running tools reach by session id.
namespace rudevezivi::chat {

// "Using <tool>", or for Bash the first line of its command (80 characters, then "…").
std::string summarize_tool_action(std::string_view tool_name, std::string_view input_json);
// The trimmed note, a blank line and the text; the note alone when the text is blank.
std::string compose_runtime_text(std::string_view text, std::optional<std::string_view> note);
// Cuts the conversation before the first assistant turn whose tool calls are not all answered by
// the message after it. Returns how many messages were removed.
std::size_t drop_dangling_tool_use(std::vector<radaviz::core::Message>& messages);
bool is_dangling_tool_use_error(std::string_view error);
// The text blocks joined by line breaks, trimmed.
std::string collect_final_text_from_message(const radaviz::core::Message& message);

void set_session_status_text(const std::string& session_id, std::string text);
void clear_session_status_text(const std::string& session_id);
std::optional<std::string> session_status_text(const std::string& session_id);

using ProgressReporter = std::shared_ptr<std::function<void(std::string)>>;
void register_session_progress(const std::string& session_id, ProgressReporter reporter);
void report_session_progress(const std::string& session_id, std::string message);
void remove_session_progress(const std::string& session_id);
void register_session_cancel_token(const std::string& session_id, runtime::CancellationToken token);
void remove_session_cancel_token(const std::string& session_id);
bool is_session_cancelled(const std::string& session_id);

}  // namespace rudevezivi::chat
