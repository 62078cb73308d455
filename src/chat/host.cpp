#include "chat/host.hpp"
#include "chat/session_prompts.hpp"

#include "agent_tools/tools.hpp"

#include "chat/permissions.hpp"
#include "chat/provider_setup.hpp"
#include "chat/session_text.hpp"
#include "chat/session_policy.hpp"
#include "chat/stream.hpp"
#include "chat/interaction.hpp"
#include "radaviz/tools/registry.hpp"
#include "runtime/runtime.hpp"
#include "runtime/unbounded_channel.hpp"
#include "services/ai_config.hpp"
#include "services/hosted_service.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "task_database/ai_storage.hpp"
#include "task_database/task_database.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace rudevezivi::chat {
namespace {

namespace fs = std::filesystem;
namespace logging = services::logging;
namespace sc = services::session_constraints;
using radaviz::core::PermissionMode;
using task_database::AiStorage;
using task_database::StoredMessage;

constexpr std::string_view kTarget = "rudevezivi::commands::ai";
constexpr std::string_view kNoActive =
    "No active AI session. Please create or reload a session before sending a message.";

void ai_log(const std::string& workspace, logging::WorkspaceLogLevel level, std::string_view source,
            std::string_view message, const std::string& detail) {
    std::error_code error;
    if (!fs::is_directory(workspace, error))
        return;  // the log must not create a folder for a workspace that is gone
    (void)logging::write_workspace_log(logging::WorkspaceLogKind::Ai, workspace, level, source, message, detail);
}

util::Result<void> check_dir(const std::string& working_dir) {
    std::error_code error;
    if (!fs::exists(working_dir, error) || error)
        return util::fail(fmt::format("Directory does not exist: {}", working_dir));
    return {};
}


// The stored conversation as the model saw it: plain texts, consecutive turns of one role joined.
std::vector<radaviz::core::Message> history_from_store(const std::vector<StoredMessage>& stored) {
    std::vector<radaviz::core::Message> messages;
    for (const auto& message : stored) {
        const bool user = message.role == "user";
        if (!user && message.role != "assistant")
            continue;
        if (!user && message.content.empty())
            continue;
        const auto role = user ? radaviz::core::Role::User : radaviz::core::Role::Assistant;
        if (!messages.empty() && messages.back().role == role) {
            auto joined = messages.back().get_all_text() + "\n\n" + message.content;
            messages.back() = radaviz::core::Message{role, {std::move(joined)}, {}, {}, {}};
            continue;
        }
        messages.push_back(radaviz::core::Message{role, {message.content}, {}, {}, {}});
    }
    // A conversation ends on a user turn only while that turn is being answered.
    if (!messages.empty() && messages.back().role == radaviz::core::Role::User)
        messages.pop_back();
    return messages;
}

std::optional<std::string> not_available_yet(std::string_view session_type) {
    if (session_type != "monetize_planning" && session_type != "animation_story")
        return std::nullopt;
    return sc::process_msg(fmt::format("{} \xE4\xBC\x9A\xE8\xAF\x9D\xE6\x9A\x82\xE4\xB8\x8D\xE5\x8F\xAF\xE7\x94\xA8",
                                       session_type),
                           fmt::format("{} sessions are not available yet", session_type));
}

util::Result<std::string> system_prompt_for(std::string_view session_type, const std::string& working_dir,
                                            const std::optional<std::string>& template_id) {
    if (auto unavailable = not_available_yet(session_type))
        return util::fail(*unavailable);
    if (session_type == "publish")
        return build_publish_session_system_prompt(working_dir).into_system_prompt();
    if (session_type == "product_guide")
        return build_product_guide_session_system_prompt(working_dir).into_system_prompt();
    if (session_type == "prompt_tool_creation")
        return build_prompt_tool_creation_session_system_prompt(working_dir, template_id).into_system_prompt();
    if (session_type == "data_block")
        logging::info(kTarget, "[ai] Using data-block session constraints (skill.md)");
    auto constraints = RDZ_TRY(build_session_constraints(working_dir));
    return std::move(constraints).into_system_prompt();
}

// The model id sent through the hosted relay carries the effort as the relay reads it.
std::string relay_model_id(const services::ai_config::ProviderConfig& provider, const std::string& model,
                           radaviz::core::EffortLevel effort) {
    if (!provider.base_url || *provider.base_url != services::hosted_service::service_base_url() + "/v1")
        return model;
    using E = radaviz::core::EffortLevel;
    const std::string_view word = effort <= E::Low ? "low" : effort == E::Medium ? "medium" : "high";
    return fmt::format("{}#effort={}", model, word);
}

}  // namespace

