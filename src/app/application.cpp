#include "app/application.hpp"
#include "app/media_dependencies.hpp"

#include "app/environment.hpp"
#include "app/home.hpp"
#include "app/managed_states.hpp"
#include "app/menus.hpp"
#include "app/resource_installer.hpp"
#include "app/runtime_lock.hpp"
#include "app/updater.hpp"
#include "app_context/app_config.hpp"
#include "app_context/asset_table.hpp"
#include "chat/session_policy.hpp"
#include "commands/app_commands.hpp"
#include "shell/app_events.hpp"
#include "shell/app_window.hpp"
#ifdef RDZ_HAVE_SERVICES
#include "services/logging.hpp"
#include "services/prompt_templates.hpp"
#include "services/storage.hpp"
#endif
#ifdef RDZ_HAVE_LOCAL_BRIDGE
#include "commands/local_bridge_commands.hpp"
#include "services/local_bridge/startup.hpp"
#endif
#ifdef RDZ_HAVE_VORIZEVOVID
#include "services/vorizevovid/app_hooks.hpp"
#include "services/vorizevovid/index_feed.hpp"
#endif
#include "util/spawn.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace rudevezivi::app {
namespace {

namespace asio = boost::asio;
using shell::app_window::AppWindowState;

constexpr std::string_view usage =
    "usage: rudevezivi [--shell=gtk|browser|headless] [--ui-dir=PATH] [--no-open]\n"
    "  --shell=gtk       window with a web view (the default when a display is available)\n"
    "  --shell=browser   serve the UI on 127.0.0.1 and open the system browser (default otherwise)\n"
    "  --shell=headless  no window: one JSON request per line on stdin, answers and events on stdout\n"
    "  --ui-dir=PATH     serve the UI from a folder instead of the files built into the program\n"
    "  --no-open         browser shell: print the address without opening a browser\n";

struct CommandLine {
    std::optional<shell::ShellKind> shell;
    std::optional<std::string> ui_dir;
    bool open_browser = true;
    bool help = false;
    std::optional<std::string> error;
};

std::string_view shell_name(shell::ShellKind kind) {
    switch (kind) {
    case shell::ShellKind::Gtk: return "gtk";
    case shell::ShellKind::Browser: return "browser";
    case shell::ShellKind::Headless: return "headless";
    }
    return "unknown";
}

CommandLine parse_command_line(int argc, char** argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--shell=gtk")
            line.shell = shell::ShellKind::Gtk;
        else if (arg == "--shell=browser")
            line.shell = shell::ShellKind::Browser;
        else if (arg == "--shell=headless")
            line.shell = shell::ShellKind::Headless;
        else if (arg.starts_with("--ui-dir="))
            line.ui_dir = std::string(arg.substr(9));
        else if (arg == "--no-open")
            line.open_browser = false;
        else if (arg == "--help" || arg == "-h")
            line.help = true;
        else
            line.error = fmt::format("unknown argument `{}`", arg);
    }
    return line;
}

void init_file_logging() {
    // Until the file logger is in place, records go to standard error, never standard output.
    spdlog::set_default_logger(spdlog::stderr_logger_mt("rudevezivi-startup"));
#ifdef RDZ_HAVE_SERVICES
    if (auto logging = services::logging::init_logging(); !logging)
        std::fprintf(stderr, "Failed to initialize file logging: %s\n", logging.error().c_str());
#else
    std::fprintf(stderr, "Failed to initialize file logging: the logging service is not part of this build\n");
#endif
}

// Each connection of the local servers takes a descriptor: allow as many as the hard limit does.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
        return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(before, 1u << 20) : limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
        spdlog::info("[startup] open file limit raised from {} to {}", before, limit.rlim_cur);
    else
        spdlog::warn("[startup] cannot raise the open file limit from {}: {}", before, std::strerror(errno));
}

// Runs `work` on a new thread with an 8 MiB stack and waits for it.
template <class F>
bool run_on_big_stack(F work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8u * 1024 * 1024);
    pthread_t thread;
    auto* task = new F(std::move(work));
    int created = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            std::unique_ptr<F> owned(static_cast<F*>(argument));
            (*owned)();
            return nullptr;
        },
        task);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        delete task;
        return false;
    }
    pthread_join(thread, nullptr);
    return true;
}

