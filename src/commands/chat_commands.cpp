#include "commands/chat_commands.hpp"

#include "chat/host.hpp"
#include "chat/interaction.hpp"
#include "chat/session_admin.hpp"
#include "runtime/runtime.hpp"
#include "shell/app_events.hpp"
#include "shell/app_handle.hpp"

namespace rudevezivi::commands {
namespace {

namespace asio = boost::asio;
using chat::AiState;

util::Result<AiState*> ai_state(const CommandArgs& args) {
    auto* state = args.app() ? args.app()->try_state<AiState>() : nullptr;
    if (!state)
        return util::fail(std::string("AI state is not available"));
    return state;
}

chat::Emit emitter(const CommandArgs& args) {
    shell::AppHandle* app = args.app();
    return [app](std::string_view name, const Json& payload) {
        if (app)
            shell::app_events::publish_json(*app, name, payload);
    };
}

// Runs a blocking chat operation on the blocking pool and passes its result on.
template <class F>
asio::awaitable<util::Result<Json>> blocking(F fn) {
    auto done = co_await runtime::spawn_blocking(std::move(fn));
    if (!done)
        co_return util::fail(done.error());
    co_return std::move(*done);
}

asio::awaitable<util::Result<Json>> create_new_session(CommandArgs args) {
    auto state = ai_state(args);
    auto dir = args.required<std::string>("workingDir");
    auto type = args.optional<std::string>("sessionType");
    auto template_id = args.optional<std::string>("templateId");
    auto activate = args.optional<bool>("activate");
    if (!state || !dir || !type || !template_id || !activate)
        co_return util::fail(!state ? state.error()
                             : !dir ? dir.error()
                             : !type ? type.error()
                             : !template_id ? template_id.error()
                                            : activate.error());
    chat::CreateSessionOptions options;
    options.working_dir = *dir;
    options.window_label = args.window_label();
    options.session_type = type->value_or("general");
    options.template_id = *template_id;
    options.activate = activate->value_or(true);
    auto job = [s = *state, options]() -> util::Result<Json> {
        auto id = RDZ_TRY(chat::create_new_session(*s, options));
        return Json(id);
    };
    co_return co_await blocking(std::move(job));
}

asio::awaitable<util::Result<Json>> load_ai_session(CommandArgs args) {
    auto state = ai_state(args);
    auto dir = args.required<std::string>("workingDir");
    auto id = args.required<std::string>("sessionId");
    if (!state || !dir || !id)
        co_return util::fail(!state ? state.error() : !dir ? dir.error() : id.error());
    auto job = [s = *state, d = *dir, i = *id] { return chat::load_ai_session(*s, d, i); };
    co_return co_await blocking(std::move(job));
}

asio::awaitable<util::Result<Json>> activate_ai_session(CommandArgs args) {
    auto state = ai_state(args);
    auto dir = args.required<std::string>("workingDir");
    auto id = args.required<std::string>("sessionId");
    if (!state || !dir || !id)
        co_return util::fail(!state ? state.error() : !dir ? dir.error() : id.error());
    auto job = [s = *state, d = *dir, i = *id, w = args.window_label()]() -> util::Result<Json> {
        RDZ_TRY(chat::activate_ai_session(*s, w, i, d));
        return Json(nullptr);
    };
    co_return co_await blocking(std::move(job));
}

asio::awaitable<util::Result<Json>> list_ai_sessions(CommandArgs args) {
    auto dir = args.required<std::string>("workingDir");
    auto limit = args.optional<std::uint32_t>("limit");
    auto offset = args.optional<std::uint32_t>("offset");
    auto search = args.optional<std::string>("search");
    if (!dir || !limit || !offset || !search)
        co_return util::fail(!dir ? dir.error() : !limit ? limit.error() : !offset ? offset.error() : search.error());
    auto job = [d = *dir, l = limit->value_or(50), o = offset->value_or(0), q = *search] {
        return chat::list_ai_sessions(d, l, o, q);
    };
    co_return co_await blocking(std::move(job));
}

asio::awaitable<util::Result<Json>> list_ai_session_states(CommandArgs args) {
    auto state = ai_state(args);
    if (!state)
        co_return util::fail(state.error());
    co_return chat::session_states(**state, args.window_label());
}

asio::awaitable<util::Result<Json>> send_ai_message(CommandArgs args) {
    auto state = ai_state(args);
    auto message = args.required<std::string>("message");
    auto dir = args.required<std::string>("workingDir");
    auto session = args.optional<std::string>("sessionId");
    auto attachments = args.optional<Json>("attachments");
    if (!state || !message || !dir || !session || !attachments)
        co_return util::fail(!state ? state.error()
                             : !message ? message.error()
                             : !dir ? dir.error()
                             : !session ? session.error()
                                        : attachments.error());
    if (*attachments && !(**attachments).is_array())
        co_return util::fail(args.invalid("attachments", "invalid type: expected a sequence"));
    std::vector<workspace::attachment_service::AttachmentInput> inputs;
    if (*attachments) {
        for (std::size_t i = 0; i < (**attachments).size(); ++i) {
            auto parsed = workspace::attachment_service::attachment_input_from_json((**attachments)[i]);
            if (!parsed)
                co_return util::fail(args.invalid("attachments", fmt::format("[{}]: {}", i, parsed.error())));
            inputs.push_back(std::move(*parsed));
        }
    }
    chat::SendMessageInput input;
    input.window_label = args.window_label();
    input.session_id = *session;
    input.message = *message;
    input.working_dir = *dir;
    input.attachments = std::move(inputs);
    auto send = chat::send_ai_message(**state, std::move(input), emitter(args));
    co_return co_await std::move(send);
}

asio::awaitable<util::Result<Json>> cancel_ai_message(CommandArgs args) {
    auto state = ai_state(args);
    auto session = args.optional<std::string>("sessionId");
    if (!state || !session)
        co_return util::fail(!state ? state.error() : session.error());
    if (auto done = chat::cancel_request(**state, args.window_label(), *session); !done)
        co_return util::fail(done.error());
    co_return Json(nullptr);
}

}  // namespace

void register_chat_commands(CommandRegistry& registry) {
    registry.add_async("create_new_session", create_new_session);
    registry.add_async("load_ai_session", load_ai_session);
    registry.add_async("activate_ai_session", activate_ai_session);
    registry.add_async("list_ai_sessions", list_ai_sessions);
    registry.add_async("list_ai_session_states", list_ai_session_states);
    registry.add_async("send_ai_message", send_ai_message);
    registry.add_async("cancel_ai_message", cancel_ai_message);
    register_chat_interaction_commands(registry);
    register_chat_attachment_commands(registry);
}

}  // namespace rudevezivi::commands
