#pragma once

#include "runtime/cancellation.hpp"
#include "task_database/task_database.hpp"
#include "unified_timer/timer.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "workspace/async_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The runtime of the open workspace: its task database, version migrations, restart recovery and
// unified timer, owned by `TaskState`; the folder each window shows (`RuntimeWorkspaceState`); and
// the switch between workspaces.
namespace rudevezivi::workspace {

// The workspace database behind a blocking mutex. Lock it for one database call at a time and
// never across a wait.
struct SharedTaskDatabase {
    explicit SharedTaskDatabase(task_database::TaskDatabase database) : db(std::move(database)) {}
    std::mutex mutex;
    task_database::TaskDatabase db;

    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex);
        return f(db);
    }
};

// The unified timer of one workspace as the workspace runtime drives it. The timer side
// implements it over its UnifiedTimerManager and installs a factory (`set_timer_manager_factory`).
class WorkspaceTimerManager {
public:
    virtual ~WorkspaceTimerManager() = default;
    // Starts the event loop; a second start is logged and ignored.
    virtual boost::asio::awaitable<void> start() = 0;
    // Stops dispatching, unregisters every timer, stops the loop and waits up to the stop time-out
    // for executions in flight (they are not cancelled). Never fails.
    virtual boost::asio::awaitable<void> stop() = 0;
    virtual boost::asio::awaitable<std::vector<std::string>> timer_ids() = 0;
    // "Timer with id {} already exists" when the id is taken.
    virtual boost::asio::awaitable<util::Result<void>> register_timer(unified_timer::Timer timer) = 0;
};

class WorkspaceContext;

using TimerManagerFactory = std::function<std::unique_ptr<WorkspaceTimerManager>(
    const std::string& workspace_path, std::shared_ptr<SharedTaskDatabase> database)>;
// A repair run once on a freshly opened database, before any timer exists; an error fails the open.
using RecoveryHook = std::function<util::Result<void>(task_database::TaskDatabase&, const std::string& workspace)>;
// Registers executors and system timers of one feature while the timers of a new context start.
using TimerStartupHook = std::function<boost::asio::awaitable<util::Result<void>>(WorkspaceContext&)>;
// Runs after a new context is built and before its timers start (resume interrupted jobs...).
using ContextOpenedHook = std::function<void(WorkspaceContext&)>;
// Told the path of the workspace that became current (none: cleared): bridge callbacks, Feishu.
using WorkspaceChangedHook = std::function<void(const std::optional<std::string>& workspace)>;
// Drops the chat runtime of a workspace whose window cleared it.
using ClearWorkspaceHook = std::function<void(const std::string& window_label, const std::string& workspace)>;

// Features plug in here at start-up, before the first workspace opens. Thread-safe.
void set_timer_manager_factory(TimerManagerFactory factory);
void add_recovery_hook(std::string name, RecoveryHook hook);
void add_timer_startup_hook(std::string name, TimerStartupHook hook);
void add_context_opened_hook(ContextOpenedHook hook);
void add_workspace_changed_hook(WorkspaceChangedHook hook);
void add_clear_workspace_hook(ClearWorkspaceHook hook);
// Forgets every hook and the factory (tests).
void reset_hooks_for_tests();

class WorkspaceContext {
public:
    // Creates `.rudevezivi`, opens the database, runs the version migrations and the restart
    // recovery, recalculates missed runs and builds the timer manager (not started). Blocking.
    // Errors are the failing operation's own text.
    [[nodiscard]] static util::Result<std::unique_ptr<WorkspaceContext>> create(std::string workspace_path);
    ~WorkspaceContext();
    WorkspaceContext(const WorkspaceContext&) = delete;
    WorkspaceContext& operator=(const WorkspaceContext&) = delete;

    const std::string& workspace_path() const { return workspace_path_; }
    const std::shared_ptr<SharedTaskDatabase>& task_db() const { return task_db_; }
    // Null when no timer implementation is installed.
    WorkspaceTimerManager* timer_manager() const { return timer_manager_.get(); }

