#include "workspace/watcher.hpp"

#include "services/logging.hpp"
#include "util/text.hpp"
#include "workspace/entries.hpp"
#include "workspace/events.hpp"
#include "workspace/messages.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace rudevezivi::workspace {
namespace logging = services::logging;

namespace {

constexpr std::string_view log_target = "rudevezivi::commands::workspace";
constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                     IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace

bool should_emit_workspace_fs_event(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& root) {
    for (const auto& path : paths) {
        if (!is_within(path, root))
            continue;
        auto relative = path.lexically_relative(root);
        auto first = relative.begin();
        if (relative.empty() || first == relative.end() || first->native() == "." || first->native() != ".rudevezivi")
            return true;
    }
    return false;
}

struct WorkspaceWatcherHandle::Impl {
    std::string window_label;
    std::string workspace_path;
    std::filesystem::path root;
    int inotify_fd = -1;
    int wake_fd = -1;
    std::unordered_map<int, std::filesystem::path> watches;  // reader thread only, after start

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<std::filesystem::path>> queue;
    bool reader_done = false;
    std::atomic<bool> stopping{false};
    std::thread reader;
    std::thread forwarder;

    ~Impl() {
        stop();
        if (inotify_fd >= 0)
            ::close(inotify_fd);
        if (wake_fd >= 0)
            ::close(wake_fd);
    }

    void stop() {
        stopping = true;
        if (wake_fd >= 0) {
            std::uint64_t one = 1;
            (void)!::write(wake_fd, &one, sizeof one);
        }
        changed.notify_all();
        if (reader.joinable())
            reader.join();
        if (forwarder.joinable())
            forwarder.join();
    }

    // Adds a watch on `folder` and every folder below it (links are not followed; the data folder
    // of the workspace is left out, its changes are never reported).
    util::Result<void> add_tree(const std::filesystem::path& folder) {
        if (folder == root / ".rudevezivi")
            return {};
        const int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), watch_mask);
        if (wd < 0)
            return util::fail(errno_text(errno));
        watches[wd] = folder;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_directory(type_ec) && !it->is_symlink(type_ec))
                (void)add_tree(it->path());  // a folder that vanished meanwhile is fine
        }
        return {};
    }

    void read_loop() {
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        while (!stopping) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                logging::debug(log_target, "[workspace_watcher] notify error: {}", errno_text(errno));
                break;
            }
            if (stopping || (fds[1].revents & POLLIN))
                break;
            const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                logging::debug(log_target, "[workspace_watcher] notify error: {}", errno_text(errno));
                continue;
            }
            std::vector<std::filesystem::path> paths;
            for (ssize_t offset = 0; offset < n;) {
                auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    logging::debug(log_target, "[workspace_watcher] notify error: event queue overflow");
                    paths.push_back(root);
                    continue;
                }
                auto found = watches.find(event->wd);
                if (found == watches.end())
                    continue;
                auto path = event->len > 0 ? found->second / event->name : found->second;
                if (event->mask & IN_IGNORED) {
                    watches.erase(found);
                    continue;
                }
                if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)))
                    (void)add_tree(path);
                paths.push_back(std::move(path));
            }
            if (paths.empty())
                continue;
            std::lock_guard lock(mutex);
            queue.push_back(std::move(paths));
            changed.notify_all();
        }
        std::lock_guard lock(mutex);
        reader_done = true;
        changed.notify_all();
    }

    void forward_loop() {
        const util::Json payload = {{"workspacePath", workspace_path}};
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return stopping || reader_done || !queue.empty(); });
            if (stopping)
                return;
            if (queue.empty()) {
                logging::info(log_target, "[workspace_watcher] channel closed window={} workspace_path={}", window_label,
                              workspace_path);
                return;
            }
            auto paths = std::move(queue.front());
            queue.pop_front();
            if (!should_emit_workspace_fs_event(paths, root))
                continue;
            if (changed.wait_for(lock, workspace_event_delay, [&] { return stopping.load(); }))
                return;
            lock.unlock();
            if (emit_to_window(window_label, "workspace-fs-changed", payload))
                logging::info(log_target, "[workspace_watcher] emit workspace-fs-changed window={} workspace_path={}",
                              window_label, workspace_path);
            else
                logging::info(log_target, "[workspace_watcher] skip emit workspace-fs-changed because window={} not found",
                              window_label);
            lock.lock();
        }
    }
};

