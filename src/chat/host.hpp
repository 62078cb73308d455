#pragma once

#include "radaviz/api/client.hpp"
#include "radaviz/core/message.hpp"
#include "radaviz/core/permission_handler.hpp"
#include "radaviz/query/query.hpp"
#include "radaviz/tools/context.hpp"
#include "radaviz/tools/tool.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/one_shot.hpp"
#include "services/settings_records.hpp"
#include "workspace/attachment_service.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The chat host: chat sessions loaded per window, one request per session at a time, each turn run
// through the agent query loop and streamed to the window as events.
namespace rudevezivi::chat {

// Publishes one window event (to every window); never fails its caller.
using Emit = std::function<void(std::string_view name, const util::Json& payload)>;

// A live chat session: the conversation and everything the query loop needs.
struct RadavizSession {
    std::string id;
    std::string working_dir;
    std::string session_type = "general";
    std::string model;
    std::string system_prompt;
    std::vector<radaviz::core::Message> messages;
    std::shared_ptr<radaviz::api::AnthropicClient> client;
    std::shared_ptr<radaviz::tools::ToolList> tools;
    radaviz::tools::ToolContext tool_context;
    radaviz::query::QueryConfig query;
    std::shared_ptr<radaviz::core::CostTracker> cost;
    std::shared_ptr<radaviz::core::SharedPermissionManager> manager;
};

struct SessionRuntime {
    std::optional<std::int64_t> request_started_at;
    std::unique_ptr<RadavizSession> session;
    std::string working_dir;
    std::optional<std::string> active_request_id;
    std::optional<runtime::CancellationToken> cancel;
};

struct WindowAiRuntimeState {
    std::optional<std::string> active_session_id;
    std::optional<std::string> active_working_dir;
    std::map<std::string, SessionRuntime> sessions;
};

// A permission prompt shown to the window, answered through `responder`; dropping the responder
// refuses the waiting tool call.
struct PendingPermissionContext {
    std::optional<runtime::OneShotSender<radaviz::core::PermissionDecision>> responder;
    std::string window_label;
    std::string request_id;
    std::string session_id;
    std::string workspace;
    std::string tool;
    std::string action;
    std::string reason;
    std::vector<std::string> paths;
    std::optional<std::string> path_pattern;
    std::int64_t created_at = 0;  // milliseconds
    std::optional<radaviz::tools::BatchRejection> batch;
};

// A question of the question tool shown to the window; without responder it is stale.
struct PendingUserQuestionContext {
    std::string window_label;
    std::string request_id;
    std::string session_id;
    std::string question;
    std::optional<std::vector<std::string>> options;
    std::int64_t created_at = 0;  // seconds
    std::shared_ptr<runtime::OneShotSender<std::string>> responder;
};

using QuestionChannel = runtime::Channel<radaviz::tools::UserQuestionEvent>;

struct InFlightRequestContext {
    runtime::CancellationToken cancel;
    std::string request_id;
    std::string session_id;
    std::string working_dir;
};

// The chat host's process-wide state. Each map has its own lock; code holding two takes the windows
// lock first. No lock is held across a wait.
struct AiState {
    std::mutex windows_mutex;
    std::map<std::string, WindowAiRuntimeState> windows;
    std::mutex requests_mutex;
    std::map<std::string, InFlightRequestContext> requests;
    std::mutex managers_mutex;
    std::map<std::string, std::shared_ptr<radaviz::core::SharedPermissionManager>> managers;
    // Prompts by permission id, questions by event id, idle sessions' question channels by session id.
    std::mutex permissions_mutex;
    std::map<std::string, PendingPermissionContext> pending_permissions;
    std::mutex receivers_mutex;
    std::map<std::string, QuestionChannel> question_receivers;
    std::mutex questions_mutex;
    std::map<std::string, PendingUserQuestionContext> pending_questions;
};

// The session's permission manager, created once per session id with the workspace's applicable rules.
std::shared_ptr<radaviz::core::SharedPermissionManager> get_or_create_permission_manager(
    AiState& state, const std::string& session_id, const std::string& working_dir, radaviz::core::PermissionMode mode);

enum class SessionStartRejection { WindowMissing, SessionMissing, SessionBusy, ParallelLimit };
inline constexpr std::size_t kParallelLimit = 3;
std::optional<SessionStartRejection> session_start_rejection(const WindowAiRuntimeState* window,
                                                             std::string_view session_id);
std::string session_start_rejection_error(SessionStartRejection rejection);
std::string_view rejection_name(SessionStartRejection rejection);

radaviz::core::PermissionMode permission_mode_for_session_type(std::string_view session_type);

// The engine tools a session of `session_type` gets, in the model's order. Tools of the set that
// this build does not provide are left out (logged once per call).
radaviz::tools::ToolList tools_for_session_type(std::string_view session_type);
// The tool names of the base set, in order.
const std::vector<std::string>& base_tool_names();

// The direct Anthropic client for a provider entry (its key and base URL).
[[nodiscard]] util::Result<std::shared_ptr<radaviz::api::AnthropicClient>> build_client(
    const services::ai_config::ProviderConfig& provider);

// The engine route of one run from an AI provider entry: the client, the provider route with its
// registries for non-Anthropic protocols, catalog pricing and context windows, failure recovery.
// Fills the run's query and tool configuration; `run_id` names the run in the log.
struct EngineRoute {
    std::shared_ptr<radaviz::api::AnthropicClient> client;
    std::shared_ptr<radaviz::core::CostTracker> cost;
};
[[nodiscard]] util::Result<EngineRoute> configure_engine_route(const services::ai_config::ProviderConfig& provider,
                                                               const std::string& model, std::string_view run_id,
                                                               radaviz::tools::ToolContext& context,
                                                               radaviz::query::QueryConfig& query);

struct CreateSessionOptions {
    std::string working_dir;
    std::string window_label = "main";
    std::string session_type = "general";
    std::optional<std::string> template_id;
    bool activate = true;
};

// The commands' operations. Each does its file and database work on the calling thread: the
// command handlers run them on the blocking pool.
[[nodiscard]] util::Result<std::string> create_new_session(AiState& state, const CreateSessionOptions& options);
[[nodiscard]] util::Result<util::Json> load_ai_session(AiState& state, const std::string& working_dir,
                                                       const std::string& session_id);
// A live session over the stored conversation, not yet loaded into any window.
[[nodiscard]] util::Result<std::unique_ptr<RadavizSession>> build_runtime_session(AiState& state,
                                                                                  const std::string& session_id,
                                                                                  const std::string& working_dir);
[[nodiscard]] util::Result<void> load_session_runtime(AiState& state, const std::string& window_label,
                                                      const std::string& session_id, const std::string& working_dir,
                                                      bool activate);
[[nodiscard]] util::Result<void> activate_ai_session(AiState& state, const std::string& window_label,
                                                     const std::string& session_id, const std::string& working_dir);
[[nodiscard]] util::Result<util::Json> list_ai_sessions(const std::string& working_dir, std::uint32_t limit,
                                                        std::uint32_t offset, const std::optional<std::string>& search);
[[nodiscard]] util::Result<util::Json> list_ai_session_states(AiState& state, const std::string& window_label);
// Fires the request's token; false when the session has no request in flight.
bool cancel_ai_message(AiState& state, const std::string& session_id);
// A window left `workspace`: its requests there are cancelled and its runtimes of that workspace
// dropped with their permission managers; a window left without sessions is removed. Returns the
// ids of the sessions removed.
std::vector<std::string> clear_workspace_runtimes(AiState& state, const std::string& window_label,
                                                  const std::string& workspace);

struct SendMessageInput {
    std::string window_label = "main";
    std::optional<std::string> session_id;
    std::string message;
    std::string working_dir;
    std::vector<workspace::attachment_service::AttachmentInput> attachments;
};
// Registers the request and starts its task; answers {"request_id","attachments"} at once.
boost::asio::awaitable<util::Result<util::Json>> send_ai_message(AiState& state, SendMessageInput input,
                                                                  Emit emit);

}  // namespace rudevezivi::chat