// SIGINT and SIGTERM end the application the normal way (Exit event, lock removed): the
// handler only writes to a pipe that a watcher thread reads.
int signal_pipe[2] = {-1, -1};

void on_terminate_signal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signal_pipe[1], &byte, 1);
}

std::thread watch_termination(shell::AppHandle& app) {
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0)
        return {};
    struct sigaction action {};
    action.sa_handler = &on_terminate_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return std::thread([&app] {
        char byte = 0;
        while (::read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        if (byte == 1) {
            spdlog::info("[main] termination signal received, quitting");
            shell::app_window::quit_application(app);
        }
    });
}

void stop_watching_termination(std::thread& watcher) {
    if (!watcher.joinable())
        return;
    const char byte = 0;
    [[maybe_unused]] auto written = ::write(signal_pipe[1], &byte, 1);
    watcher.join();
}

// Stops the open workspace's timers (waiting for running executions) and closes its database
// before the run time goes away. Runs on the main thread after the shell's loop has ended.
void retire_open_workspace(shell::AppHandle& app) {
    auto* tasks = app.try_state<TaskState>();
    auto* windows = app.try_state<RuntimeWorkspaceState>();
    if (!tasks || !windows)
        return;
    auto* watchers = app.try_state<WorkspaceWatcherState>();
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto retire = [tasks, windows, watchers, done]() -> asio::awaitable<void> {
        co_await workspace::clear_current_workspace(*tasks, *windows, watchers, std::string(shell::app_window::main_label));
        done->set_value();
    };
    if (!app.runtime().spawn("retire workspace", std::move(retire)))
        return;
    if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        spdlog::warn("[main] the open workspace did not close within 10 s");
}

#ifdef RDZ_HAVE_VORIZEVOVID
// A restart of the bridge from the settings page; attaches the index feed if no run had it yet.
asio::awaitable<util::Result<void>> restart_then_attach(
    std::function<asio::awaitable<util::Result<void>>()> restart,
    std::shared_ptr<services::vorizevovid::IndexFeed> feed, std::shared_ptr<std::atomic<bool>> attached) {
    auto restarted = co_await restart();
    if (restarted && !attached->load() && services::vorizevovid::attach_index_feed(feed)) {
        attached->store(true);
        spdlog::info("[setup] account-instance index feed attached after a bridge restart");
    }
    co_return restarted;
}
#endif

template <class State>
std::shared_ptr<State> create_state(const char* name) {
    spdlog::info("[startup] Creating {}...", name);
    return std::make_shared<State>();
}

}  // namespace

bool Application::on_close_requested(std::string_view label) { return shell::app_window::handle_close_request(app_, label); }

void Application::on_menu_event(std::string_view id) { menus::handle_menu_event(app_, id); }

void Application::on_run_event(shell::RunEvent event) {
    if (event == shell::RunEvent::Exit) {
        stop_local_bridge();
        runtime_lock::remove_runtime_lock();
        return;
    }
    spdlog::info("[main] Reopen event: showing main window");
    if (auto shown = shell::app_window::show_main_window(app_); !shown)
        spdlog::warn("[main] Failed to show main window on reopen: {}", shown.error());
}

