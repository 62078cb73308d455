#include "workspace/task_state.hpp"

#include "runtime/runtime.hpp"
#include "services/logging.hpp"
#include "services/settings_store.hpp"
#include "update_helper/migrations.hpp"
#include "update_helper/version.hpp"
#include "task_database/time_text.hpp"
#include "unified_timer/task_timers.hpp"
#include "util/text.hpp"
#include "workspace/entries.hpp"
#include "workspace/messages.hpp"
#include "workspace/task_timers.hpp"
#include "workspace/watcher.hpp"
#include "workspace/workspace_files.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace rudevezivi::workspace {
namespace logging = services::logging;

namespace {

constexpr std::string_view context_target = "rudevezivi::workspace_context";
constexpr std::string_view switch_target = "rudevezivi::commands::workspace";

struct Hooks {
    std::mutex mutex;
    TimerManagerFactory timer_manager_factory;
    std::vector<std::pair<std::string, RecoveryHook>> recovery;
    std::vector<std::pair<std::string, TimerStartupHook>> timer_startup;
    std::vector<ContextOpenedHook> context_opened;
    std::vector<WorkspaceChangedHook> workspace_changed;
    std::vector<ClearWorkspaceHook> clear_workspace;
};
Hooks& hooks() {
    static Hooks instance;
    return instance;
}
template <class T>
T copy_hooks(T Hooks::*member) {
    std::lock_guard lock(hooks().mutex);
    return hooks().*member;
}

std::string id_list(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i)
        out += fmt::format("{}\"{}\"", i ? ", " : "", ids[i]);
    return out + "]";
}

void switch_log(const std::string& workspace, logging::WorkspaceLogLevel level, std::string_view message,
                std::string detail) {
    (void)logging::write_workspace_log(logging::WorkspaceLogKind::Workspace, workspace, level, "workspace.switch",
                                       message, detail);
}

boost::asio::awaitable<void> retire(std::unique_ptr<WorkspaceContext> context) {
    if (!context)
        co_return;
    co_await context->stop_timers();
    context.reset();
}

void notify_workspace_changed(const std::optional<std::string>& workspace) {
    for (auto& hook : copy_hooks(&Hooks::workspace_changed))
        hook(workspace);
}

}  // namespace

void set_timer_manager_factory(TimerManagerFactory factory) {
    std::lock_guard lock(hooks().mutex);
    hooks().timer_manager_factory = std::move(factory);
}
void add_recovery_hook(std::string name, RecoveryHook hook) {
    std::lock_guard lock(hooks().mutex);
    hooks().recovery.emplace_back(std::move(name), std::move(hook));
}
void add_timer_startup_hook(std::string name, TimerStartupHook hook) {
    std::lock_guard lock(hooks().mutex);
    hooks().timer_startup.emplace_back(std::move(name), std::move(hook));
}
void add_context_opened_hook(ContextOpenedHook hook) {
    std::lock_guard lock(hooks().mutex);
    hooks().context_opened.push_back(std::move(hook));
}
void add_workspace_changed_hook(WorkspaceChangedHook hook) {
    std::lock_guard lock(hooks().mutex);
    hooks().workspace_changed.push_back(std::move(hook));
}
void add_clear_workspace_hook(ClearWorkspaceHook hook) {
    std::lock_guard lock(hooks().mutex);
    hooks().clear_workspace.push_back(std::move(hook));
}
void reset_hooks_for_tests() {
    std::lock_guard lock(hooks().mutex);
    hooks().timer_manager_factory = nullptr;
    hooks().recovery.clear();
    hooks().timer_startup.clear();
    hooks().context_opened.clear();
    hooks().workspace_changed.clear();
    hooks().clear_workspace.clear();
}

// ---- WorkspaceContext -----------------------------------------------------------------------

