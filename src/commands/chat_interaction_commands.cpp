// The chat commands of permission prompts, questions, permission rules and session management.
#include "commands/chat_commands.hpp"

#include "chat/interaction.hpp"
#include "chat/permission_rules.hpp"
#include "chat/permissions.hpp"
#include "chat/session_admin.hpp"
#include "runtime/runtime.hpp"
#include "shell/app_handle.hpp"

#include <array>

namespace rudevezivi::commands {
namespace {

namespace asio = boost::asio;
using chat::AiState;

util::Result<AiState*> state_of(const CommandArgs& args) {
    auto* state = args.app() ? args.app()->try_state<AiState>() : nullptr;
    if (!state)
        return util::fail(std::string("AI state is not available"));
    return state;
}

template <class F>
asio::awaitable<util::Result<Json>> on_pool(F fn) {
    auto done = co_await runtime::spawn_blocking(std::move(fn));
    if (!done)
        co_return util::fail(done.error());
    co_return std::move(*done);
}

// Reads the named text arguments in order; the first missing one fails.
template <std::size_t N>
util::Result<std::array<std::string, N>> texts(const CommandArgs& args, const std::array<std::string_view, N>& keys) {
    std::array<std::string, N> values;
    for (std::size_t i = 0; i < N; ++i)
        values[i] = RDZ_TRY(args.required<std::string>(keys[i]));
    return values;
}

// ---- prompts and questions ----

asio::awaitable<util::Result<Json>> list_pending_permissions(CommandArgs args) {
    auto state = state_of(args);
    auto session = args.required<std::string>("sessionId");
    if (!state || !session)
        co_return util::fail(!state ? state.error() : session.error());
    co_return chat::list_pending_permissions(**state, args.window_label(), *session);
}

asio::awaitable<util::Result<Json>> resolve_ai_permission_v2(CommandArgs args) {
    auto state = state_of(args);
    auto ids = texts<2>(args, {"permissionId", "requestId"});
    auto raw = args.required<Json>("action");
    if (!state || !ids || !raw)
        co_return util::fail(!state ? state.error() : !ids ? ids.error() : raw.error());
    auto action = chat::parse_ui_permission_action(*raw);
    if (!action)
        co_return util::fail(args.invalid("action", action.error()));
    auto job = [s = *state, w = args.window_label(), p = (*ids)[0], r = (*ids)[1], a = *action]() -> util::Result<Json> {
        RDZ_TRY(chat::resolve_permission_v2(*s, w, p, r, a));
        return Json(nullptr);
    };
    co_return co_await on_pool(std::move(job));
}

asio::awaitable<util::Result<Json>> resolve_ai_permission(CommandArgs args) {
    auto state = state_of(args);
    auto ids = texts<2>(args, {"permissionId", "requestId"});
    auto raw = args.required<Json>("decision");
    if (!state || !ids || !raw)
        co_return util::fail(!state ? state.error() : !ids ? ids.error() : raw.error());
    auto allow = chat::parse_ui_permission_decision(*raw);
    if (!allow)
        co_return util::fail(args.invalid("decision", allow.error()));
    if (auto done = chat::resolve_permission(**state, args.window_label(), (*ids)[0], (*ids)[1], *allow); !done)
        co_return util::fail(done.error());
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> list_pending_user_questions(CommandArgs args) {
    auto state = state_of(args);
    auto session = args.required<std::string>("sessionId");
    if (!state || !session)
        co_return util::fail(!state ? state.error() : session.error());
    co_return chat::list_pending_user_questions(**state, *session);
}

asio::awaitable<util::Result<Json>> reply_user_question(CommandArgs args) {
    auto state = state_of(args);
    auto values = texts<3>(args, {"sessionId", "eventId", "answer"});
    if (!state || !values)
        co_return util::fail(!state ? state.error() : values.error());
    if (auto done = chat::reply_user_question(**state, (*values)[0], (*values)[1], (*values)[2]); !done)
        co_return util::fail(done.error());
    co_return Json(nullptr);
}

// ---- permission rules ----

asio::awaitable<util::Result<Json>> get_permission_mode_v2(CommandArgs args) {
    auto state = state_of(args);
    auto session = args.required<std::string>("sessionId");
    if (!state || !session)
        co_return util::fail(!state ? state.error() : session.error());
    co_return Json(chat::rules::get_permission_mode(**state, *session));
}

asio::awaitable<util::Result<Json>> set_permission_mode_v2(CommandArgs args) {
    auto state = state_of(args);
    auto values = texts<2>(args, {"sessionId", "mode"});
    if (!state || !values)
        co_return util::fail(!state ? state.error() : values.error());
    if (auto done = chat::rules::set_permission_mode(**state, (*values)[0], (*values)[1]); !done)
        co_return util::fail(done.error());
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> add_session_rule_v2(CommandArgs args) {
    auto state = state_of(args);
    auto values = texts<2>(args, {"sessionId", "toolName"});
    auto pattern = args.optional<std::string>("pathPattern");
    if (!state || !values || !pattern)
        co_return util::fail(!state ? state.error() : !values ? values.error() : pattern.error());
    if (auto done = chat::rules::add_session_rule_impl(**state, (*values)[0], (*values)[1], *pattern); !done)
        co_return util::fail(done.error());
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> get_workspace_rules_v2(CommandArgs args) {
    auto state = state_of(args);
    auto values = texts<2>(args, {"sessionId", "workspaceRoot"});
    if (!state || !values)
        co_return util::fail(!state ? state.error() : values.error());
    auto job = [s = *state, v = *values]() -> util::Result<Json> { return chat::rules::get_workspace_rules(*s, v[0], v[1]); };
    co_return co_await on_pool(std::move(job));
}

asio::awaitable<util::Result<Json>> add_workspace_rule_v2(CommandArgs args) {
    auto state = state_of(args);
    auto values = texts<3>(args, {"sessionId", "workspaceRoot", "toolName"});
    auto pattern = args.optional<std::string>("pathPattern");
    if (!state || !values || !pattern)
        co_return util::fail(!state ? state.error() : !values ? values.error() : pattern.error());
    auto job = [s = *state, v = *values, p = *pattern]() -> util::Result<Json> {
        RDZ_TRY(chat::rules::add_workspace_rule_impl(*s, v[0], v[1], v[2], p));
        return Json(nullptr);
    };
    co_return co_await on_pool(std::move(job));
}

asio::awaitable<util::Result<Json>> remove_workspace_rule_v2(CommandArgs args) {
    auto state = state_of(args);
    auto values = texts<2>(args, {"sessionId", "workspaceRoot"});
    auto index = args.required<std::uint64_t>("ruleIndex");
    if (!state || !values || !index)
        co_return util::fail(!state ? state.error() : !values ? values.error() : index.error());
    auto job = [s = *state, v = *values, i = *index]() -> util::Result<Json> {
        RDZ_TRY(chat::rules::remove_workspace_rule(*s, v[0], v[1], i));
        return Json(nullptr);
    };
    co_return co_await on_pool(std::move(job));
}

asio::awaitable<util::Result<Json>> clear_workspace_rules_v2(CommandArgs args) {
    auto state = state_of(args);
    auto values = texts<2>(args, {"sessionId", "workspaceRoot"});
    if (!state || !values)
        co_return util::fail(!state ? state.error() : values.error());
    auto job = [s = *state, v = *values]() -> util::Result<Json> {
        RDZ_TRY(chat::rules::clear_workspace_rules(*s, v[0], v[1]));
        return Json(nullptr);
    };
    co_return co_await on_pool(std::move(job));
}

// Whether the workspace's rules file is applied: "none", "trusted" or "untrusted".
asio::awaitable<util::Result<Json>> get_workspace_rules_trust(CommandArgs args) {
    auto root = args.required<std::string>("workspaceRoot");
    if (!root)
        co_return util::fail(root.error());
    auto job = [r = *root]() -> util::Result<Json> {
        switch (chat::permissions::workspace_rules_trust(r)) {
            case chat::permissions::RulesTrust::NoFile:
                return Json("none");
            case chat::permissions::RulesTrust::Trusted:
                return Json("trusted");
            case chat::permissions::RulesTrust::Untrusted:
                break;
        }
        return Json("untrusted");
    };
    co_return co_await on_pool(std::move(job));
}

// The user confirmed the workspace's rules file: it is applied from now on, also to the managers
// of sessions already loaded for that workspace.
asio::awaitable<util::Result<Json>> trust_workspace_rules(CommandArgs args) {
    auto state = state_of(args);
    auto root = args.required<std::string>("workspaceRoot");
    if (!state || !root)
        co_return util::fail(!state ? state.error() : root.error());
    auto job = [s = *state, r = *root]() -> util::Result<Json> {
        RDZ_TRY(chat::permissions::trust_workspace_rules(r));
        auto rules = RDZ_TRY(chat::permissions::load_workspace_rules(r));
        std::vector<std::string> sessions;
        {
            std::lock_guard lock(s->windows_mutex);
            for (const auto& [label, window] : s->windows)
                for (const auto& [id, runtime] : window.sessions)
                    if (runtime.working_dir == r)
                        sessions.push_back(id);
        }
        sessions.push_back(r);  // the settings page's own manager
        std::lock_guard lock(s->managers_mutex);
        for (const auto& id : sessions)
            if (auto it = s->managers.find(id); it != s->managers.end())
                (void)it->second->with_lock([&](radaviz::core::PermissionManager& m) { m.persisted_rules() = rules; });
        return Json(nullptr);
    };
    co_return co_await on_pool(std::move(job));
}

// ---- sessions ----

asio::awaitable<util::Result<Json>> get_session_metadata(CommandArgs args) {
    auto values = texts<2>(args, {"workingDir", "sessionId"});
    if (!values)
        co_return util::fail(values.error());
    auto job = [v = *values] { return chat::get_session_metadata(v[0], v[1]); };
    co_return co_await on_pool(std::move(job));
}

asio::awaitable<util::Result<Json>> update_ai_session_title(CommandArgs args) {
    auto values = texts<3>(args, {"workingDir", "sessionId", "title"});
    if (!values)
        co_return util::fail(values.error());
    auto job = [v = *values]() -> util::Result<Json> {
        RDZ_TRY(chat::update_ai_session_title(v[0], v[1], v[2]));
        return Json(nullptr);
    };
    co_return co_await on_pool(std::move(job));
}

asio::awaitable<util::Result<Json>> find_monetize_planning_session(CommandArgs args) {
    auto values = texts<2>(args, {"workingDir", "taskId"});
    if (!values)
        co_return util::fail(values.error());
    auto job = [v = *values] { return chat::find_monetize_planning_session(v[0], v[1]); };
    co_return co_await on_pool(std::move(job));
}

asio::awaitable<util::Result<Json>> delete_ai_session(CommandArgs args) {
    auto state = state_of(args);
    auto values = texts<2>(args, {"workingDir", "sessionId"});
    if (!state || !values)
        co_return util::fail(!state ? state.error() : values.error());
    auto job = [s = *state, v = *values, w = args.window_label()]() -> util::Result<Json> {
        RDZ_TRY(chat::delete_ai_session(*s, v[0], v[1], w));
        return Json(nullptr);
    };
    co_return co_await on_pool(std::move(job));
}

asio::awaitable<util::Result<Json>> clear_ai_session(CommandArgs args) {
    auto state = state_of(args);
    auto values = texts<2>(args, {"workingDir", "sessionId"});
    if (!state || !values)
        co_return util::fail(!state ? state.error() : values.error());
    auto job = [s = *state, v = *values, w = args.window_label()]() -> util::Result<Json> {
        RDZ_TRY(chat::clear_ai_session(*s, v[0], v[1], w));
        return Json(nullptr);
    };
    co_return co_await on_pool(std::move(job));
}

}  // namespace

void register_chat_interaction_commands(CommandRegistry& registry) {
    registry.add_async("list_pending_permissions", list_pending_permissions);
    registry.add_async("resolve_ai_permission_v2", resolve_ai_permission_v2);
    registry.add_async("resolve_ai_permission", resolve_ai_permission);
    registry.add_async("list_pending_user_questions", list_pending_user_questions);
    registry.add_async("reply_user_question", reply_user_question);
    registry.add_async("get_permission_mode_v2", get_permission_mode_v2);
    registry.add_async("set_permission_mode_v2", set_permission_mode_v2);
    registry.add_async("add_session_rule_v2", add_session_rule_v2);
    registry.add_async("get_workspace_rules_v2", get_workspace_rules_v2);
    registry.add_async("add_workspace_rule_v2", add_workspace_rule_v2);
    registry.add_async("remove_workspace_rule_v2", remove_workspace_rule_v2);
    registry.add_async("clear_workspace_rules_v2", clear_workspace_rules_v2);
    registry.add_async("get_workspace_rules_trust", get_workspace_rules_trust);
    registry.add_async("trust_workspace_rules", trust_workspace_rules);
    registry.add_async("get_session_metadata", get_session_metadata);
    registry.add_async("update_ai_session_title", update_ai_session_title);
    registry.add_async("find_monetize_planning_session", find_monetize_planning_session);
    registry.add_async("delete_ai_session", delete_ai_session);
    registry.add_async("clear_ai_session", clear_ai_session);
}

}  // namespace rudevezivi::commands
