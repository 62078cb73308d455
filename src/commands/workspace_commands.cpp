#include "commands/workspace_commands.hpp"

#include "app_context/local_files.hpp"

#include "commands/task_commands.hpp"
#include "commands/token_usage_commands.hpp"
#include "runtime/runtime.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "shell/app_events.hpp"
#include "shell/app_handle.hpp"
#include "task_database/token_usage.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "workspace/clone.hpp"
#include "workspace/entries.hpp"
#include "workspace/events.hpp"
#include "workspace/messages.hpp"
#include "workspace/task_state.hpp"
#include "workspace/unified_timer_bridge.hpp"
#include "workspace/watcher.hpp"
#include "workspace/workspace_files.hpp"

#if __has_include("services/local_bridge/startup.hpp")
#include "services/local_bridge/startup.hpp"
#define RDZ_HAVE_LOCAL_BRIDGE_STARTUP 1
#endif

#include <sys/stat.h>

#include <future>
#include <mutex>

namespace rudevezivi::commands {

namespace {

namespace asio = boost::asio;
namespace logging = services::logging;
using services::session_constraints::process_msg;

constexpr std::string_view log_target = "rudevezivi::commands::workspace";

std::mutex g_override_mutex;
std::optional<WorkspaceStates> g_override;

shell::AppHandle* app_of(const CommandArgs& args) {
    return args.app() ? args.app() : shell::app_events::app_handle();
}

void ensure_sinks(const CommandArgs& args) {
    if (workspace::has_event_sinks())
        return;
    if (auto* app = app_of(args))
        install_workspace_event_sinks(*app);
}

bool exists_following(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

// Runs operation(path) on the blocking pool for the "path" argument and answers null.
asio::awaitable<util::Result<Json>> run_on_path(const CommandArgs& args,
                                                util::Result<void> (*operation)(const std::string&)) {
    auto path = args.required<std::string>("path");
    if (!path)
        co_return util::fail(path.error());
    auto job = [path = *path, operation]() -> util::Result<Json> {
        RDZ_TRY_VOID(operation(path));
        return Json(nullptr);
    };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

asio::awaitable<util::Result<Json>> initialize_workspace(CommandArgs args) {
    co_return co_await run_on_path(args, workspace::initialize_workspace);
}

asio::awaitable<util::Result<Json>> check_workspace_initialized(CommandArgs args) {
    auto path = args.required<std::string>("path");
    if (!path)
        co_return util::fail(path.error());
    co_return Json(exists_following((std::filesystem::path(*path) / ".rudevezivi.json").string()));
}

asio::awaitable<util::Result<Json>> check_directory_exists(CommandArgs args) {
    auto path = args.required<std::string>("path");
    if (!path)
        co_return util::fail(path.error());
    co_return Json(exists_following(*path));
}

asio::awaitable<util::Result<Json>> open_workspace_in_new_window(CommandArgs args) {
    auto* app = app_of(args);
    if (!app)
        co_return util::fail(std::string("Failed to create window: no application shell"));
    shell::WindowSpec spec;
    spec.label = "workspace-" + util::uuid_v4();
    spec.title = "Rudevezivi";
    spec.width = 1280;
    spec.height = 800;
    auto job = [app, spec]() -> util::Result<Json> {
        if (auto created = app->shell().create_window(spec); !created)
            return util::fail(fmt::format("Failed to create window: {}", created.error()));
        return Json(nullptr);
    };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

asio::awaitable<util::Result<Json>> start_workspace_watcher(CommandArgs args) {
    auto path = args.required<std::string>("path");
    if (!path)
        co_return util::fail(path.error());
    auto states = workspace_states(args);
    if (!states)
        co_return util::fail(states.error());
    ensure_sinks(args);
    const std::string label = args.window_label();
    auto job = [windows = states->windows, watchers = states->watchers, label, path = *path]() -> util::Result<Json> {
        auto root = RDZ_TRY(workspace::active_workspace_root(*windows, label));
        std::error_code ec;
        auto requested = std::filesystem::canonical(path, ec);
        if (ec)
            return util::fail(workspace::bilingual("无法解析工作区目录：{}", "Failed to resolve the workspace directory: {}",
                                                   ec.message()));
        logging::info(log_target, "[workspace_watcher] start requested window={} requested_path={} active_workspace_root={}",
                      label, requested.string(), root.string());
        if (requested != root) {
            logging::info(log_target,
                          "[workspace_watcher] reject start for window={} because requested_path != active_workspace_root",
                          label);
            return util::fail(workspace::bilingual("请求监视的工作区与当前窗口的工作区不一致",
                                                   "The workspace requested for watching does not match the current window's workspace"));
        }
        auto handle = RDZ_TRY(workspace::create_workspace_watcher(label, path));
        watchers->replace_for_window(label, path, std::move(handle));
        (void)logging::write_workspace_log(logging::WorkspaceLogKind::Workspace, path, logging::WorkspaceLogLevel::Info,
                                           "workspace.watcher", "Started workspace watcher", "window=" + label);
        return Json(nullptr);
    };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

asio::awaitable<util::Result<Json>> stop_workspace_watcher(CommandArgs args) {
    auto states = workspace_states(args);
    if (!states)
        co_return util::fail(states.error());
    const std::string label = args.window_label();
    logging::info(log_target, "[workspace_watcher] stop requested window={}", label);
    auto job = [windows = states->windows, watchers = states->watchers, label] {
        watchers->stop_for_window(label, windows->get_current_workspace(label));
    };
    co_await runtime::spawn_blocking(std::move(job));
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> get_current_workspace(CommandArgs args) {
    auto states = workspace_states(args);
    if (!states)
        co_return util::fail(states.error());
    auto current = states->windows->get_current_workspace(args.window_label());
    co_return current ? Json(*current) : Json(nullptr);
}

asio::awaitable<util::Result<Json>> set_current_workspace(CommandArgs args) {
    auto path = args.required<std::string>("path");
    if (!path)
        co_return util::fail(path.error());
    auto states = workspace_states(args);
    if (!states)
        co_return util::fail(states.error());
    ensure_sinks(args);
    auto switched = co_await workspace::set_current_workspace_for_window_label(*states->tasks, *states->windows,
                                                                              args.window_label(), *path);
    if (!switched)
        co_return util::fail(switched.error());
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> clear_current_workspace_command(CommandArgs args) {
    auto states = workspace_states(args);
    if (!states)
        co_return util::fail(states.error());
    co_await workspace::clear_current_workspace(*states->tasks, *states->windows, states->watchers, args.window_label());
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> get_recent_workspaces(CommandArgs) {
    auto job = []() -> util::Result<Json> {
        auto entries = RDZ_TRY(workspace::read_recent_workspaces());
        Json list = Json::array();
        for (const auto& entry : entries)
            list.push_back(workspace::to_json(entry));
        return list;
    };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

asio::awaitable<util::Result<Json>> delete_recent_workspace(CommandArgs args) {
    co_return co_await run_on_path(args, workspace::remove_recent_workspace);
}

asio::awaitable<util::Result<Json>> select_local_directory(CommandArgs args) {
    auto* app = app_of(args);
    if (!app)
        co_return util::fail(process_msg("此环境中无法打开文件夹选择器", "The folder picker is not available in this environment"));
    shell::FileDialogOptions options;
    options.directory = true;
    options.title = services::session_constraints::is_english_locale(services::session_constraints::resolve_system_language())
                        ? "Select Workspace Folder"
                        : "选择工作区文件夹";
    auto job = [app, options]() -> util::Result<Json> {
        auto promise = std::make_shared<std::promise<util::Result<std::optional<std::vector<std::string>>>>>();
        auto picked = promise->get_future();
        app->shell().file_dialog(options, [promise](util::Result<std::optional<std::vector<std::string>>> result) {
            promise->set_value(std::move(result));
        });
        auto result = picked.get();
        // A picker that cannot open is a failure the page handles (the browser shell has none);
        // only a real cancel answers null.
        if (!result)
            return util::fail(process_msg(fmt::format("无法打开系统文件夹选择器：{}", result.error()),
                                          fmt::format("The system folder picker cannot open: {}", result.error())));
        if (!*result || (*result)->empty())
            return Json(nullptr);
        return Json(util::to_valid_utf8((*result)->front()));
    };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

asio::awaitable<util::Result<Json>> clone_from_github(CommandArgs args) {
    auto url = args.required<std::string>("repositoryUrl");
    if (!url)
        co_return util::fail(url.error());
    auto target = args.required<std::string>("targetPath");
    if (!target)
        co_return util::fail(target.error());
    ensure_sinks(args);
    auto job = [url = *url, target = *target]() -> util::Result<Json> {
        auto cloned = RDZ_TRY(workspace::clone_repository(
            url, target, [](std::string line) { workspace::emit_event("clone-progress", Json(std::move(line))); }));
        RDZ_TRY_VOID(workspace::update_recent_workspaces(cloned));
        return Json(cloned);
    };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

workspace::TaskState* task_state() {
    auto* app = shell::app_events::app_handle();
    return app ? app->try_state<workspace::TaskState>() : nullptr;
}

// Runs fn(TaskDatabase&) on the blocking pool against the open workspace's database, holding the
// workspace slot, and converts its value to T; nothing when no workspace is open. A database
// error becomes its message.
template <class T, class F>
asio::awaitable<std::optional<util::Result<T>>> on_open_database(F fn) {
    auto* tasks = task_state();
    if (!tasks)
        co_return std::nullopt;
    auto guard = co_await tasks->get_context();
    if (!guard)
        co_return std::nullopt;
    auto db = guard->task_db();
    auto job = [db, fn = std::move(fn)]() -> util::Result<T> {
        auto result = db->with(fn);
        if (!result)
            return util::fail(result.error().message);
        return T(std::move(*result));
    };
    auto result = co_await runtime::spawn_blocking(std::move(job));
    // Filled branch by branch: g++ 12 warns of a maybe-uninitialized copy otherwise.
    std::optional<util::Result<T>> answer;
    if (result)
        answer.emplace(std::move(*result));
    else
        answer.emplace(util::fail(result.error()));
    co_return answer;
}

// Token usage commands reach the open workspace's database through the workspace slot.
void install_token_usage_backend() {
    TokenUsageBackend backend;
    backend.stats = [](std::optional<std::string> session_type)
        -> asio::awaitable<std::optional<util::Result<util::Json>>> {
        auto read = [session_type](task_database::TaskDatabase& d) { return d.get_token_usage_stats(session_type); };
        auto stats = on_open_database<util::Json>(std::move(read));
        co_return co_await std::move(stats);
    };
    backend.reset = [](std::optional<std::string> session_type)
        -> asio::awaitable<std::optional<util::Result<std::uint64_t>>> {
        auto reset = [session_type](task_database::TaskDatabase& d) { return d.reset_token_usage(session_type); };
        auto deleted = on_open_database<std::uint64_t>(std::move(reset));
        co_return co_await std::move(deleted);
    };
    set_token_usage_backend(std::move(backend));
}

// Task commands reach the open workspace (database, scheduler, script runner) through the slot.
void install_task_command_host() {
    TaskCommandHost host;
    host.open_workspace = []() -> asio::awaitable<TaskWorkspaceLease> {
        TaskWorkspaceLease lease;
        auto* tasks = task_state();
        if (!tasks)
            co_return lease;
        auto locked = co_await tasks->get_context();
        auto guard = std::make_shared<workspace::TaskState::ContextGuard>(std::move(locked));
        if (*guard) {
            const auto& context = *guard->get();
            TaskWorkspace open;
            open.path = context.workspace_path();
            if (auto* timer = workspace::unified_timer_of(context)) {
                open.database = timer->database();
                open.timers = timer->manager();
                open.script_runner = timer->script_runner();
            } else {
                const auto& shared = context.task_db();
                open.database = unified_timer::SharedTaskDatabase::share(shared, shared->mutex, shared->db);
            }
            lease.workspace = std::move(open);
        }
        lease.hold = std::move(guard);
        co_return lease;
    };
    host.publish = [](std::string name, util::Json payload) { workspace::emit_event(name, payload); };
    // Runs started by "execute_task" file their tokens in the app's map, where cancel and delete
    // find them.
    host.running_tokens_source = []() -> std::shared_ptr<unified_timer::RunningTokens> {
        auto* tasks = task_state();
        if (!tasks)
            return nullptr;
        auto shared = tasks->cancel_tokens;
        return std::make_shared<unified_timer::RunningTokens>(shared, shared->mutex, shared->tokens);
    };
    set_task_command_host(std::move(host));
}

}  // namespace

util::Result<WorkspaceStates> workspace_states(const CommandArgs& args) {
    {
        std::lock_guard lock(g_override_mutex);
        if (g_override)
            return *g_override;
    }
    auto* app = app_of(args);
    WorkspaceStates states;
    if (app) {
        states.tasks = app->try_state<workspace::TaskState>();
        states.windows = app->try_state<workspace::RuntimeWorkspaceState>();
        states.watchers = app->try_state<workspace::WorkspaceWatcherState>();
    }
    if (!states.tasks || !states.windows || !states.watchers)
        return util::fail(process_msg("工作区运行时尚未就绪", "The workspace runtime is not available yet"));
    return states;
}

void set_workspace_states_override(std::optional<WorkspaceStates> states) {
    std::lock_guard lock(g_override_mutex);
    g_override = states;
}

void install_workspace_event_sinks(shell::AppHandle& app) {
    workspace::set_event_sink([&app](std::string event, Json payload) {
        shell::app_events::publish_json(app, event, payload);
    });
    // The shell broadcasts; a window that shows another workspace ignores the event by its
    // "workspacePath".
    workspace::set_window_event_sink([&app](std::string label, std::string event, Json payload) {
        auto labels = app.shell().window_labels();
        if (std::find(labels.begin(), labels.end(), label) == labels.end())
            return false;
        shell::app_events::publish_json(app, event, payload);
        return true;
    });
}

void open_folder_dialog(shell::AppHandle& app, std::string window_label) {
    shell::FileDialogOptions options;
    options.directory = true;
    options.title = "Open Folder";
    app.shell().file_dialog(options, [&app, label = std::move(window_label)](auto picked) {
        if (!picked) {
            logging::error(log_target, "Failed to open folder: {}", picked.error());
            return;
        }
        if (!*picked || (*picked)->empty())
            return;  // cancelled
        const std::string folder = (*picked)->front();
        auto* tasks = app.try_state<workspace::TaskState>();
        auto* windows = app.try_state<workspace::RuntimeWorkspaceState>();
        if (!tasks || !windows) {
            logging::error(log_target, "Failed to open folder: {}",
                           process_msg("工作区运行时尚未就绪", "The workspace runtime is not available yet"));
            return;
        }
        if (!workspace::has_event_sinks())
            install_workspace_event_sinks(app);
        auto action = [&app, tasks, windows, label, folder]() -> asio::awaitable<void> {
            auto switching = workspace::set_current_workspace_for_window_label(*tasks, *windows, label, folder);
            auto switched = co_await std::move(switching);
            if (!switched) {
                logging::error(log_target, "Failed to open folder: {}", switched.error());
                co_return;
            }
            if (auto emitted = app.emit("workspace-changed", Json(folder)); !emitted)
                logging::error(log_target, "Failed to open folder: Failed to emit workspace-changed event: {}",
                               emitted.error());
        };
        if (auto spawned = app.runtime().spawn("open folder", std::move(action)); !spawned)
            logging::error(log_target, "Failed to open folder: {}", spawned.error());
    });
}

void register_workspace_commands(CommandRegistry& registry) {
    registry.add_async("initialize_workspace", initialize_workspace);
    registry.add_async("check_workspace_initialized", check_workspace_initialized);
    registry.add_async("check_directory_exists", check_directory_exists);
    registry.add_async("open_workspace_in_new_window", open_workspace_in_new_window);
    registry.add_async("start_workspace_watcher", start_workspace_watcher);
    registry.add_async("stop_workspace_watcher", stop_workspace_watcher);
    registry.add_async("get_current_workspace", get_current_workspace);
    registry.add_async("set_current_workspace", set_current_workspace);
    registry.add_async("clear_current_workspace_command", clear_current_workspace_command);
    registry.add_async("get_recent_workspaces", get_recent_workspaces);
    registry.add_async("delete_recent_workspace", delete_recent_workspace);
    // The web view's media previews: files inside a window's open workspace only.
    app_context::set_local_file_guard([](const std::filesystem::path& file) {
        WorkspaceStates states;
        {
            std::lock_guard lock(g_override_mutex);
            if (g_override)
                states = *g_override;
        }
        if (!states.windows)
            if (auto* app = shell::app_events::app_handle())
                states.windows = app->try_state<workspace::RuntimeWorkspaceState>();
        if (!states.windows)
            return false;
        for (const auto& open : states.windows->open_workspaces()) {
            std::error_code ec;
            auto root = std::filesystem::canonical(open, ec);
            if (ec)
                continue;
            auto relative = file.lexically_relative(root);
            if (!relative.empty() && *relative.begin() != ".." && relative != ".")
                return true;
        }
        return false;
    });
    registry.add_async("select_local_directory", select_local_directory);
    registry.add_async("clone_from_github", clone_from_github);
    install_token_usage_backend();
    install_task_command_host();
    workspace::install_unified_timer([](std::string name, util::Json payload) { workspace::emit_event(name, payload); });
#ifdef RDZ_HAVE_LOCAL_BRIDGE_STARTUP
    // The bridge's native callbacks follow the open workspace's database.
    workspace::add_workspace_changed_hook([](const std::optional<std::string>& folder) {
        services::local_bridge::startup::sync_workspace_db_path(folder);
    });
#endif
}

}  // namespace rudevezivi::commands