util::Result<std::unique_ptr<WorkspaceContext>> WorkspaceContext::create(std::string workspace_path) {
    logging::info(context_target, "[WorkspaceContext] Creating new workspace context for: {}", workspace_path);
    const auto db_path = task_database::TaskDatabase::database_path(workspace_path);
    {
        std::error_code ec;
        std::filesystem::create_directories(db_path.parent_path(), ec);
        if (ec)
            return util::fail(ec.message());
    }
    auto opened = task_database::TaskDatabase::open(db_path);
    if (!opened) {
        logging::error(context_target, "[WorkspaceContext] Failed to open task database: {}", opened.error().message);
        return util::fail(opened.error().message);
    }
    task_database::TaskDatabase db = std::move(*opened);

    auto app_version = update_helper::Version::parse(update_helper::app_version_text);
    if (!app_version) {
        logging::error(context_target, "[WorkspaceContext] {}", app_version.error());
        return util::fail(app_version.error());
    }
    if (auto migrated = update_helper::run_on_startup(db.connection(), *app_version, update_helper::migrations::all());
        !migrated) {
        logging::error(context_target, "[WorkspaceContext] update_helper migration failed: {}", migrated.error());
        return util::fail(migrated.error());
    }

    auto recovered = db.mark_all_running_executions_failed(
        "Recovered interrupted running execution on startup after app restart");
    if (!recovered) {
        logging::error(context_target, "[WorkspaceContext] Failed to recover interrupted running executions: {}",
                       recovered.error().message);
        return util::fail(recovered.error().message);
    }
    if (!recovered->empty())
        logging::warn(context_target, "[WorkspaceContext] Recovered {} interrupted running executions on startup: {}",
                      recovered->size(), id_list(*recovered));
    // A task claimed just before the exit, with no run row yet, would refuse every later start.
    if (auto tasks = db.get_all_tasks(); tasks) {
        for (const auto& task : *tasks)
            if (task.status == "running") {
                if (auto reset = db.update_task_status(task.id, "idle"); !reset)
                    return util::fail(reset.error().message);
                logging::warn(context_target, "[WorkspaceContext] Task {} was left running with no run; set idle",
                              task.id);
            }
    } else {
        return util::fail(tasks.error().message);
    }

    // Repairs of features built on top of the database (post-sync runs, report cards...).
    for (auto& [name, hook] : copy_hooks(&Hooks::recovery)) {
        if (auto done = hook(db, workspace_path); !done) {
            logging::error(context_target, "[WorkspaceContext] {} failed: {}", name, done.error());
            return util::fail(done.error());
        }
    }

    const auto media_text = services::session_constraints::process_msg(
        "应用上次退出时生成中断，可重新生成（将复用已完成的部分）",
        "Generation was interrupted when the app last exited. You can regenerate (completed parts will be reused).");
    auto media = db.recover_stuck_media_generations(media_text);
    if (!media) {
        logging::error(context_target, "[WorkspaceContext] Failed to recover stuck media generations: {}",
                       media.error().message);
        return util::fail(media.error().message);
    }
    if (*media > 0)
        logging::warn(context_target, "[WorkspaceContext] Recovered {} stuck media generations on startup", *media);

    const auto animation_text = services::session_constraints::process_msg(
        "应用已重启，上一批次已中断。你可以继续生成。",
        "The app restarted, so the previous batch was interrupted. You can continue generation.");
    auto batches = db.cancel_running_animation_batches(animation_text);
    if (!batches) {
        logging::error(context_target, "[WorkspaceContext] Failed to cancel running animation video batches: {}",
                       batches.error().message);
        return util::fail(batches.error().message);
    }
    if (*batches > 0)
        logging::warn(context_target, "[WorkspaceContext] Cancelled {} orphaned animation video batches on startup",
                      *batches);

    logging::info(context_target,
                  "[WorkspaceContext] Recalculating next execution times after database initialization...");
    if (auto recalculated = db.recalculate_missed_executions(); !recalculated) {
        logging::error(context_target, "[WorkspaceContext] Failed to recalculate missed executions: {}",
                       recalculated.error().message);
        return util::fail(recalculated.error().message);
    }

    std::unique_ptr<WorkspaceContext> context(new WorkspaceContext());
    context->workspace_path_ = std::move(workspace_path);
    context->task_db_ = std::make_shared<SharedTaskDatabase>(std::move(db));
    if (auto factory = copy_hooks(&Hooks::timer_manager_factory))
        context->timer_manager_ = factory(context->workspace_path_, context->task_db_);
    logging::info(context_target, "[WorkspaceContext] Workspace context created successfully");
    return context;
}

WorkspaceContext::~WorkspaceContext() {
    logging::info(context_target, "[WorkspaceContext] Dropping workspace context for: {}", workspace_path_);
    task_db_.reset();
    timer_manager_.reset();
}