util::Result<EngineRoute> configure_engine_route(const services::ai_config::ProviderConfig& provider,
                                                const std::string& model, std::string_view run_id,
                                                radaviz::tools::ToolContext& context,
                                                radaviz::query::QueryConfig& query) {
    auto setup = radaviz_provider::build_radaviz_provider_setup(provider.api_key, provider.base_url, provider.protocol,
                                                                provider.effort_level);
    if (!setup)
        return util::fail(setup.error());
    logging::info(kTarget, "Initializing Radaviz session {} with model: {}, protocol: {}, effort_level: {}", run_id,
                  model, provider.protocol, setup->effort.name());
    radaviz_provider::start_catalog_refresh();
    const auto model_id = relay_model_id(provider, model, setup->effort);
    EngineRoute route{setup->client, radaviz_provider::new_priced_cost_tracker(setup->provider_id.value_or("anthropic"), model)};
    context.cost_tracker = route.cost;
    if (setup->provider_id) {
        context.config.provider = setup->provider_id;
        logging::info(kTarget, "[RadavizSession] Session {} dispatched via non-Anthropic provider path (base_url={})",
                      run_id, provider.base_url ? fmt::format("Some(\"{}\")", *provider.base_url) : "None");
    }
    for (auto& [id, entry] : setup->provider_entries)
        context.config.provider_configs.insert_or_assign(id, entry);
    query.model = model_id;
    query.effort = setup->effort;
    query.provider_route = setup->provider_id.has_value();
    query.provider_registry = setup->registry;
    query.model_registry = radaviz_provider::context_window_registry(
        radaviz_provider::provider_key_for_protocol(provider.protocol), model_id);
    // An overloaded or failed upstream answer is retried, an overflowing context compacted.
    query.recover_failures = true;
    return route;
}

namespace {

util::Result<std::unique_ptr<RadavizSession>> build_session(
    const std::string& session_id, const std::string& working_dir, const std::string& session_type,
    const services::ai_config::ProviderConfig& provider, std::string model, std::string system_prompt,
    std::vector<radaviz::core::Message> messages, std::shared_ptr<radaviz::core::SharedPermissionManager> manager) {
    auto session = std::make_unique<RadavizSession>();
    session->id = session_id;
    session->working_dir = working_dir;
    session->session_type = session_type;
    session->model = std::move(model);
    session->system_prompt = std::move(system_prompt);
    session->messages = std::move(messages);
    session->tools = std::make_shared<radaviz::tools::ToolList>(tools_for_session_type(session_type));
    session->manager = manager;
    auto& context = session->tool_context;
    std::error_code error;
    context.working_dir = fs::canonical(working_dir, error);
    if (error)
        return util::fail(error.message());
    context.session_id = session_id;
    context.permission_manager = manager;
    context.permission_handler = std::make_shared<permissions::RudeveziviPermissionHandler>(context.working_dir, manager);
    // Calls that need the user's consent wait for the window's answer; questions go to the window.
    context.non_interactive = false;
    context.pending_permissions = std::make_shared<radaviz::tools::PendingPermissionStore>();
    context.user_question_tx = QuestionChannel(64);
    auto route = configure_engine_route(provider, session->model, session_id, context, session->query);
    if (!route)
        return util::fail(route.error());
    session->client = route->client;
    session->cost = route->cost;
    context.cost_tracker = session->cost;
    auto& query = session->query;
    query.max_turns = 80;
    query.working_directory = context.working_dir.string();
    query.custom_system_prompt = session->system_prompt;
    query.workspace_roots = {context.working_dir.string()};
    return session;
}

util::Result<services::ai_config::ProviderConfig> resolve_provider(const std::optional<std::string>& provider_id) {
    auto settings = services::ai_config::load_config();
    if (!settings)
        return util::fail(fmt::format("Failed to load AI settings: {}", settings.error()));
    if (provider_id && !provider_id->empty()) {
        if (services::ai_config::is_managed_id(*provider_id)) {
            if (auto managed = services::ai_config::managed_provider_config(*provider_id))
                return *managed;
        }
        for (const auto& provider : settings->providers)
            if (provider.id == *provider_id)
                return provider;
        return util::fail(fmt::format("Configured provider '{}' for this session no longer exists", *provider_id));
    }
    if (auto active = services::ai_config::resolve_active_provider())
        return *active;
    return util::fail(std::string("No active provider configured. Please configure AI providers in settings."));
}

// The workspace's chat store, its database schema applied first.
util::Result<AiStorage> open_storage(const std::string& working_dir) {
    auto storage = RDZ_TRY(AiStorage::open(working_dir));
    auto db = task_database::TaskDatabase::open(storage.db_path());
    if (!db)
        return util::fail(db.error().message);
    return storage;
}

bool is_terminal_status(std::string_view status) {
    return status == "completed" || status == "cancelled" || status == "error";
}

}  // namespace

