#include "chat/interaction.hpp"

#include "chat/permission_rules.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace rudevezivi::chat {
namespace {

namespace logging = services::logging;
namespace sc = services::session_constraints;
using radaviz::core::PermissionDecision;

constexpr std::string_view kTarget = "rudevezivi::commands::ai";
constexpr auto kPollPeriod = std::chrono::milliseconds(100);

std::string quoted(const std::optional<std::string>& value) {
    return value ? fmt::format("\"{}\"", *value) : std::string("None");
}

std::string preview(std::string_view text, std::size_t chars) {
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < text.size() && count < chars) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            ++at;
        ++count;
    }
    return std::string(text.substr(0, at));
}

bool request_active(AiState& state, const std::string& session_id, const std::string& request_id) {
    std::lock_guard lock(state.requests_mutex);
    auto it = state.requests.find(session_id);
    return it != state.requests.end() && it->second.request_id == request_id && !it->second.cancel.is_cancelled();
}

void release_one(AiState& state, const std::string& permission_id) {
    std::lock_guard lock(state.permissions_mutex);
    state.pending_permissions.erase(permission_id);
}

// After a refusal: the request's other open prompts are withdrawn (their calls end as not run).
void release_others(AiState& state, const std::string& session_id, const std::string& request_id,
                    const std::string& answered) {
    std::vector<PendingPermissionContext> released;
    {
        std::lock_guard lock(state.permissions_mutex);
        for (auto it = state.pending_permissions.begin(); it != state.pending_permissions.end();) {
            if (it->first != answered && it->second.session_id == session_id && it->second.request_id == request_id) {
                released.push_back(std::move(it->second));
                it = state.pending_permissions.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!released.empty())
        logging::info(kTarget, "[ai] Withdrew {} other pending permissions of request {} after a denial",
                      released.size(), request_id);
}

std::int64_t now_seconds() { return util::now_ms() / 1000; }

boost::asio::awaitable<void> pump_pending_permissions(AiState& state, Emit emit, std::string window_label,
                                                      std::string request_id, std::string session_id,
                                                      std::string workspace,
                                                      std::shared_ptr<radaviz::tools::PendingPermissionStore> store,
                                                      runtime::CancellationToken wake) {
    for (;;) {
        if (!request_active(state, session_id, request_id))
            break;
        auto next = store->take_next_request();
        if (!next) {
            (void)co_await runtime::sleep_for(kPollPeriod, wake);
            continue;
        }
        const auto& request = next->request;
        std::vector<std::string> roots;
        for (const auto& root : request.allowed_roots)
            roots.push_back(root.string());
        logging::info(kTarget,
                      "[ai] Pending permission requires decision: permission_id={}, request_id={}, session_id={}, "
                      "tool={}, action={}, reason={}, paths={}, pending_request_path={}, pending_request_working_dir={}, "
                      "pending_request_allowed_roots={}",
                      next->id, request_id, session_id, request.tool_name, request.description, next->reason,
                      request.path ? fmt::format("[\"{}\"]", *request.path) : std::string("[]"), quoted(request.path),
                      quoted(request.working_dir), fmt::format("{}", fmt::join(roots, ", ")));
        PendingPermissionContext context;
        context.responder = std::move(next->responder);
        context.window_label = window_label;
        context.request_id = request_id;
        context.session_id = session_id;
        context.workspace = workspace;
        context.tool = request.tool_name;
        context.action = request.description;
        context.reason = next->reason;
        if (request.path)
            context.paths.push_back(*request.path);
        context.path_pattern = request.path;
        context.created_at = util::now_ms();
        context.batch = next->batch;
        auto info = permission_info_json(next->id, context);
        logging::debug(kTarget,
                       "[ai] Storing pending permission context: permission_id={}, request_id={}, session_id={}, "
                       "tool={}, path_pattern={}",
                       next->id, request_id, session_id, context.tool, quoted(context.path_pattern));
        {
            std::lock_guard lock(state.permissions_mutex);
            state.pending_permissions.insert_or_assign(next->id, std::move(context));
        }
        logging::debug(kTarget, "[ai] Added permission to waiting store: permission_id={}, waiting_count={}", next->id,
                       store->shown());
        emit("permission-request", info);
        logging::info(kTarget, "[ai] Emitted permission-request event: permission_id={}, request_id={}", next->id,
                      request_id);
    }
    const auto queued = store->queued();
    const auto waiting = store->shown();
    store->release_all();
    if (queued || waiting)
        logging::info(kTarget,
                      "[ai] pump_pending_permissions: dropped pending senders on exit: request_id={}, queued={}, "
                      "waiting={}",
                      request_id, queued, waiting);
    if (auto released = release_permissions(state, session_id, request_id))
        logging::info(kTarget,
                      "[ai] pump_pending_permissions: released stale pending permissions on exit: request_id={}, "
                      "count={}",
                      request_id, released);
}

boost::asio::awaitable<void> pump_user_questions(AiState& state, Emit emit, std::string window_label,
                                                 std::string request_id, std::string session_id,
                                                 runtime::CancellationToken wake) {
    logging::info(kTarget, "[ai] pump_user_questions: started session_id={}, request_id={}, window={}", session_id,
                  request_id, window_label);
    // The previous request's pump gives the channel back within one poll period, so the channel
    // is looked for while the request runs rather than once.
    std::optional<QuestionChannel> receiver;
    bool warned = false;
    while (!receiver) {
        {
            std::lock_guard lock(state.receivers_mutex);
            if (auto it = state.question_receivers.find(session_id); it != state.question_receivers.end()) {
                receiver = std::move(it->second);
                state.question_receivers.erase(it);
                break;
            }
        }
        if (!warned) {
            logging::warn(kTarget, "[ai] pump_user_questions: no receiver found for session_id={}, waiting", session_id);
            warned = true;
        }
        if (!request_active(state, session_id, request_id)) {
            logging::warn(kTarget, "[ai] pump_user_questions: no receiver found for session_id={}, aborting",
                          session_id);
            co_return;
        }
        (void)co_await runtime::sleep_for(kPollPeriod, wake);
    }
    bool closed = false;
    while (request_active(state, session_id, request_id)) {
        auto received = receiver->try_receive();
        if (!received) {
            if (received.error() == runtime::channel_closed_error) {
                logging::info(kTarget, "[ai] pump_user_questions: receiver closed for session {}", session_id);
                closed = true;
                break;
            }
            (void)co_await runtime::sleep_for(kPollPeriod, wake);
            continue;
        }
        auto event = std::move(*received);
        const auto event_id = util::uuid_v4();
        const auto created_at = now_seconds();
        util::Json options = event.options ? util::Json(*event.options) : util::Json(nullptr);
        util::Json payload{{"session_id", session_id}, {"request_id", request_id}, {"event_id", event_id},
                           {"question", event.question}, {"options", options}, {"created_at", created_at}};
        logging::info(kTarget, "[ai] pump_user_questions: received question event_id={}, options={}, question_preview=\"{}\"",
                      event_id, event.options ? event.options->size() : 0, preview(event.question, 80));
        {
            std::lock_guard lock(state.questions_mutex);
            state.pending_questions.insert_or_assign(
                event_id, PendingUserQuestionContext{window_label, request_id, session_id, event.question, event.options,
                                                     created_at, event.responder});
        }
        emit("ai-ask-user-question", payload);
        logging::info(kTarget, "[ai] pump_user_questions: emitted event_id={}, session_id={}, waiting for reply", event_id,
                      session_id);
    }
    if (!closed) {
        if (auto count = release_questions_for_finished_request(state, request_id, session_id)) {
            logging::info(kTarget,
                          "[ai] pump_user_questions: marked stale pending questions on exit: request_id={}, "
                          "session_id={}, count={}",
                          request_id, session_id, count);
            emit("ai-status", util::Json{{"session_id", session_id}, {"request_id", request_id}, {"phase", "error"},
                                         {"text", kStaleQuestionText}});
        }
    }
    if (closed) {
        logging::info(kTarget, "[ai] pump_user_questions: not returning closed receiver for session {}", session_id);
        co_return;
    }
    std::lock_guard windows(state.windows_mutex);
    std::lock_guard receivers(state.receivers_mutex);
    bool loaded = false;
    if (auto it = state.windows.find(window_label); it != state.windows.end())
        loaded = it->second.sessions.contains(session_id);
    if (loaded && !state.question_receivers.contains(session_id)) {
        state.question_receivers.emplace(session_id, std::move(*receiver));
        logging::info(kTarget, "[ai] pump_user_questions: returned receiver for session {}", session_id);
    } else {
        logging::info(kTarget,
                      "[ai] pump_user_questions: discarding receiver for session {} — window {} no longer owns it or "
                      "a newer receiver is registered",
                      session_id, window_label);
    }
}

void send_decision(PendingPermissionContext& context, PermissionDecision decision, util::Result<void>& outcome,
                   const std::string& permission_id) {
    if (!context.responder)
        return;
    if (auto sent = context.responder->set(std::move(decision)); !sent) {
        logging::error(kTarget, "[ai] Permission request {} is no longer awaiting a decision", permission_id);
        outcome = util::fail(std::string("Permission request is no longer awaiting a decision"));
    }
}

// Steps shared by both resolve commands: the ownership checks, then the context's copy.
util::Result<PendingPermissionContext> check_ownership(AiState& state, const std::string& window_label,
                                                        const std::string& permission_id, const std::string& request_id) {
    PendingPermissionContext copy;
    {
        std::lock_guard lock(state.permissions_mutex);
        auto it = state.pending_permissions.find(permission_id);
        if (it == state.pending_permissions.end()) {
            logging::warn(kTarget, "[ai] Permission request not found: {}", permission_id);
            return util::fail(fmt::format("Permission request not found: {}", permission_id));
        }
        if (it->second.request_id != request_id) {
            logging::warn(kTarget, "[ai] Permission request {} does not belong to active request {}", permission_id,
                          request_id);
            state.pending_permissions.erase(it);
            return util::fail(std::string("Permission request does not belong to the active AI request"));
        }
        if (it->second.window_label != window_label) {
            logging::warn(kTarget, "[ai] Permission request {} does not belong to window {}", permission_id,
                          window_label);
            state.pending_permissions.erase(it);
            return util::fail(std::string("Permission request does not belong to this window"));
        }
        copy.session_id = it->second.session_id;
        copy.workspace = it->second.workspace;
        copy.tool = it->second.tool;
        copy.path_pattern = it->second.path_pattern;
        copy.batch = it->second.batch;
    }
    std::optional<std::string> failure;
    {
        std::lock_guard lock(state.windows_mutex);
        auto window = state.windows.find(window_label);
        const SessionRuntime* runtime = nullptr;
        if (window != state.windows.end())
            if (auto it = window->second.sessions.find(copy.session_id); it != window->second.sessions.end())
                runtime = &it->second;
        if (!runtime) {
            logging::warn(kTarget, "[ai] No loaded AI session for window {} and session {}", window_label,
                          copy.session_id);
            failure = "No loaded AI session for this permission";
        } else if (runtime->active_request_id != request_id) {
            logging::warn(kTarget, "[ai] Permission request does not belong to current active request");
            failure = "Permission request does not belong to the current active request";
        }
    }
    if (failure) {
        release_one(state, permission_id);
        return util::fail(*failure);
    }
    return copy;
}

// Removes the context and answers it.
util::Result<void> deliver(AiState& state, const std::string& permission_id, PermissionDecision decision,
                           bool log_remaining) {
    std::optional<PendingPermissionContext> removed;
    std::size_t remaining = 0;
    {
        std::lock_guard lock(state.permissions_mutex);
        auto it = state.pending_permissions.find(permission_id);
        if (it == state.pending_permissions.end())
            return util::fail(fmt::format("Permission request not found: {}", permission_id));
        removed = std::move(it->second);
        state.pending_permissions.erase(it);
        remaining = state.pending_permissions.size();
    }
    if (log_remaining)
        logging::debug(kTarget,
                       "[ai] Removed pending permission context after resolution: permission_id={}, "
                       "remaining_pending_count={}",
                       permission_id, remaining);
    util::Result<void> outcome;
    send_decision(*removed, std::move(decision), outcome, permission_id);
    return outcome;
}

}  // namespace

// ---- records ----

util::Json remember_options_json() {
    return util::Json::array(
        {util::Json{{"scope", "session"},
                    {"label", sc::process_msg("允许并记住（本次会话）", "Allow and remember (this session)")}},
         util::Json{{"scope", "workspace"},
                    {"label", sc::process_msg("允许并记住（工作区）", "Allow and remember (workspace)")}}});
}

util::Json permission_info_json(const std::string& permission_id, const PendingPermissionContext& context) {
    return util::Json{{"permission_id", permission_id},
                      {"window_label", context.window_label},
                      {"request_id", context.request_id},
                      {"session_id", context.session_id},
                      {"tool", context.tool},
                      {"action", context.action},
                      {"reason", context.reason},
                      {"paths", util::Json(context.paths)},
                      {"remember_options", remember_options_json()},
                      {"created_at", context.created_at}};
}

util::Json question_info_json(const std::string& event_id, const PendingUserQuestionContext& context) {
    return util::Json{{"event_id", event_id},
                      {"question", context.question},
                      {"options", context.options ? util::Json(*context.options) : util::Json(nullptr)},
                      {"created_at", context.created_at},
                      {"stale", context.responder == nullptr}};
}

util::Result<UiPermissionAction> parse_ui_permission_action(const util::Json& value) {
    constexpr std::string_view expected =
        "expected one of `deny`, `allow_once`, `allow_and_remember_session`, `allow_and_remember_workspace`";
    std::string name;
    if (value.is_string())
        name = value.get<std::string>();
    else if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
        name = value.begin().key();
    else
        return util::fail(fmt::format("invalid type: {}, {}", value.type_name(), expected));
    if (name == "deny")
        return UiPermissionAction::Deny;
    if (name == "allow_once")
        return UiPermissionAction::AllowOnce;
    if (name == "allow_and_remember_session")
        return UiPermissionAction::AllowAndRememberSession;
    if (name == "allow_and_remember_workspace")
        return UiPermissionAction::AllowAndRememberWorkspace;
    return util::fail(fmt::format("unknown variant `{}`, {}", name, expected));
}

std::string_view action_name(UiPermissionAction action) {
    switch (action) {
        case UiPermissionAction::Deny:
            return "Deny";
        case UiPermissionAction::AllowOnce:
            return "AllowOnce";
        case UiPermissionAction::AllowAndRememberSession:
            return "AllowAndRememberSession";
        case UiPermissionAction::AllowAndRememberWorkspace:
            return "AllowAndRememberWorkspace";
    }
    return "";
}

util::Result<bool> parse_ui_permission_decision(const util::Json& value) {
    if (!value.is_object())
        return util::fail(fmt::format("invalid type: {}, expected internally tagged enum UiPermissionDecision",
                                      value.type_name()));
    auto type = value.find("type");
    if (type == value.end())
        return util::fail(std::string("missing field `type`"));
    if (*type == "Allow")
        return true;
    if (*type == "Deny")
        return false;
    return util::fail(fmt::format("unknown variant `{}`, expected `Allow` or `Deny`",
                                  type->is_string() ? type->get<std::string>() : type->dump()));
}

// ---- the pumps ----

void register_question_receiver(AiState& state, const std::string& session_id, std::optional<QuestionChannel> channel) {
    if (!channel)
        return;
    std::lock_guard lock(state.receivers_mutex);
    if (auto it = state.question_receivers.find(session_id); it != state.question_receivers.end())
        it->second.close();
    state.question_receivers.insert_or_assign(session_id, std::move(*channel));
}

boost::asio::awaitable<void> RequestPumps::wait() {
    wake_.cancel();
    for (int i = 0; i < started_; ++i)
        (void)co_await done_.receive();
}

std::shared_ptr<RequestPumps> start_request_pumps(AiState& state, Emit emit, std::string window_label,
                                                  std::string request_id, std::string session_id, std::string workspace,
                                                  std::shared_ptr<radaviz::tools::PendingPermissionStore> store) {
    auto pumps = std::make_shared<RequestPumps>();
    if (store) {
        auto permissions = [&state, emit, window_label, request_id, session_id, workspace, store,
                            pumps]() -> boost::asio::awaitable<void> {
            co_await pump_pending_permissions(state, emit, window_label, request_id, session_id, workspace, store,
                                              pumps->wake_);
            (void)pumps->done_.try_send(1);
        };
        if (auto spawned = runtime::global().spawn("permission pump " + request_id, std::move(permissions)); !spawned)
            logging::error(kTarget, "[ai] cannot start the permission pump: {}", spawned.error());
        else
            ++pumps->started_;
    }
    auto questions = [&state, emit, window_label, request_id, session_id, pumps]() -> boost::asio::awaitable<void> {
        co_await pump_user_questions(state, emit, window_label, request_id, session_id, pumps->wake_);
        (void)pumps->done_.try_send(1);
    };
    if (auto spawned = runtime::global().spawn("question pump " + request_id, std::move(questions)); !spawned)
        logging::error(kTarget, "[ai] cannot start the question pump: {}", spawned.error());
    else
        ++pumps->started_;
    return pumps;
}

std::size_t release_permissions(AiState& state, const std::string& session_id, const std::string& request_id) {
    std::vector<PendingPermissionContext> released;  // responders close outside the lock
    {
        std::lock_guard lock(state.permissions_mutex);
        for (auto it = state.pending_permissions.begin(); it != state.pending_permissions.end();) {
            if (it->second.session_id == session_id && it->second.request_id == request_id) {
                released.push_back(std::move(it->second));
                it = state.pending_permissions.erase(it);
            } else {
                ++it;
            }
        }
    }
    return released.size();
}

std::size_t release_questions_for_finished_request(AiState& state, const std::string& request_id,
                                                   const std::string& session_id) {
    std::vector<std::shared_ptr<runtime::OneShotSender<std::string>>> dropped;
    {
        std::lock_guard lock(state.questions_mutex);
        for (auto& [id, context] : state.pending_questions)
            if (context.session_id == session_id && context.request_id == request_id && context.responder)
                dropped.push_back(std::move(context.responder));
    }
    return dropped.size();
}

std::size_t remove_questions(AiState& state, const std::string& session_id, const std::string& request_id) {
    std::vector<PendingUserQuestionContext> removed;
    {
        std::lock_guard lock(state.questions_mutex);
        for (auto it = state.pending_questions.begin(); it != state.pending_questions.end();) {
            if (it->second.session_id == session_id && it->second.request_id == request_id) {
                removed.push_back(std::move(it->second));
                it = state.pending_questions.erase(it);
            } else {
                ++it;
            }
        }
    }
    return removed.size();
}

// ---- commands ----

util::Json list_pending_permissions(AiState& state, const std::string& window_label, const std::string& session_id) {
    std::vector<std::pair<std::string, util::Json>> rows;
    {
        std::lock_guard lock(state.permissions_mutex);
        for (const auto& [id, context] : state.pending_permissions)
            if (context.window_label == window_label && context.session_id == session_id && context.responder)
                rows.emplace_back(id, permission_info_json(id, context));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        const auto ta = a.second["created_at"].template get<std::int64_t>();
        const auto tb = b.second["created_at"].template get<std::int64_t>();
        return ta != tb ? ta < tb : a.first < b.first;
    });
    util::Json list = util::Json::array();
    for (auto& row : rows)
        list.push_back(std::move(row.second));
    return list;
}

