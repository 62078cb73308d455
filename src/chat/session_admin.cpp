#include "chat/session_admin.hpp"

#include "chat/interaction.hpp"
#include "chat/session_text.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "task_database/ai_storage.hpp"
#include "task_database/task_database.hpp"
#include "workspace/attachment_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace rudevezivi::chat {
namespace {

namespace fs = std::filesystem;
namespace logging = services::logging;
namespace sc = services::session_constraints;
using task_database::AiStorage;

constexpr std::string_view kTarget = "rudevezivi::commands::ai";

util::Result<AiStorage> open_store(const std::string& working_dir) {
    std::error_code error;
    (void)fs::status(working_dir, error);
    if (error || !fs::exists(working_dir, error))
        return util::fail(fmt::format("Directory does not exist: {}", working_dir));
    auto storage = RDZ_TRY(AiStorage::open(working_dir));
    auto db = task_database::TaskDatabase::open(storage.db_path());
    if (!db)
        return util::fail(db.error().message);
    return storage;
}

void session_log(const std::string& workspace, std::string_view message, const std::string& window_label,
                 const std::string& session_id) {
    std::error_code error;
    if (!fs::is_directory(workspace, error))
        return;
    (void)logging::write_workspace_log(logging::WorkspaceLogKind::Ai, workspace, logging::WorkspaceLogLevel::Info,
                                       "ai.session", message,
                                       fmt::format("window={} session_id={}", window_label, session_id));
}

std::string running_text() {
    return sc::process_msg("AI 正在工作中，请等待完成或取消当前任务",
                           "AI is working. Please wait for it to finish or cancel the current task.");
}

bool running_in_window(AiState& state, const std::string& window_label, const std::string& session_id) {
    std::lock_guard lock(state.windows_mutex);
    auto window = state.windows.find(window_label);
    if (window == state.windows.end())
        return false;
    auto it = window->second.sessions.find(session_id);
    return it != window->second.sessions.end() && it->second.cancel.has_value();
}

void remove_session_attachments(const std::string& working_dir, const std::string& session_id) {
    if (auto removed = workspace::attachment_service::remove_session_files(working_dir, session_id); !removed)
        logging::warn(kTarget, "[ai] failed to remove attachments for session {}: {}", session_id, removed.error());
}

void forget_session(AiState& state, const std::string& session_id) {
    {
        std::lock_guard lock(state.managers_mutex);
        state.managers.erase(session_id);
    }
    {
        std::lock_guard lock(state.receivers_mutex);
        if (auto it = state.question_receivers.find(session_id); it != state.question_receivers.end()) {
            it->second.close();
            state.question_receivers.erase(it);
        }
    }
    clear_session_status_text(session_id);
}

}  // namespace

util::Result<util::Json> get_session_metadata(const std::string& working_dir, const std::string& session_id) {
    auto storage = RDZ_TRY(open_store(working_dir));
    auto metadata = RDZ_TRY(storage.get_session_metadata(session_id));
    util::Json json;
    task_database::to_json(json, metadata);
    return json;
}

util::Result<void> update_ai_session_title(const std::string& working_dir, const std::string& session_id,
                                           const std::string& title) {
    auto storage = RDZ_TRY(open_store(working_dir));
    return storage.update_session_title(session_id, title);
}

util::Result<util::Json> find_monetize_planning_session(const std::string& working_dir, const std::string& task_id) {
    auto storage = RDZ_TRY(open_store(working_dir));
    auto found = RDZ_TRY(storage.find_planning_session_by_task(task_id));
    return found ? util::Json(*found) : util::Json(nullptr);
}

util::Json build_session_states(const std::vector<LoadedSessionState>& loaded,
                                const std::vector<std::pair<std::string, std::int64_t>>& permissions_ms,
                                const std::vector<std::pair<std::string, std::int64_t>>& questions_s) {
    std::map<std::string, std::int64_t> waiting;
    auto note = [&waiting](const std::string& id, std::int64_t ms) {
        auto [it, inserted] = waiting.emplace(id, ms);
        if (!inserted)
            it->second = std::min(it->second, ms);
    };
    for (const auto& [id, ms] : permissions_ms)
        note(id, ms);
    for (const auto& [id, seconds] : questions_s)
        note(id, seconds * 1000);
    util::Json list = util::Json::array();
    for (const auto& session : loaded) {
        auto since = waiting.find(session.session_id);
        const char* status = since != waiting.end() ? "waiting" : session.active_request_id ? "working" : "idle";
        auto text = session_status_text(session.session_id);
        list.push_back(util::Json{
            {"session_id", session.session_id},
            {"status", status},
            {"active_request_id", session.active_request_id ? util::Json(*session.active_request_id) : util::Json(nullptr)},
            {"status_text", text ? util::Json(*text) : util::Json(nullptr)},
            {"started_at", session.started_at ? util::Json(*session.started_at) : util::Json(nullptr)},
            {"waiting_since", since != waiting.end() ? util::Json(since->second) : util::Json(nullptr)}});
    }
    return list;
}