std::shared_ptr<radaviz::core::SharedPermissionManager> get_or_create_permission_manager(
    AiState& state, const std::string& session_id, const std::string& working_dir, PermissionMode mode) {
    std::lock_guard lock(state.managers_mutex);
    if (auto it = state.managers.find(session_id); it != state.managers.end())
        return it->second;
    logging::info(kTarget, "[ai] Creating new permission manager for session {} with mode {}", session_id,
                  radaviz::core::config::display_name(mode));
    radaviz::core::PermissionManager manager(mode, std::vector<radaviz::core::PermissionRule>{});
    if (auto rules = permissions::load_applicable_workspace_rules(working_dir)) {
        manager.persisted_rules() = std::move(*rules);
        logging::info(kTarget, "[ai] Loaded {} workspace rules for session {}", manager.persisted_rules().size(),
                      session_id);
    } else {
        logging::warn(kTarget, "[ai] Failed to load workspace rules for session {}: {}", session_id, rules.error());
    }
    auto shared = std::make_shared<radaviz::core::SharedPermissionManager>(std::move(manager));
    state.managers.emplace(session_id, shared);
    return shared;
}

// ---- admission ----

std::optional<SessionStartRejection> session_start_rejection(const WindowAiRuntimeState* window,
                                                             std::string_view session_id) {
    if (!window)
        return SessionStartRejection::WindowMissing;
    auto it = window->sessions.find(std::string(session_id));
    if (it == window->sessions.end())
        return SessionStartRejection::SessionMissing;
    if (it->second.active_request_id)
        return SessionStartRejection::SessionBusy;
    std::size_t running = 0;
    for (const auto& [id, runtime] : window->sessions)
        if (runtime.working_dir == it->second.working_dir && runtime.active_request_id)
            ++running;
    if (running >= kParallelLimit)
        return SessionStartRejection::ParallelLimit;
    return std::nullopt;
}

std::string session_start_rejection_error(SessionStartRejection rejection) {
    switch (rejection) {
        case SessionStartRejection::WindowMissing:
            return std::string(kNoActive);
        case SessionStartRejection::SessionMissing:
            return "AI session is no longer loaded. Please reload the session before sending a message.";
        case SessionStartRejection::SessionBusy:
            return "Another AI request is already in progress";
        case SessionStartRejection::ParallelLimit:
            break;
    }
    return sc::process_msg(fmt::format("\xE6\x9C\x80\xE5\xA4\x9A\xE5\x90\x8C\xE6\x97\xB6\xE8\xBF\x90\xE8\xA1\x8C {} "
                                       "\xE4\xB8\xAA\xE4\xBC\x9A\xE8\xAF\x9D\xEF\xBC\x8C\xE8\xAF\xB7\xE5\x85\x88\xE5"
                                       "\x88\x87\xE5\x88\xB0\xE6\x9F\x90\xE4\xB8\xAA\xE4\xBC\x9A\xE8\xAF\x9D\xE5\x81"
                                       "\x9C\xE6\xAD\xA2",
                                       kParallelLimit),
                           fmt::format("At most {} sessions can run at once. Please stop one before sending.",
                                       kParallelLimit));
}

std::string_view rejection_name(SessionStartRejection rejection) {
    switch (rejection) {
        case SessionStartRejection::WindowMissing:
            return "WindowMissing";
        case SessionStartRejection::SessionMissing:
            return "SessionMissing";
        case SessionStartRejection::SessionBusy:
            return "SessionBusy";
        case SessionStartRejection::ParallelLimit:
            return "ParallelLimit";
    }
    return "";
}

PermissionMode permission_mode_for_session_type(std::string_view type) {
    if (type == "publish" || type == "monetize_planning")
        return PermissionMode::BypassPermissions;
    if (type == "data_block" || type == "product_guide" || type == "animation_story" || type == "prompt_tool_creation")
        return PermissionMode::AcceptEdits;
    return PermissionMode::Default;
}

// ---- tools and provider ----

const std::vector<std::string>& base_tool_names() {
    static const std::vector<std::string> names = {
        "Read",           "Edit",          "Write",         "Bash",           "Glob",
        "Grep",           "AskUserQuestion", "PublishToPlatform", "SendFeishuMessage", "ListManagedAccounts",
        "FetchContentStats", "ListPublishedContent", "SearchContent", "FollowUser", "UnfollowUser",
        "CommentOnPost",  "WriteCsvRow",   "FetchPostComments", "ResolveInstance"};
    return names;
}