util::Result<void> resolve_permission_v2(AiState& state, const std::string& window_label,
                                         const std::string& permission_id, const std::string& request_id,
                                         UiPermissionAction action) {
    logging::info(kTarget, "[ai] Resolving permission v2: id={}, request={}, action={}, window={}", permission_id,
                  request_id, action_name(action), window_label);
    auto context = RDZ_TRY(check_ownership(state, window_label, permission_id, request_id));
    logging::info(kTarget,
                  "[ai] Permission resolution context loaded: permission_id={}, request_id={}, session_id={}, tool={}, "
                  "path_pattern={}, workspace={}",
                  permission_id, request_id, context.session_id, context.tool, quoted(context.path_pattern),
                  context.workspace);
    PermissionDecision decision{PermissionDecision::Allow{}};
    switch (action) {
        case UiPermissionAction::Deny:
            logging::info(kTarget, "[ai] User denied permission: permission_id={}, request_id={}, session_id={}",
                          permission_id, request_id, context.session_id);
            decision = PermissionDecision{PermissionDecision::Deny{}};
            // The batch's other calls are not run: marked first, then their prompts withdrawn.
            if (context.batch)
                context.batch->reject();
            break;
        case UiPermissionAction::AllowOnce:
            logging::info(kTarget, "[ai] User allowed permission once: permission_id={}, request_id={}, session_id={}",
                          permission_id, request_id, context.session_id);
            break;
        case UiPermissionAction::AllowAndRememberSession: {
            logging::info(kTarget,
                          "[ai] Adding session allow rule before resolving permission: permission_id={}, "
                          "request_id={}, session_id={}, tool={}, path_pattern={}",
                          permission_id, request_id, context.session_id, context.tool, quoted(context.path_pattern));
            if (auto added = rules::add_session_rule_impl(state, context.session_id, context.tool, context.path_pattern);
                !added) {
                logging::error(kTarget,
                               "[ai] Failed to add session allow rule, releasing pending permission: permission_id={}, "
                               "error={}",
                               permission_id, added.error());
                release_one(state, permission_id);
                return added;
            }
            logging::info(kTarget,
                          "[ai] Added session allow rule successfully: permission_id={}, request_id={}, session_id={}",
                          permission_id, request_id, context.session_id);
            break;
        }
        case UiPermissionAction::AllowAndRememberWorkspace: {
            logging::info(kTarget,
                          "[ai] Adding workspace allow rule before resolving permission: permission_id={}, "
                          "request_id={}, session_id={}, tool={}, path_pattern={}, workspace={}",
                          permission_id, request_id, context.session_id, context.tool, quoted(context.path_pattern),
                          context.workspace);
            if (auto added = rules::add_workspace_rule_impl(state, context.session_id, context.workspace, context.tool,
                                                            context.path_pattern);
                !added) {
                logging::error(kTarget,
                               "[ai] Failed to add workspace allow rule, releasing pending permission: "
                               "permission_id={}, error={}",
                               permission_id, added.error());
                release_one(state, permission_id);
                return added;
            }
            logging::info(kTarget,
                          "[ai] Added workspace allow rule successfully: permission_id={}, request_id={}, session_id={}",
                          permission_id, request_id, context.session_id);
            break;
        }
    }
    const bool allow = action != UiPermissionAction::Deny;
    RDZ_TRY(deliver(state, permission_id, std::move(decision), true));
    if (!allow)
        release_others(state, context.session_id, request_id, permission_id);
    logging::info(kTarget, "[ai] Successfully resolved permission {} with action {} and decision {}", permission_id,
                  action_name(action), allow ? "Allow" : "Deny");
    return {};
}