WorkspaceWatcherHandle::WorkspaceWatcherHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WorkspaceWatcherHandle::~WorkspaceWatcherHandle() = default;
void WorkspaceWatcherHandle::abort() { impl_->stop(); }

util::Result<std::unique_ptr<WorkspaceWatcherHandle>> create_workspace_watcher(const std::string& window_label,
                                                                              const std::string& workspace_path) {
    std::error_code ec;
    auto root = std::filesystem::canonical(workspace_path, ec);
    if (ec)
        return util::fail(bilingual("无法解析工作区目录：{}", "Failed to resolve the workspace directory: {}", ec.message()));
    RDZ_TRY_VOID(ensure_directory_path(root));
    logging::info(log_target, "[workspace_watcher] create watcher window={} requested_path={} canonical_path={}",
                  window_label, workspace_path, root.string());
    auto impl = std::make_unique<WorkspaceWatcherHandle::Impl>();
    impl->window_label = window_label;
    impl->workspace_path = workspace_path;
    impl->root = root;
    impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->inotify_fd < 0 || impl->wake_fd < 0)
        return util::fail(bilingual("创建工作区监视器失败：{}", "Failed to create the workspace watcher: {}", errno_text(errno)));
    if (auto added = impl->add_tree(root); !added)
        return util::fail(bilingual("监视工作区失败：{}", "Failed to watch the workspace: {}", added.error()));
    logging::info(log_target, "[workspace_watcher] watch registered window={} root={}", window_label, root.string());
    auto* raw = impl.get();
    impl->reader = std::thread([raw] { raw->read_loop(); });
    impl->forwarder = std::thread([raw] { raw->forward_loop(); });
    return std::make_unique<WorkspaceWatcherHandle>(std::move(impl));
}

void WorkspaceWatcherState::stop_for_window(const std::string& window_label,
                                            const std::optional<std::string>& workspace_path) {
    std::unique_ptr<WorkspaceWatcherHandle> handle;
    std::lock_guard lock(mutex_);
    auto it = watchers_.find(window_label);
    if (it == watchers_.end()) {
        logging::info(log_target, "[workspace_watcher] stop watcher skipped for window={} (no active watcher)",
                      window_label);
        return;
    }
    handle = std::move(it->second);
    watchers_.erase(it);
    logging::info(log_target, "[workspace_watcher] stop watcher for window={}", window_label);
    if (workspace_path)
        (void)logging::write_workspace_log(logging::WorkspaceLogKind::Workspace, *workspace_path,
                                           logging::WorkspaceLogLevel::Info, "workspace.watcher",
                                           "Stopped workspace watcher", "window=" + window_label);
    handle->abort();
}

void WorkspaceWatcherState::replace_for_window(const std::string& window_label, const std::string& workspace_path,
                                               std::unique_ptr<WorkspaceWatcherHandle> handle) {
    logging::info(log_target, "[workspace_watcher] replace watcher for window={}", window_label);
    stop_for_window(window_label, workspace_path);
    std::unique_ptr<WorkspaceWatcherHandle> displaced;
    std::lock_guard lock(mutex_);
    displaced = std::exchange(watchers_[window_label], std::move(handle));
}

bool WorkspaceWatcherState::has_watcher(const std::string& window_label) const {
    std::lock_guard lock(mutex_);
    return watchers_.contains(window_label);
}

}  // namespace rudevezivi::workspace