radaviz::tools::ToolList tools_for_session_type(std::string_view session_type) {
    std::vector<std::string> wanted = base_tool_names();
    if (session_type == "data_block")
        wanted.insert(wanted.end(), {"CreateTask", "SetSessionTitle"});
    else if (session_type == "prompt_tool_creation")
        wanted.push_back("CreateTask");
    auto available = radaviz::tools::all_tools();
    for (auto& tool : agent_tools::app_tools())
        available.push_back(std::move(tool));
    radaviz::tools::ToolList tools;
    for (const auto& name : wanted) {
        auto it = std::find_if(available.begin(), available.end(),
                               [&](const auto& tool) { return tool && tool->name() == name; });
        if (it == available.end()) {
            logging::info(kTarget, "[RadavizSession] tool {} is not available in this build; left out", name);
            continue;
        }
        tools.push_back(std::move(*it));
    }
    return tools;
}

util::Result<std::shared_ptr<radaviz::api::AnthropicClient>> build_client(
    const services::ai_config::ProviderConfig& provider) {
    auto config = radaviz::api::ClientConfig::defaults();
    config.api_key = provider.api_key;
    config.api_base = provider.base_url && !provider.base_url->empty() ? *provider.base_url
                                                                       : std::string("https://api.anthropic.com");
    while (config.api_base.ends_with('/'))
        config.api_base.pop_back();
    auto client = radaviz::api::AnthropicClient::create(std::move(config));
    if (!client)
        return util::fail(client.error());
    return std::make_shared<radaviz::api::AnthropicClient>(std::move(*client));
}

// ---- sessions ----

util::Result<std::string> create_new_session(AiState& state, const CreateSessionOptions& options) {
    std::optional<std::string> old_session;
    {
        std::lock_guard lock(state.windows_mutex);
        if (auto it = state.windows.find(options.window_label); it != state.windows.end())
            old_session = it->second.active_session_id;
    }
    logging::info(kTarget, "[ai] create_new_session called: workspace={}, window={}, old_session_id={}, session_type={}",
                  options.working_dir, options.window_label, old_session.value_or("None"), options.session_type);
    // Checked before the log line: writing the workspace log would create the folder.
    RDZ_TRY(check_dir(options.working_dir));
    ai_log(options.working_dir, logging::WorkspaceLogLevel::Info, "ai.session", "Creating AI session",
           fmt::format("window={} session_type={}", options.window_label, options.session_type));
    auto provider = services::ai_config::resolve_active_provider();
    if (!provider)
        return util::fail(std::string("No active provider configured. Please configure AI providers in settings."));
    logging::info(kTarget, "[ai] create_new_session active provider: id={}, name={}, protocol={}, effort_level={}",
                  provider->id, provider->name, provider->protocol, provider->effort_level);
    if (auto unavailable = not_available_yet(options.session_type))
        return util::fail(*unavailable);
    auto prompt = RDZ_TRY(system_prompt_for(options.session_type, options.working_dir, options.template_id));
    const auto mode = permission_mode_for_session_type(options.session_type);
    const auto session_id = "session-" + util::uuid_v4();
    const auto now = util::now_ms();
    auto storage = RDZ_TRY(open_storage(options.working_dir));
    const auto title = sc::prompt_lang_dir() == "en" ? std::string("New Session")
                                                     : std::string(task_database::ai_storage::chinese_default_title);
    task_database::CreateSessionInput input;
    input.id = session_id;
    input.title = title;
    input.model = provider->model;
    input.session_type = options.session_type;
    input.provider_id = provider->id;
    input.system_prompt = prompt;
    input.created_at = now;
    input.updated_at = now;
    RDZ_TRY(storage.create_session(std::move(input)));
    auto manager = get_or_create_permission_manager(state, session_id, options.working_dir, mode);
    auto session = build_session(session_id, options.working_dir, options.session_type, *provider, provider->model,
                                 prompt, {}, manager);
    if (!session)
        return util::fail(fmt::format("Failed to create AI session: {}", session.error()));
    {
        std::lock_guard lock(state.windows_mutex);
        auto& window = state.windows[options.window_label];
        if (window.sessions.contains(session_id))
            return util::fail(fmt::format("AI session {} is already loaded", session_id));
        SessionRuntime runtime;
        runtime.session = std::move(*session);
        runtime.working_dir = options.working_dir;
        if (options.activate || !window.active_session_id) {
            window.active_session_id = session_id;
            window.active_working_dir = options.working_dir;
        }
        auto questions = runtime.session->tool_context.user_question_tx;
        window.sessions.emplace(session_id, std::move(runtime));
        register_question_receiver(state, session_id, questions);
    }
    ai_log(options.working_dir, logging::WorkspaceLogLevel::Info, "ai.session", "Created AI session",
           fmt::format("window={} session_id={} session_type={}", options.window_label, session_id,
                       options.session_type));
    logging::info(kTarget, "[ai] create_new_session completed: workspace={}, session_id={}, session_type={}",
                  options.working_dir, session_id, options.session_type);
    return session_id;
}