util::Result<void> resolve_permission(AiState& state, const std::string& window_label, const std::string& permission_id,
                                      const std::string& request_id, bool allow) {
    logging::info(kTarget, "[ai] Resolving permission: id={}, request={}, decision={}, window={}", permission_id,
                  request_id, allow ? "Allow" : "Deny", window_label);
    auto context = RDZ_TRY(check_ownership(state, window_label, permission_id, request_id));
    logging::info(kTarget, "[ai] Applying permission decision: permission_id={}, request_id={}, session_id={}, decision={}",
                  permission_id, request_id, context.session_id, allow ? "allow" : "deny");
    PermissionDecision decision = allow ? PermissionDecision{PermissionDecision::Allow{}}
                                        : PermissionDecision{PermissionDecision::Deny{}};
    if (!allow && context.batch)
        context.batch->reject();
    RDZ_TRY(deliver(state, permission_id, std::move(decision), false));
    if (!allow)
        release_others(state, context.session_id, request_id, permission_id);
    logging::info(kTarget, "[ai] Successfully resolved permission {} with decision {}", permission_id,
                  allow ? "Allow" : "Deny");
    return {};
}

util::Json list_pending_user_questions(AiState& state, const std::string& session_id) {
    util::Json list = util::Json::array();
    std::lock_guard lock(state.questions_mutex);
    for (const auto& [id, context] : state.pending_questions)
        if (context.session_id == session_id)
            list.push_back(question_info_json(id, context));
    return list;
}

