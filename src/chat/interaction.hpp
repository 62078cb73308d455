#pragma once

#include "chat/host.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

// What a running chat request needs from the user: permission prompts and questions carried to
// the window and the answers back, and cancelling the request.
namespace rudevezivi::chat {

// ---- records ----

util::Json remember_options_json();
util::Json permission_info_json(const std::string& permission_id, const PendingPermissionContext& context);
util::Json question_info_json(const std::string& event_id, const PendingUserQuestionContext& context);

enum class UiPermissionAction { Deny, AllowOnce, AllowAndRememberSession, AllowAndRememberWorkspace };
// A string, or an object whose one key is the value and whose content is null.
[[nodiscard]] util::Result<UiPermissionAction> parse_ui_permission_action(const util::Json& value);
std::string_view action_name(UiPermissionAction action);
// {"type": "Allow"} or {"type": "Deny"}: true for Allow.
[[nodiscard]] util::Result<bool> parse_ui_permission_decision(const util::Json& value);

// ---- the pumps ----

// Registers the idle session's question channel (a newer one replaces an older one, which is closed).
void register_question_receiver(AiState& state, const std::string& session_id, std::optional<QuestionChannel> channel);

// The end of a request's pumps, awaited before the session goes back to its runtime, so a pump
// never touches the session's prompt store or question channel once a next request owns them.
class RequestPumps {
public:
    // Wakes the pumps (the request is no longer in flight) and waits until both have ended.
    boost::asio::awaitable<void> wait();

private:
    friend std::shared_ptr<RequestPumps> start_request_pumps(AiState&, Emit, std::string, std::string, std::string,
                                                            std::string,
                                                            std::shared_ptr<radaviz::tools::PendingPermissionStore>);
    runtime::Channel<int> done_{4};
    int started_ = 0;
    runtime::CancellationToken wake_;
};

// Starts the permission and question pumps of one request; each ends once the request is no
// longer the session's in-flight request or its token fired.
std::shared_ptr<RequestPumps> start_request_pumps(AiState& state, Emit emit, std::string window_label, std::string request_id,
                         std::string session_id, std::string workspace,
                         std::shared_ptr<radaviz::tools::PendingPermissionStore> store);

// Removes the prompts of the session and request (their tool calls are refused); the count.
std::size_t release_permissions(AiState& state, const std::string& session_id, const std::string& request_id);
// Drops the answer channel of the request's questions, keeping them listed as stale; the count.
std::size_t release_questions_for_finished_request(AiState& state, const std::string& request_id,
                                                   const std::string& session_id);
// Removes the request's questions; the count.
std::size_t remove_questions(AiState& state, const std::string& session_id, const std::string& request_id);

// ---- commands ----

util::Json list_pending_permissions(AiState& state, const std::string& window_label, const std::string& session_id);
[[nodiscard]] util::Result<void> resolve_permission_v2(AiState& state, const std::string& window_label,
                                                       const std::string& permission_id, const std::string& request_id,
                                                       UiPermissionAction action);
[[nodiscard]] util::Result<void> resolve_permission(AiState& state, const std::string& window_label,
                                                    const std::string& permission_id, const std::string& request_id,
                                                    bool allow);

util::Json list_pending_user_questions(AiState& state, const std::string& session_id);
[[nodiscard]] util::Result<void> reply_user_question(AiState& state, const std::string& session_id,
                                                     const std::string& event_id, const std::string& answer);

// Fires the session's request token and releases its prompts and questions.
[[nodiscard]] util::Result<void> cancel_request(AiState& state, const std::string& window_label,
                                                const std::optional<std::string>& session_id);

inline constexpr std::string_view kStaleQuestionText = "上一个问题没能送达，请让我重问";

}  // namespace rudevezivi::chat