util::Result<util::Json> load_ai_session(AiState& state, const std::string& working_dir, const std::string& session_id) {
    logging::info(kTarget, "[ai] load_ai_session called: workspace={}, session_id={}", working_dir, session_id);
    RDZ_TRY(check_dir(working_dir));
    auto storage = RDZ_TRY(open_storage(working_dir));
    auto loaded = RDZ_TRY(storage.load_session(session_id));
    bool running = false;
    {
        std::lock_guard lock(state.requests_mutex);
        running = state.requests.contains(session_id);
    }
    if (!running) {
        for (auto it = loaded.messages.rbegin(); it != loaded.messages.rend(); ++it) {
            if (it->role != "assistant")
                continue;
            if (!it->status || is_terminal_status(*it->status))
                break;
            if (*it->status == "interrupted") {
                loaded.interrupted = true;
                break;
            }
            if (!it->id) {
                logging::warn(kTarget,
                              "[ai] load_ai_session: unfinished assistant message has no id, skip interrupted mark: "
                              "session_id={}",
                              session_id);
                break;
            }
            if (auto written = storage.update_message_status(*it->id, "interrupted"); written) {
                logging::info(kTarget,
                              "[ai] load_ai_session: marked unfinished round interrupted: session_id={}, "
                              "message_id={}, previous_status={}",
                              session_id, *it->id, *it->status);
                it->status = "interrupted";
                loaded.interrupted = true;
            } else {
                logging::error(kTarget,
                               "[ai] load_ai_session: failed to persist interrupted status: session_id={}, "
                               "message_id={}, error={}",
                               session_id, *it->id, written.error());
            }
            break;
        }
    }
    logging::info(kTarget, "[ai] load_ai_session completed: workspace={}, session_id={}, message_count={}, interrupted={}",
                  working_dir, session_id, loaded.messages.size(), loaded.interrupted);
    util::Json json;
    task_database::to_json(json, loaded);
    return json;
}

util::Result<std::unique_ptr<RadavizSession>> build_runtime_session(AiState& state, const std::string& session_id,
                                                                    const std::string& working_dir) {
    RDZ_TRY(check_dir(working_dir));
    auto storage = RDZ_TRY(open_storage(working_dir));
    auto metadata = RDZ_TRY(storage.get_session_metadata(session_id));
    if (auto unavailable = not_available_yet(metadata.session_type))
        return util::fail(*unavailable);
    auto manager = get_or_create_permission_manager(state, session_id, working_dir,
                                                    permission_mode_for_session_type(metadata.session_type));
    auto loaded = RDZ_TRY(storage.load_session(session_id));
    auto config = RDZ_TRY(storage.get_session_runtime_config(session_id));
    if (!config)
        return util::fail(fmt::format("Session not found: {}", session_id));
    auto provider = RDZ_TRY(resolve_provider(config->provider_id));
    logging::info(kTarget, "[ai] build_runtime_session provider: id={}, name={}, protocol={}, effort_level={}",
                  provider.id, provider.name, provider.protocol, provider.effort_level);
    auto session = build_session(session_id, working_dir, metadata.session_type, provider, config->model,
                                 config->system_prompt.value_or(""), history_from_store(loaded.messages), manager);
    if (!session)
        return util::fail(fmt::format("Failed to activate AI session: {}", session.error()));
    return std::move(*session);
}

util::Result<void> load_session_runtime(AiState& state, const std::string& window_label, const std::string& session_id,
                                        const std::string& working_dir, bool activate) {
    auto session = RDZ_TRY(build_runtime_session(state, session_id, working_dir));
    std::lock_guard lock(state.windows_mutex);
    if (auto it = state.windows.find(window_label); it != state.windows.end() && it->second.sessions.contains(session_id)) {
        auto& runtime = it->second.sessions.at(session_id);
        if (activate) {
            if (runtime.working_dir != working_dir)
                return util::fail(fmt::format("AI session {} belongs to a different workspace", session_id));
            it->second.active_session_id = session_id;
            it->second.active_working_dir = working_dir;
        }
        logging::info(kTarget, "[ai] load_session_runtime: session {} already loaded, discarded new runtime", session_id);
        return {};
    }
    for (const auto& [label, window] : state.windows)
        if (label != window_label && window.sessions.contains(session_id))
            return util::fail(fmt::format("AI session {} is already loaded in another window ({})", session_id, label));
    auto& window = state.windows[window_label];
    SessionRuntime runtime;
    runtime.session = std::move(session);
    runtime.working_dir = working_dir;
    auto questions = runtime.session->tool_context.user_question_tx;
    window.sessions.insert_or_assign(session_id, std::move(runtime));
    register_question_receiver(state, session_id, questions);
    if (activate || !window.active_session_id) {
        window.active_session_id = session_id;
        window.active_working_dir = working_dir;
    }
    return {};
}