util::Result<void> reply_user_question(AiState& state, const std::string& session_id, const std::string& event_id,
                                       const std::string& answer) {
    std::size_t chars = 0;
    for (unsigned char c : answer)
        chars += (c & 0xC0) != 0x80;
    logging::info(kTarget, "[ai] reply_user_question called: session_id={}, event_id={}, answer_len={}", session_id,
                  event_id, chars);
    std::shared_ptr<runtime::OneShotSender<std::string>> responder;
    {
        std::lock_guard lock(state.questions_mutex);
        auto it = state.pending_questions.find(event_id);
        if (it == state.pending_questions.end()) {
            logging::warn(kTarget, "[ai] reply_user_question: event_id not found: {}", event_id);
            return util::fail(std::string("Question not found or already resolved"));
        }
        if (it->second.session_id != session_id) {
            logging::warn(kTarget, "[ai] reply_user_question: session mismatch: expected={}, got={}",
                          it->second.session_id, session_id);
            return util::fail(std::string("Question session mismatch"));
        }
        responder = std::move(it->second.responder);
    }
    {
        std::lock_guard lock(state.questions_mutex);
        state.pending_questions.erase(event_id);
    }
    if (!responder) {
        logging::warn(kTarget, "[ai] reply_user_question: question is stale (request finished): event_id={}", event_id);
        return util::fail(std::string(kStaleQuestionText));
    }
    if (auto sent = responder->set(answer); !sent) {
        logging::error(kTarget, "[ai] reply_user_question: failed to deliver answer, receiver dropped: event_id={}",
                       event_id);
        return util::fail(std::string("Failed to deliver answer: AI session may have moved on"));
    }
    logging::info(kTarget, "[ai] reply_user_question: answer delivered for event_id={}", event_id);
    return {};
}