boost::asio::awaitable<util::Result<void>> WorkspaceContext::start_timers() {
    logging::info(context_target, "[WorkspaceContext] Starting timers for workspace: {}", workspace_path_);
    if (!timer_manager_) {
        logging::warn(context_target, "[WorkspaceContext] No unified timer is installed; timers of {} do not run",
                      workspace_path_);
        co_return util::Result<void>{};
    }
    co_await timer_manager_->start();

    for (auto& [name, hook] : copy_hooks(&Hooks::timer_startup)) {
        auto started = co_await hook(*this);
        if (!started)
            co_return started;
    }

    auto db = task_db_;
    auto read_tasks = [db]() -> util::Result<std::vector<task_database::Task>> {
        auto rows = db->with([](task_database::TaskDatabase& d) { return d.get_all_tasks(); });
        if (!rows)
            return util::fail(rows.error().message);
        return std::move(*rows);
    };
    auto tasks = co_await runtime::spawn_blocking(std::move(read_tasks));
    if (!tasks)
        co_return util::fail(tasks.error());
    logging::info(context_target, "[WorkspaceContext] Loading {} tasks from database", tasks->size());
    std::int32_t registered = 0;
    for (const auto& task : *tasks) {
        if (!task.enabled || task.type != "scheduled" || task.status == "paused")
            continue;
        // Past next runs were moved forward when the database opened.
        auto timers = unified_timer::build_task_timers(task, unified_timer::StoredNextRun::Keep);
        if (!timers) {
            logging::error(context_target, "[WorkspaceContext] Error building timers for task {}: {}", task.name,
                           timers.error());
            continue;
        }
        for (auto& timer : *timers) {
            logging::info(context_target, "[WorkspaceContext] Registering timer for task: {} ({})", task.name, task.id);
            auto done = co_await timer_manager_->register_timer(std::move(timer));
            if (!done)
                co_return done;
            ++registered;
        }
    }
    logging::info(context_target, "[WorkspaceContext] Successfully registered {} task timers", registered);

    auto read_monetize = [db]() -> util::Result<std::vector<task_database::MonetizeTask>> {
        auto rows = db->with([](task_database::TaskDatabase& d) { return d.list_monetize_tasks(); });
        if (!rows)
            return util::fail(rows.error().message);
        return std::move(*rows);
    };
    auto monetize = co_await runtime::spawn_blocking(std::move(read_monetize));
    if (!monetize)
        co_return util::fail(monetize.error());
    for (const auto& task : *monetize) {
        if (task.status != "running")
            continue;
        const auto interval = monetize_interval_seconds(task.publish_config);
        const auto now = unified_timer::Clock::now();
        const auto next = restored_next_execution(read_pending_next_run(workspace_path_, task.id),
                                                  read_monetize_last_run(workspace_path_, task.id), interval, now);
        unified_timer::Timer timer;
        timer.timer_type = unified_timer::Interval{interval};
        timer.id = "monetize-" + task.id;
        timer.name = task.name;
        timer.executor = "monetize";
        timer.metadata = util::Json{{"task_id", task.id}};
        timer.next_execution = next;
        timer.enabled = true;
        timer.priority = 50;
        logging::info(context_target, "[WorkspaceContext] Registering monetize timer for task: {} ({}) next_execution={}",
                      task.name, task.id, task_database::format_rfc3339(next));
        auto done = co_await timer_manager_->register_timer(std::move(timer));
        if (!done)
            co_return done;
    }
    co_return util::Result<void>{};
}

boost::asio::awaitable<void> WorkspaceContext::stop_timers() {
    if (timer_manager_)
        co_await timer_manager_->stop();
}

// ---- TaskState, RuntimeWorkspaceState -------------------------------------------------------

boost::asio::awaitable<TaskState::ContextGuard> TaskState::get_context() {
    auto lock = co_await mutex_.lock();
    co_return ContextGuard(std::move(lock), context_);
}

std::vector<std::string> RuntimeWorkspaceState::open_workspaces() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, path] : window_workspaces_)
        out.push_back(path);
    return out;
}

std::optional<std::string> RuntimeWorkspaceState::get_current_workspace(const std::string& window_label) const {
    std::lock_guard lock(mutex_);
    auto it = window_workspaces_.find(window_label);
    if (it == window_workspaces_.end())
        return std::nullopt;
    return it->second;
}

void RuntimeWorkspaceState::set_current_workspace(const std::string& window_label, std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    if (path)
        window_workspaces_[window_label] = std::move(*path);
    else
        window_workspaces_.erase(window_label);
}

util::Result<std::filesystem::path> active_workspace_root(const RuntimeWorkspaceState& state,
                                                          const std::string& window_label) {
    auto workspace = state.get_current_workspace(window_label);
    if (!workspace)
        return util::fail(bilingual("当前没有选择工作区", "No workspace is currently selected"));
    return canonical_workspace_root(*workspace);
}

// ---- switching ------------------------------------------------------------------------------

util::Result<void> check_workspace_folder(const std::string& path) {
    const std::filesystem::path folder(path);
    if (!folder.is_absolute())
        return util::fail(bilingual("工作区路径必须是绝对路径：{}", "The workspace path must be absolute: {}", path));
    std::error_code ec;
    auto status = std::filesystem::status(folder, ec);
    if (ec || !std::filesystem::exists(status))
        return util::fail(bilingual("工作区文件夹不存在：{}", "The workspace folder does not exist: {}", path));
    if (!std::filesystem::is_directory(status))
        return util::fail(bilingual("工作区路径不是文件夹：{}", "The workspace path is not a folder: {}", path));
    return {};
}