util::Result<void> activate_ai_session(AiState& state, const std::string& window_label, const std::string& session_id,
                                       const std::string& working_dir) {
    bool loaded = false;
    {
        std::lock_guard lock(state.windows_mutex);
        auto& window = state.windows[window_label];
        if (auto it = window.sessions.find(session_id); it != window.sessions.end()) {
            if (it->second.working_dir != working_dir)
                return util::fail(fmt::format("AI session {} belongs to a different workspace", session_id));
            window.active_session_id = session_id;
            window.active_working_dir = working_dir;
            loaded = true;
        }
    }
    logging::info(kTarget, "[ai] activate_ai_session called: workspace={}, session_id={}, already_loaded={}",
                  working_dir, session_id, loaded);
    ai_log(working_dir, logging::WorkspaceLogLevel::Info, "ai.session", "Activating AI session",
           fmt::format("window={} session_id={}", window_label, session_id));
    if (!loaded)
        RDZ_TRY(load_session_runtime(state, window_label, session_id, working_dir, true));
    ai_log(working_dir, logging::WorkspaceLogLevel::Info, "ai.session", "Activated AI session",
           fmt::format("window={} session_id={}", window_label, session_id));
    return {};
}

util::Result<util::Json> list_ai_sessions(const std::string& working_dir, std::uint32_t limit, std::uint32_t offset,
                                          const std::optional<std::string>& search) {
    RDZ_TRY(check_dir(working_dir));
    auto storage = RDZ_TRY(open_storage(working_dir));
    auto sessions = RDZ_TRY(storage.query_sessions(limit, offset, search));
    util::Json list = util::Json::array();
    for (const auto& session : sessions) {
        util::Json json;
        task_database::to_json(json, session);
        list.push_back(std::move(json));
    }
    return list;
}

util::Result<util::Json> list_ai_session_states(AiState& state, const std::string& window_label) {
    util::Json list = util::Json::array();
    std::lock_guard lock(state.windows_mutex);
    auto it = state.windows.find(window_label);
    if (it == state.windows.end())
        return list;
    for (const auto& [id, runtime] : it->second.sessions)
        list.push_back(util::Json{{"session_id", id},
                                  {"status", runtime.active_request_id ? "working" : "idle"},
                                  {"status_text", runtime.active_request_id ? util::Json(session_status_text(id).value_or(""))
                                                                             : util::Json(nullptr)},
                                  {"active_request_id", runtime.active_request_id ? util::Json(*runtime.active_request_id)
                                                                                   : util::Json(nullptr)},
                                  {"started_at", runtime.request_started_at ? util::Json(*runtime.request_started_at)
                                                                            : util::Json(nullptr)},
                                  {"is_active", it->second.active_session_id == id}});
    return list;
}

bool cancel_ai_message(AiState& state, const std::string& session_id) {
    std::lock_guard lock(state.requests_mutex);
    auto it = state.requests.find(session_id);
    if (it == state.requests.end())
        return false;
    logging::info(kTarget, "[ai] cancel_ai_message: session_id={}, request_id={}", session_id, it->second.request_id);
    it->second.cancel.cancel();
    return true;
}

// ---- sending ----