util::Result<void> cancel_request(AiState& state, const std::string& window_label,
                                  const std::optional<std::string>& requested) {
    std::string session_id;
    if (requested) {
        session_id = *requested;
    } else {
        std::lock_guard lock(state.windows_mutex);
        auto it = state.windows.find(window_label);
        if (it == state.windows.end() || !it->second.active_session_id)
            return util::fail(std::string("No active message to cancel"));
        session_id = *it->second.active_session_id;
    }
    {
        std::lock_guard lock(state.windows_mutex);
        auto it = state.windows.find(window_label);
        if (it == state.windows.end() || !it->second.sessions.contains(session_id))
            return util::fail(std::string("Session is not loaded in this window"));
    }
    std::string request_id;
    std::string working_dir;
    std::optional<runtime::CancellationToken> token;
    {
        std::lock_guard lock(state.requests_mutex);
        auto it = state.requests.find(session_id);
        if (it == state.requests.end() || it->second.request_id.empty())
            return util::fail(std::string("No active message to cancel"));
        if (it->second.session_id != session_id) {
            logging::error(kTarget, "[ai] cancel_ai_message: in-flight entry keyed by session {} holds session {}",
                           session_id, it->second.session_id);
            return util::fail(std::string("In-flight request session mismatch"));
        }
        request_id = it->second.request_id;
        working_dir = it->second.working_dir;
        token = it->second.cancel;
    }
    token->cancel();
    const auto released_permissions = release_permissions(state, session_id, request_id);
    const auto released_questions = remove_questions(state, session_id, request_id);
    logging::info(kTarget,
                  "[ai] cancel_ai_message: window={}, session_id={}, request_id={}, working_dir={}, "
                  "released_permissions={}, released_questions={}",
                  window_label, session_id, request_id, working_dir, released_permissions, released_questions);
    return {};
}

}  // namespace rudevezivi::chat