boost::asio::awaitable<util::Result<void>> set_current_workspace_for_window_label(TaskState& tasks,
                                                                                  RuntimeWorkspaceState& windows,
                                                                                  std::string window_label,
                                                                                  std::string path) {
    const std::string window_detail = "window=" + window_label;
    logging::info(switch_target, "[set_current_workspace] Starting workspace switch to: {}", path);
    // Checked before anything writes into the folder (the switch log lives inside it).
    if (!util::trim(path).empty())
        if (auto usable = check_workspace_folder(path); !usable) {
            logging::warn(switch_target, "[set_current_workspace] Refused: {}", usable.error());
            co_return usable;
        }
    switch_log(path, logging::WorkspaceLogLevel::Info, "Starting workspace switch", window_detail);
    if (util::trim(path).empty())
        co_return util::fail(bilingual("工作区目录不能为空", "The workspace directory cannot be empty"));

    auto init_job = [path] { return initialize_workspace(path); };
    auto initialized = co_await runtime::spawn_blocking(std::move(init_job));
    if (!initialized)
        co_return initialized;

    {
        auto guard = co_await tasks.get_context();
        if (auto old = guard.take()) {
            logging::info(switch_target, "[set_current_workspace] Stopping old workspace timers");
            switch_log(old->workspace_path(), logging::WorkspaceLogLevel::Info, "Stopping old workspace timers",
                       window_detail);
            co_await old->stop_timers();
            logging::info(switch_target, "[set_current_workspace] Old workspace context released");
            old.reset();
        }
    }

    logging::info(switch_target, "[set_current_workspace] Creating new workspace context");
    auto create_job = [path] { return WorkspaceContext::create(path); };
    auto created = co_await runtime::spawn_blocking(std::move(create_job));
    if (!created)
        co_return util::fail(created.error());
    std::unique_ptr<WorkspaceContext> context = std::move(*created);

    for (auto& hook : copy_hooks(&Hooks::context_opened))
        hook(*context);

    logging::info(switch_target, "[set_current_workspace] Starting timers for new workspace");
    switch_log(path, logging::WorkspaceLogLevel::Info, "Starting workspace timers", window_detail);
    auto started = co_await context->start_timers();
    if (!started) {
        switch_log(path, logging::WorkspaceLogLevel::Error, "Failed to start workspace timers",
                   fmt::format("{} error={}", window_detail, started.error()));
        logging::error(switch_target, "[set_current_workspace] Failed while starting timers for workspace {}: {}", path,
                       started.error());
        co_await retire(std::move(context));
        co_return util::fail(bilingual("启动工作区定时器失败：{}", "Failed to start the workspace timer: {}", started.error()));
    }

    {
        auto guard = co_await tasks.get_context();
        // A switch from another window may have installed its context meanwhile.
        auto displaced = guard.take();
        guard.put(std::move(context));
        if (displaced)
            co_await retire(std::move(displaced));
    }

    logging::info(switch_target, "[set_current_workspace] Updating runtime workspace state");
    windows.set_current_workspace(window_label, path);
    notify_workspace_changed(path);
    auto recent_job = [path] { return update_recent_workspaces(path); };
    co_return co_await runtime::spawn_blocking(std::move(recent_job));
}

boost::asio::awaitable<void> clear_current_workspace(TaskState& tasks, RuntimeWorkspaceState& windows,
                                                     WorkspaceWatcherState* watchers, std::string window_label) {
    {
        auto guard = co_await tasks.get_context();
        if (auto old = guard.take())
            co_await retire(std::move(old));
    }
    if (auto recorded = windows.get_current_workspace(window_label)) {
        switch_log(*recorded, logging::WorkspaceLogLevel::Info, "Clearing current workspace", "window=" + window_label);
        for (auto& hook : copy_hooks(&Hooks::clear_workspace))
            hook(window_label, *recorded);
    }
    auto previous = windows.get_current_workspace(window_label);
    windows.set_current_workspace(window_label, std::nullopt);
    notify_workspace_changed(std::nullopt);
    if (watchers)
        watchers->stop_for_window(window_label, previous);
}

void write_task_log(const std::string& workspace, std::string_view action, std::string_view message,
                    std::optional<std::string_view> details) {
    (void)logging::write_workspace_log(logging::WorkspaceLogKind::Task, workspace, logging::WorkspaceLogLevel::Info,
                                       action, message, details);
}

void write_task_error_log(const std::string& workspace, std::string_view action, std::string_view message,
                          std::optional<std::string_view> details) {
    (void)logging::write_workspace_log(logging::WorkspaceLogKind::Task, workspace, logging::WorkspaceLogLevel::Error,
                                       action, message, details);
}

}  // namespace rudevezivi::workspace