namespace {

struct RequestTask {
    AiState* state;
    Emit emit;
    std::unique_ptr<RadavizSession> session;
    std::string request_id;
    std::string window_label;
    std::string session_id;
    std::string working_dir;
    std::string message;
    std::vector<task_database::PreparedAttachment> attachments;
    runtime::CancellationToken cancel;
};

boost::asio::awaitable<void> run_request(std::shared_ptr<RequestTask> task) {
    logging::info(kTarget, "[ai] send_ai_message task started: request_id={}, window={}, session_id={}",
                  task->request_id, task->window_label, task->session_id);
    task->emit("ai-status-changed", util::Json{{"session_id", task->session_id}, {"status", "working"}});
    std::shared_ptr<RequestPumps> pumps;
    auto request_end = std::make_shared<std::optional<util::Json>>();
    if (!task->session) {
        ai_log(task->working_dir, logging::WorkspaceLogLevel::Error, "ai.request",
               "AI message request aborted without active session",
               fmt::format("window={} request_id={}", task->window_label, task->request_id));
    } else {
        pumps = start_request_pumps(*task->state, task->emit, task->window_label, task->request_id, task->session_id,
                                    task->working_dir, task->session->tool_context.pending_permissions);
        // The end of the request reaches the window only once the session is back in its runtime, so
        // a message sent right after it is not refused as concurrent.
        Emit turn_emit = [held = request_end, emit = task->emit](std::string_view name, const util::Json& payload) {
            if (name == "ai-request-end") {
                *held = payload;
                return;
            }
            emit(name, payload);
        };
        auto turn = send_message(*task->session, turn_emit, task->message, task->attachments, task->request_id,
                                 task->cancel);
        auto result = co_await std::move(turn);
        const auto chars = util::Json(task->message).get<std::string>().size();
        if (result)
            ai_log(task->working_dir, logging::WorkspaceLogLevel::Info, "ai.request", "Completed AI message request",
                   fmt::format("window={} session_id={} request_id={} message_chars={}", task->window_label,
                               task->session_id, task->request_id, chars));
        else
            ai_log(task->working_dir, logging::WorkspaceLogLevel::Error, "ai.request", "AI message request failed",
                   fmt::format("window={} session_id={} request_id={} error={}", task->window_label,
                               task->session_id, task->request_id, result.error()));
    }
    // The request stops being in flight first; its pumps see that within one poll and end before
    // the session (with its prompt store and question channel) goes back to its runtime.
    {
        std::lock_guard lock(task->state->requests_mutex);
        if (auto it = task->state->requests.find(task->session_id);
            it != task->state->requests.end() && it->second.request_id == task->request_id)
            task->state->requests.erase(it);
    }
    if (pumps)
        co_await pumps->wait();
    bool emit_idle = false;
    {
        std::lock_guard lock(task->state->windows_mutex);
        auto window = task->state->windows.find(task->window_label);
        SessionRuntime* runtime = nullptr;
        if (window != task->state->windows.end())
            if (auto it = window->second.sessions.find(task->session_id); it != window->second.sessions.end())
                runtime = &it->second;
        if (runtime && runtime->active_request_id == task->request_id) {
            runtime->session = std::move(task->session);
            runtime->cancel.reset();
            runtime->active_request_id.reset();
            runtime->request_started_at.reset();
        } else {
            logging::warn(kTarget,
                          "[ai] Discarding finished runtime: session {} during request_id={}, window={}, "
                          "session_id={}",
                          runtime ? "entry was replaced" : "runtime was reset", task->request_id,
                          task->window_label, task->session_id);
        }
        emit_idle = !runtime || !runtime->active_request_id;
    }
    clear_session_status_text(task->session_id);
    release_permissions(*task->state, task->session_id, task->request_id);
    remove_questions(*task->state, task->session_id, task->request_id);
    if (*request_end)
        task->emit("ai-request-end", **request_end);
    if (emit_idle)
        task->emit("ai-status-changed", util::Json{{"session_id", task->session_id}, {"status", "idle"}});
    logging::info(kTarget, "[ai] send_ai_message task finished: request_id={}, window={}, session_id={}",
                  task->request_id, task->window_label, task->session_id);
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

}  // namespace

boost::asio::awaitable<util::Result<util::Json>> send_ai_message(AiState& state, SendMessageInput input, Emit emit) {
    std::string session_id;
    if (input.session_id) {
        session_id = *input.session_id;
    } else {
        std::lock_guard lock(state.windows_mutex);
        auto it = state.windows.find(input.window_label);
        if (it == state.windows.end() || !it->second.active_session_id)
            co_return util::fail(std::string(kNoActive));
        session_id = *it->second.active_session_id;
    }
    bool loaded = false;
    {
        std::lock_guard lock(state.windows_mutex);
        auto it = state.windows.find(input.window_label);
        loaded = it != state.windows.end() && it->second.sessions.contains(session_id);
    }
    if (!loaded) {
        auto job = [&] { return load_session_runtime(state, input.window_label, session_id, input.working_dir, false); };
        auto done = co_await runtime::spawn_blocking(std::move(job));
        if (!done)
            co_return util::fail(done.error());
    }
    std::string session_dir;
    bool busy = false;
    {
        std::lock_guard lock(state.windows_mutex);
        auto window = state.windows.find(input.window_label);
        if (window == state.windows.end() || !window->second.sessions.contains(session_id))
            co_return util::fail(std::string(kNoActive));
        const auto& runtime = window->second.sessions.at(session_id);
        session_dir = runtime.working_dir;
        busy = runtime.active_request_id.has_value();
    }
    logging::info(kTarget, "[ai] send_ai_message called: window={}, session_id={}, message_len={}, session_working_dir={}, "
                  "target_in_flight={}",
                  input.window_label, session_id, char_count(input.message), session_dir, busy);
    if (session_dir != input.working_dir) {
        logging::error(kTarget, "[ai] send_ai_message rejected: workspace mismatch for window={} session={}; session={}, "
                       "requested={}",
                       input.window_label, session_id, session_dir, input.working_dir);
        ai_log(input.working_dir, logging::WorkspaceLogLevel::Error, "ai.request",
               "Rejected AI message due to workspace mismatch",
               fmt::format("window={} session_id={} session_working_dir={} requested_working_dir={}",
                           input.window_label, session_id, session_dir, input.working_dir));
        co_return util::fail(std::string(
            "AI session does not belong to the current workspace. Please reload or create a session in this workspace."));
    }
    if (busy) {
        ai_log(input.working_dir, logging::WorkspaceLogLevel::Error, "ai.request", "Rejected concurrent AI message",
               fmt::format("window={} session_id={}", input.window_label, session_id));
        co_return util::fail(std::string("Another AI request is already in progress"));
    }
    std::vector<task_database::PreparedAttachment> prepared;
    if (!input.attachments.empty()) {
        auto job = [dir = input.working_dir, session_id, inputs = input.attachments] {
            return workspace::attachment_service::prepare(dir, session_id, inputs);
        };
        auto done = co_await runtime::spawn_blocking(std::move(job));
        // A failed job and a refused attachment both arrive as the error text.
        if (!done) {
            ai_log(input.working_dir, logging::WorkspaceLogLevel::Error, "ai.request", "Attachment preparation failed",
                   done.error());
            co_return util::fail(done.error());
        }
        prepared = std::move(*done);
    }
    auto task = std::make_shared<RequestTask>();
    task->attachments = prepared;
    task->state = &state;
    task->emit = std::move(emit);
    task->request_id = util::uuid_v4();
    task->window_label = input.window_label;
    task->session_id = session_id;
    task->working_dir = session_dir;
    task->message = input.message;
    ai_log(input.working_dir, logging::WorkspaceLogLevel::Info, "ai.request", "Starting AI message request",
           fmt::format("window={} session_id={} request_id={} message_chars={}", input.window_label, session_id,
                       task->request_id, char_count(input.message)));
    {
        std::lock_guard lock(state.windows_mutex);
        auto window = state.windows.find(input.window_label);
        const WindowAiRuntimeState* window_state = window == state.windows.end() ? nullptr : &window->second;
        if (auto rejection = session_start_rejection(window_state, session_id)) {
            logging::warn(kTarget, "[ai] send_ai_message rejected in critical section: window={}, session_id={}, reason={}",
                          input.window_label, session_id, rejection_name(*rejection));
            co_return util::fail(session_start_rejection_error(*rejection));
        }
        auto& runtime = window->second.sessions.at(session_id);
        runtime.cancel = task->cancel;
        runtime.active_request_id = task->request_id;
        runtime.request_started_at = util::now_ms();
        task->session = std::move(runtime.session);
    }
    {
        std::lock_guard lock(state.requests_mutex);
        state.requests.insert_or_assign(session_id,
                                        InFlightRequestContext{task->cancel, task->request_id, session_id, input.working_dir});
    }
    logging::info(kTarget, "[ai] send_ai_message prepared request_id={} for window={}", task->request_id, input.window_label);
    auto request_id = task->request_id;
    auto factory = [task]() { return run_request(task); };
    if (auto spawned = runtime::global().spawn("chat request " + request_id, std::move(factory)); !spawned) {
        // Not started (the application is shutting down): hand the session back and refuse.
        logging::error(kTarget, "[ai] cannot start the request task: {}", spawned.error());
        {
            std::lock_guard lock(state.windows_mutex);
            auto window = state.windows.find(input.window_label);
            if (window != state.windows.end())
                if (auto it = window->second.sessions.find(session_id); it != window->second.sessions.end()) {
                    it->second.session = std::move(task->session);
                    it->second.active_request_id.reset();
                    it->second.cancel.reset();
                    it->second.request_started_at.reset();
                }
        }
        {
            std::lock_guard lock(state.requests_mutex);
            state.requests.erase(session_id);
        }
        co_return util::fail(spawned.error());
    }
    logging::info(kTarget, "[ai] send_ai_message returning request_id={} for window={}", request_id, input.window_label);
    util::Json reply_attachments = util::Json::array();
    for (const auto& attachment : prepared)
        reply_attachments.push_back(workspace::attachment_service::to_json(attachment));
    co_return util::Json{{"request_id", request_id}, {"attachments", reply_attachments}};
}

}  // namespace rudevezivi::chat