    // Starts the loop, runs the features' timer start-up, then registers the timers of stored
    // scheduled tasks and running monetize tasks. Once per context.
    [[nodiscard]] boost::asio::awaitable<util::Result<void>> start_timers();
    // Stops the timer manager (waiting for running executions up to its time-out).
    boost::asio::awaitable<void> stop_timers();

private:
    WorkspaceContext() = default;
    // Declared in reverse release order: the database share goes first.
    std::string workspace_path_;
    std::unique_ptr<WorkspaceTimerManager> timer_manager_;
    std::shared_ptr<SharedTaskDatabase> task_db_;
};

// The slot of the open workspace. Created empty at start-up; lives until exit.
class TaskState {
public:
    class ContextGuard {
    public:
        ContextGuard(AsyncMutex::Guard lock, std::unique_ptr<WorkspaceContext>& slot)
            : lock_(std::move(lock)), slot_(&slot) {}
        WorkspaceContext* get() const { return slot_->get(); }
        explicit operator bool() const { return static_cast<bool>(*slot_); }
        WorkspaceContext* operator->() const { return slot_->get(); }
        std::unique_ptr<WorkspaceContext> take() { return std::move(*slot_); }
        void put(std::unique_ptr<WorkspaceContext> context) { *slot_ = std::move(context); }
        void unlock() { lock_.unlock(); }

    private:
        AsyncMutex::Guard lock_;
        std::unique_ptr<WorkspaceContext>* slot_;
    };

    // Waits for the slot; the guard keeps it locked until released (it may be held across waits).
    boost::asio::awaitable<ContextGuard> get_context();

    // Cancellation tokens of running task executions, by execution id.
    struct CancelTokens {
        std::mutex mutex;
        std::map<std::string, runtime::CancellationToken> tokens;
    };
    std::shared_ptr<CancelTokens> cancel_tokens = std::make_shared<CancelTokens>();

private:
    AsyncMutex mutex_;
    std::unique_ptr<WorkspaceContext> context_;
};

// Window label -> the folder that window shows, exactly as the switch received it.
class RuntimeWorkspaceState {
public:
    std::optional<std::string> get_current_workspace(const std::string& window_label) const;
    // The folders open in any window.
    std::vector<std::string> open_workspaces() const;
    // With a path: add or replace; without: remove.
    void set_current_workspace(const std::string& window_label, std::optional<std::string> path);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> window_workspaces_;
};

// Canonical root of the window's workspace: "No workspace is currently selected",
// "Failed to resolve the workspace directory: {}".
[[nodiscard]] util::Result<std::filesystem::path> active_workspace_root(const RuntimeWorkspaceState& state,
                                                                        const std::string& window_label);

class WorkspaceWatcherState;

// Opening never creates: the path must be absolute and name an existing folder.
[[nodiscard]] util::Result<void> check_workspace_folder(const std::string& path);

// The switch of a window to `path`: initialise the folder, retire the open context, open and
// start the new one, install it, record it for the window and put it first in the recent list.
boost::asio::awaitable<util::Result<void>> set_current_workspace_for_window_label(TaskState& tasks,
                                                                                  RuntimeWorkspaceState& windows,
                                                                                  std::string window_label,
                                                                                  std::string path);
// Retires the open context, forgets the window's folder and stops its watcher. Never fails.
boost::asio::awaitable<void> clear_current_workspace(TaskState& tasks, RuntimeWorkspaceState& windows,
                                                     WorkspaceWatcherState* watchers, std::string window_label);

// Task-log writers for the task commands; failures are swallowed.
void write_task_log(const std::string& workspace, std::string_view action, std::string_view message,
                    std::optional<std::string_view> details = std::nullopt);
void write_task_error_log(const std::string& workspace, std::string_view action, std::string_view message,
                          std::optional<std::string_view> details = std::nullopt);

}  // namespace rudevezivi::workspace