void Application::start_local_bridge() {
#ifdef RDZ_HAVE_LOCAL_BRIDGE
    namespace startup = services::local_bridge::startup;
    commands::PreferencesHooks hooks;
    hooks.refresh_tray_menu = [this] { app_.refresh_tray_menu(); };
    commands::fill_local_bridge_preferences_hooks(hooks);
#ifdef RDZ_HAVE_VORIZEVOVID
    // The index feed goes onto the first bridge that runs; the bridge keeps it across restarts.
    auto feed = std::make_shared<services::vorizevovid::IndexFeed>([this](std::string event) {
        app_events::publish_json(app_, event, nullptr);
    });
    auto feed_attached = std::make_shared<std::atomic<bool>>(false);
    if (auto restart = hooks.restart_bridge)
        hooks.restart_bridge = [restart, feed, feed_attached] {
            return restart_then_attach(restart, feed, feed_attached);
        };
#endif
    commands::set_preferences_hooks(std::move(hooks));

    startup::StartOptions options;
    options.events = [this](std::string event, util::Json payload) {
        app_events::publish_json(app_, event, payload);
    };
    options.app = std::make_shared<services::local_bridge::restapi::AppHandle>();
    if (auto* tasks = app_.try_state<TaskState>()) {
        // The write guard reads the open workspace's folder; the slot is held only to copy it.
        options.app->workspace_folder = [tasks]() -> asio::awaitable<std::optional<std::filesystem::path>> {
            std::optional<std::filesystem::path> folder;
            try {
                auto guard = co_await tasks->get_context();
                if (guard)
                    folder = std::filesystem::path(guard->workspace_path());
            } catch (const std::exception& error) {
                spdlog::warn("[REST] workspace slot unavailable: {}", error.what());
            }
            co_return folder;
        };
    }
#ifdef RDZ_HAVE_VORIZEVOVID
    services::vorizevovid::fill_write_guard_hooks(*options.app);
#endif
    // The start binds both ports and must not run on an io thread: the set-up runs on the main thread.
    startup::start(std::move(options));
    const auto status = startup::current_runtime_status();
    spdlog::info("[setup] local bridge state: {}", startup::state_name(status.state));
#ifdef RDZ_HAVE_VORIZEVOVID
    if (services::vorizevovid::attach_index_feed(feed))
        feed_attached->store(true);
    else
        spdlog::warn("[setup] account-instance index feed not attached yet: the local bridge is not running");
#endif
#else
    spdlog::warn("[setup] Step 2: local bridge runtime is not available in this build");
#endif
}

void Application::stop_local_bridge() {
#ifdef RDZ_HAVE_LOCAL_BRIDGE
    services::local_bridge::startup::shutdown();
#endif
}

util::Result<void> Application::on_setup() {
    spdlog::info("[setup] Setup callback entered");
    app_events::register_app_handle(app_);

    spdlog::info("[setup] Step 1: Installing bundled home resources...");
    if (auto installed = resource_installer::ensure_global_bundled_home_installed(); !installed)
        spdlog::error("[setup] Step 1 FAILED: {}", installed.error());
    else
        spdlog::info("[setup] Step 1: Bundled home resources installed OK");

    // Agent prompts name the Python interpreter the discovery finds.
    chat::set_python_status_source([] {
        const auto found = environment::get_python_status();
        chat::PythonStatus status;
        status.version = found.version;
        status.path = found.path.value_or("");
        status.required = "3.9";
        status.kind = found.kind == environment::PythonStatus::Kind::Ready       ? chat::PythonStatus::Kind::Ready
                      : found.kind == environment::PythonStatus::Kind::NotInstalled ? chat::PythonStatus::Kind::NotInstalled
                                                                                 : chat::PythonStatus::Kind::TooOld;
        return status;
    });

    spdlog::info("[setup] Step 2: VorizEvovid init...");
    start_local_bridge();
    spdlog::info("[setup] Step 2: VorizEvovid initialized");

    spdlog::info("[setup] Step 3: Feishu bridge init...");
    // FIXME: start the Feishu bridge once its runtime entry point lands.
    spdlog::warn("[setup] Step 3: Feishu bridge runtime is not available in this build");
    spdlog::info("[setup] Step 3: Feishu bridge init done");

    spdlog::info("[setup] Step 4: Checking Python availability for task execution...");
    if (environment::detect_x_api_environment().python.kind == environment::PythonStatus::Kind::Ready)
        spdlog::info("[main] Python 3 is available - task execution ready");
    else
        spdlog::info("[main] Python 3 not found - frontend will handle guidance if LLM is configured");
    spdlog::info("[setup] Step 4: Python check done");

    spdlog::info("[setup] Step 5: Attaching window close interceptor...");
    if (auto attached = shell::app_window::attach_close_interceptor(app_); !attached)
        spdlog::error("Failed to attach main window close interceptor: {}", attached.error());
    spdlog::info("[setup] Step 5: Close interceptor done");

    spdlog::info("[setup] Step 6: Auto-adjusting window size...");
    auto labels = app_.shell().window_labels();
    if (std::find(labels.begin(), labels.end(), shell::app_window::main_label) == labels.end()) {
        spdlog::warn("[setup] Step 6: main webview window NOT found");
    } else {
        spdlog::info("[setup] Step 6: Got main webview window");
        shell::app_window::fit_window_to_monitor(app_, shell::app_window::main_label);
    }
    spdlog::info("[setup] Step 6: Window adjustment done");

    spdlog::info("[setup] Step 7: Building system tray icon...");
    RDZ_TRY_VOID(app_.shell().set_tray_menu(menus::build_main_tray_menu()));
    app_.set_tray_menu_builder(&menus::build_main_tray_menu);
    spdlog::info("[setup] Step 7: Tray icon built OK");
    RDZ_TRY_VOID(app_.shell().set_app_menu(menus::build_app_menu()));

    spdlog::info("[setup] Starting update checker...");
    updater::start_update_check(app_);
    spdlog::info("[setup] Update checker started");
    start_prompt_template_sync(app_, std::chrono::seconds(300), std::chrono::seconds(3600));
    spdlog::info("[setup] Prompt template scheduled sync started (1h interval)");

    if (auto missing = dispatcher_->missing_handlers(); !missing.empty())
        spdlog::info("[setup] {} commands answer \"not available yet\" until their features land", missing.size());
    for (const auto& name : dispatcher_->unlisted_handlers())
        spdlog::warn("[setup] handler registered for `{}`, which is not a command of the table", name);
    return {};
}