util::Json session_states(AiState& state, const std::string& window_label) {
    std::vector<LoadedSessionState> loaded;
    {
        std::lock_guard lock(state.windows_mutex);
        if (auto it = state.windows.find(window_label); it != state.windows.end())
            for (const auto& [id, runtime] : it->second.sessions)
                loaded.push_back({id, runtime.active_request_id, runtime.request_started_at});
    }
    if (loaded.empty())
        return util::Json::array();
    std::vector<std::pair<std::string, std::int64_t>> permissions;
    {
        std::lock_guard lock(state.permissions_mutex);
        for (const auto& [id, context] : state.pending_permissions)
            if (context.window_label == window_label)
                permissions.emplace_back(context.session_id, context.created_at);
    }
    std::vector<std::pair<std::string, std::int64_t>> questions;
    {
        std::lock_guard lock(state.questions_mutex);
        for (const auto& [id, context] : state.pending_questions)
            if (context.window_label == window_label && context.responder)
                questions.emplace_back(context.session_id, context.created_at);
    }
    return build_session_states(loaded, permissions, questions);
}

void reset_runtime_state(AiState& state, const std::string& window_label) {
    std::vector<std::string> ids;
    std::vector<runtime::CancellationToken> tokens;
    std::optional<WindowAiRuntimeState> removed;
    {
        std::lock_guard lock(state.windows_mutex);
        if (auto it = state.windows.find(window_label); it != state.windows.end()) {
            removed = std::move(it->second);
            state.windows.erase(it);
        }
    }
    if (removed)
        for (auto& [id, runtime] : removed->sessions) {
            ids.push_back(id);
            if (runtime.cancel)
                tokens.push_back(*runtime.cancel);
        }
    removed.reset();
    std::vector<PendingPermissionContext> permissions;
    {
        std::lock_guard lock(state.permissions_mutex);
        for (auto it = state.pending_permissions.begin(); it != state.pending_permissions.end();) {
            if (it->second.window_label == window_label) {
                ids.push_back(it->second.session_id);
                permissions.push_back(std::move(it->second));
                it = state.pending_permissions.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::vector<PendingUserQuestionContext> questions;
    {
        std::lock_guard lock(state.questions_mutex);
        for (auto it = state.pending_questions.begin(); it != state.pending_questions.end();) {
            if (it->second.window_label == window_label) {
                ids.push_back(it->second.session_id);
                questions.push_back(std::move(it->second));
                it = state.pending_questions.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    {
        std::lock_guard lock(state.requests_mutex);
        for (const auto& id : ids)
            if (auto it = state.requests.find(id); it != state.requests.end()) {
                tokens.push_back(it->second.cancel);
                state.requests.erase(it);
            }
    }
    for (const auto& id : ids) {
        logging::info(kTarget, "[ai] Removing permission manager and question receiver for session {} (window reset: {})",
                      id, window_label);
        forget_session(state, id);
    }
    for (const auto& token : tokens)
        token.cancel();
}

util::Result<void> delete_ai_session(AiState& state, const std::string& working_dir, const std::string& session_id,
                                     const std::string& window_label) {
    if (running_in_window(state, window_label, session_id)) {
        logging::warn(kTarget, "[ai] Cannot delete running session: window={}, session_id={}", window_label, session_id);
        return util::fail(running_text());
    }
    logging::info(kTarget, "[ai] delete_ai_session called: workspace={}, session_id={}", working_dir, session_id);
    session_log(working_dir, "Deleting AI session", window_label, session_id);
    auto storage = RDZ_TRY(open_store(working_dir));
    RDZ_TRY(storage.delete_session(session_id));
    remove_session_attachments(working_dir, session_id);
    std::optional<SessionRuntime> runtime;
    bool reset = false;
    {
        std::lock_guard lock(state.windows_mutex);
        if (auto window = state.windows.find(window_label); window != state.windows.end()) {
            if (auto it = window->second.sessions.find(session_id); it != window->second.sessions.end()) {
                runtime = std::move(it->second);
                window->second.sessions.erase(it);
            }
            if (window->second.active_session_id == session_id)
                window->second.active_session_id.reset();
            reset = window->second.sessions.empty();
        }
    }
    if (runtime && runtime->cancel)
        runtime->cancel->cancel();
    runtime.reset();
    if (reset)
        reset_runtime_state(state, window_label);
    forget_session(state, session_id);
    {
        std::lock_guard lock(state.requests_mutex);
        state.requests.erase(session_id);
    }
    std::vector<PendingPermissionContext> permissions;
    {
        std::lock_guard lock(state.permissions_mutex);
        for (auto it = state.pending_permissions.begin(); it != state.pending_permissions.end();)
            if (it->second.session_id == session_id) {
                permissions.push_back(std::move(it->second));
                it = state.pending_permissions.erase(it);
            } else {
                ++it;
            }
    }
    std::vector<PendingUserQuestionContext> questions;
    {
        std::lock_guard lock(state.questions_mutex);
        for (auto it = state.pending_questions.begin(); it != state.pending_questions.end();)
            if (it->second.session_id == session_id) {
                questions.push_back(std::move(it->second));
                it = state.pending_questions.erase(it);
            } else {
                ++it;
            }
    }
    logging::info(kTarget, "[ai] delete_ai_session completed: workspace={}, session_id={}", working_dir, session_id);
    session_log(working_dir, "Deleted AI session", window_label, session_id);
    return {};
}

util::Result<void> clear_ai_session(AiState& state, const std::string& working_dir, const std::string& session_id,
                                    const std::string& window_label) {
    if (running_in_window(state, window_label, session_id)) {
        logging::warn(kTarget, "[ai] Cannot clear running session: window={}, session_id={}", window_label, session_id);
        return util::fail(running_text());
    }
    logging::info(kTarget, "[ai] clear_ai_session called: workspace={}, session_id={}", working_dir, session_id);
    session_log(working_dir, "Clearing AI session", window_label, session_id);
    auto storage = RDZ_TRY(open_store(working_dir));
    RDZ_TRY(storage.clear_session_messages(session_id));
    remove_session_attachments(working_dir, session_id);
    bool active_runtime = false;
    {
        std::lock_guard lock(state.windows_mutex);
        if (auto window = state.windows.find(window_label); window != state.windows.end())
            if (auto it = window->second.sessions.find(session_id); it != window->second.sessions.end())
                active_runtime = it->second.working_dir == working_dir;
    }
    if (!active_runtime) {
        logging::info(kTarget, "[ai] clear_ai_session: session {} is not the active runtime, skipping rebuild", session_id);
    } else {
        // The new live session reads the now empty history; it keeps the session's manager.
        auto session = RDZ_TRY(build_runtime_session(state, session_id, working_dir));
        auto questions = session->tool_context.user_question_tx;
        std::lock_guard windows(state.windows_mutex);
        auto window = state.windows.find(window_label);
        if (window == state.windows.end() || !window->second.sessions.contains(session_id))
            return util::fail(std::string("AI session is no longer loaded"));
        auto& runtime = window->second.sessions.at(session_id);
        if (runtime.active_request_id)
            return util::fail(running_text());
        if (runtime.working_dir != working_dir)
            return util::fail(fmt::format("AI session {} belongs to a different workspace", session_id));
        SessionRuntime fresh;
        fresh.session = std::move(session);
        fresh.working_dir = working_dir;
        runtime = std::move(fresh);
        register_question_receiver(state, session_id, questions);
        logging::info(kTarget, "[ai] clear_ai_session: recreated user question channel for session {}", session_id);
        logging::info(kTarget, "[ai] clear_ai_session: runtime session rebuilt for session {}", session_id);
    }
    logging::info(kTarget, "[ai] clear_ai_session completed: workspace={}, session_id={}", working_dir, session_id);
    session_log(working_dir, "Cleared AI session", window_label, session_id);
    return {};
}

}  // namespace rudevezivi::chat