void start_prompt_template_sync(shell::AppHandle& app, std::chrono::seconds first_delay, std::chrono::seconds period) {
    auto spawned = app.runtime().spawn(
        "prompt template sync", [&app, first_delay, period]() -> asio::awaitable<void> {
            asio::steady_timer timer(app.executor(), first_delay);
            co_await timer.async_wait(asio::use_awaitable);
            for (;;) {
#ifdef RDZ_HAVE_SERVICES
                auto result = co_await app.runtime().spawn_blocking(
                    "prompt template sync", [] { return services::prompt_templates::sync_templates(); });
                if (result)
                    spdlog::info("[prompt_templates] scheduled sync ok: plaza_version={}, fetched={}, removed={}, "
                                 "total={}",
                                 result->plaza_version, result->fetched, result->removed, result->total);
                else
                    spdlog::warn("[prompt_templates] scheduled sync failed: {}", result.error());
#else
                spdlog::warn("[prompt_templates] scheduled sync failed: prompt-template sync is not available in this "
                             "build");
#endif
                timer.expires_after(period);
                co_await timer.async_wait(asio::use_awaitable);
            }
        });
    if (!spawned)
        spdlog::warn("[prompt_templates] scheduled sync not started: {}", spawned.error());
}

commands::CommandRegistry build_command_registry() {
    commands::CommandRegistry registry;
    register_feature_commands(registry);
    commands::register_media_dependency_command(registry, [] { return media_dependencies::check(); });
    commands::register_app_commands(
        registry, commands::AppCommandServices{[] { return environment::to_json(environment::detect_x_api_environment()); },
                                               [](shell::AppHandle& app) { return updater::install_update(app); }});
    return registry;
}

int run_application(int argc, char** argv) {
    CommandLine line = parse_command_line(argc, argv);
    if (line.help) {
        std::fputs(usage.data(), stdout);
        return 0;
    }
    if (line.error) {
        std::fprintf(stderr, "%s\n%s", line.error->c_str(), usage.data());
        return 2;
    }
    if (!line.shell)
        line.shell = shell::display_available() ? shell::ShellKind::Gtk : shell::ShellKind::Browser;
    shell::reserve_stdout_for_protocol();

    init_file_logging();
    raise_descriptor_limit();
    // Whatever was inherited or opened so far (log files, the protocol channel) stays out of children.
    util::mark_descriptors_close_on_exec();

    std::optional<runtime_lock::RuntimeLockGuard> lock_guard;
    if (auto lock = runtime_lock::acquire_runtime_lock(); !lock) {
        spdlog::warn("[runtime-lock] acquire failed, continuing without lock: {}", lock.error());
    } else if (std::holds_alternative<runtime_lock::AnotherInstanceRunning>(*lock)) {
        runtime_lock::prompt_other_version_running(*line.shell == shell::ShellKind::Gtk);
        return 0;
    } else {
        lock_guard.emplace(std::move(std::get<runtime_lock::RuntimeLockGuard>(*lock)));
    }
#ifdef RDZ_HAVE_SERVICES
    if (const auto removed = services::storage::remove_stale_temporary_files(); removed > 0)
        spdlog::info("[startup] removed {} temporary files left by an interrupted write", removed);
#endif

    auto exe = current_exe();
    spdlog::info("Rudevezivi startup identity: package_name=rudevezivi package_version=0.12.8 "
                 "bundle_identifier=com.talvick.rudevezivi executable_path={}",
                 exe ? exe->string() : fmt::format("<unavailable: {}>", exe.error()));
    spdlog::info("Rudevezivi starting...");
    spdlog::info("Runtime environment: os={} arch={} profile={}", "linux", "x86_64", "release");

    auto task_state = create_state<TaskState>("TaskState");
    auto runtime_workspace_state = create_state<RuntimeWorkspaceState>("RuntimeWorkspaceState");
    auto workspace_watcher_state = create_state<WorkspaceWatcherState>("WorkspaceWatcherState");
    auto x_oauth_state = create_state<XOAuthState>("XOAuthState");
    auto ai_state = create_state<AiState>("AiState");
    auto app_window_state = create_state<AppWindowState>("AppWindowState");
    auto media_state = create_state<MediaState>("MediaState");
    auto rewrite_jobs = create_state<RewriteJobRegistry>("RewriteJobRegistry");
    spdlog::info("[startup] All managed states created; building the application");

    auto shell = shell::make_shell(shell::ShellOptions{*line.shell, line.open_browser});
    if (!shell) {
        spdlog::error("[startup] cannot start the {} shell: {}", shell_name(*line.shell), shell.error());
        std::fprintf(stderr, "Rudevezivi: cannot start the shell: %s\n", shell.error().c_str());
        return 1;
    }
    runtime::Runtime& runtime = runtime::Runtime::create_global(runtime::RuntimeOptions{});
    shell::AppHandle app(**shell, runtime);
    app.manage(task_state);
    app.manage(runtime_workspace_state);
    app.manage(workspace_watcher_state);
    app.manage(x_oauth_state);
    app.manage(ai_state);
    workspace::add_clear_workspace_hook([ai = ai_state](const std::string& window_label, const std::string& folder) {
        (void)chat::clear_workspace_runtimes(*ai, window_label, folder);
    });
    app.manage(app_window_state);
    app.manage(media_state);
    app.manage(rewrite_jobs);

    Application application(app, std::make_unique<Dispatcher>(build_command_registry(), app));

    std::unique_ptr<app_context::AssetSource> assets;
    if (line.ui_dir)
        assets = std::make_unique<app_context::DirectoryAssets>(*line.ui_dir);
    else
        assets = std::make_unique<app_context::EmbeddedAssets>();
    std::optional<app_context::AppContext> context;
    std::string context_error;
    if (!run_on_big_stack([&] {
            auto built = app_context::build_context(*assets);
            if (built)
                context = std::move(*built);
            else
                context_error = built.error();
        })) {
        spdlog::critical("unable to create thread with 8MiB stack");
        std::abort();
    }
    if (!context) {
        std::fprintf(stderr, "failed to create the generated application context: %s\n", context_error.c_str());
        std::exit(101);
    }
    if (!app_context::generated::ui_built() && !line.ui_dir)
        spdlog::warn("[startup] the web UI was not built into this executable; serving the \"UI not built\" page");
    app.set_context(&*context);

    std::thread signal_watcher = watch_termination(app);
    const int code = (*shell)->run(*context, application);
    stop_watching_termination(signal_watcher);
    retire_open_workspace(app);
    // Tasks still running reach the context and the handle: end them before those go.
    if (auto report = runtime.shutdown(std::chrono::seconds(5)); !report.clean())
        spdlog::warn("[main] {} tasks and {} blocking jobs did not end at shutdown", report.unfinished_tasks.size(),
                     report.unfinished_blocking.size());
    if (code != 0 && !app.restart_requested())
        spdlog::error("[startup] the application ended with status {}", code);
    if (app.restart_requested() && exe) {
        lock_guard.reset();
        spdlog::info("[main] restarting {}", exe->string());
        util::mark_descriptors_close_on_exec();
        ::execv(exe->c_str(), argv);
        spdlog::error("[main] restart failed: {}", std::strerror(errno));
    }
    return code;
}

}  // namespace rudevezivi::app
