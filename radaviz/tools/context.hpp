#pragma once

#include "radaviz/core/config.hpp"
#include "radaviz/core/cost.hpp"
#include "radaviz/core/error.hpp"
#include "radaviz/core/file_history.hpp"
#include "radaviz/core/permission_handler.hpp"
#include "radaviz/core/permission_rules.hpp"
#include "radaviz/tools/tool.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/one_shot.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace radaviz::mcp {
class McpManager;
}

namespace radaviz::tools {

namespace rt = rudevezivi::runtime;

// How an allowed request was allowed: by the handler's own answer, or by the user at a prompt.
enum class PermissionGrant : std::uint8_t { Allowed, UserApproved };

using GateResult = std::expected<PermissionGrant, core::RurevoError>;
using CheckResult = std::expected<void, core::RurevoError>;

// One question queued for the host. The host answers through `responder`; dropping it counts as
// a denial by the user.
struct PendingPermissionRequest {
    std::string id;  // "perm-<session id>-<number>"
    core::PermissionRequest request;
    std::string reason;
    std::optional<rt::OneShotSender<core::PermissionDecision>> responder;
    // The asking call's batch: a host that refuses one call of a batch rejects it here first, so
    // the batch's other questions it then drops end as "not run".
    BatchRejection batch;
};

// The queue of permission questions between a session's tools and its host. All members are safe
// from any thread.
class PendingPermissionStore {
public:
    // Appends a question; `make_id` runs under the store's lock.
    template <class MakeId>
    void enqueue(MakeId make_id, core::PermissionRequest request, std::string reason,
                 rt::OneShotSender<core::PermissionDecision> responder, BatchRejection batch = {}) {
        std::lock_guard lock(mutex_);
        queue_.push_back(PendingPermissionRequest{make_id(), std::move(request), std::move(reason),
                                                  std::move(responder), std::move(batch)});
    }
    // Host side: moves the oldest queued question into the shown map and returns its id, request
    // and reason (the responder stays in the store).
    struct Shown {
        std::string id;
        core::PermissionRequest request;
        std::string reason;
    };
    std::optional<Shown> take_next();
    // Host side: takes the oldest queued question whole, its answer channel included; the question
    // is recorded among the shown ones without its channel.
    std::optional<PendingPermissionRequest> take_next_request();
    // Host side: answers a shown question; false for an unknown id.
    bool respond(std::string_view id, core::PermissionDecision decision);
    // Host side: drops every responder (the chat request ended); each waiter sees a denial.
    void release_all();
    [[nodiscard]] std::size_t queued() const;
    [[nodiscard]] std::size_t shown() const;

private:
    mutable std::mutex mutex_;
    std::deque<PendingPermissionRequest> queue_;
    std::map<std::string, PendingPermissionRequest, std::less<>> shown_;
};

// What the question tool sends its host: the answer text comes back through `responder`.
struct UserQuestionEvent {
    std::string question;
    std::optional<std::vector<std::string>> options;
    std::shared_ptr<rt::OneShotSender<std::string>> responder;
};

struct SharedFileHistory {
    std::mutex mutex;
    core::FileHistory history;
};

// An open file descriptor, closed when the object goes.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    // Reads from the current position to the end.
    [[nodiscard]] std::expected<std::string, std::string> read_all() const;

private:
    int fd_ = -1;
};

// An I/O failure with the text a tool shows.
struct IoError {
    std::string text;
};

// Opens `path` read-only and non-blocking (a pipe or device cannot make it wait); anything but a
// regular file is refused with "not a regular file".
[[nodiscard]] std::expected<FileHandle, IoError> open_regular_file(const std::filesystem::path& path);
// The absolute path of the file behind `file` (its /proc/self/fd entry, checked by device and
// inode), else the canonical `opened_as` when that is still the same file; otherwise "the path
// was replaced after it was opened".
[[nodiscard]] std::expected<std::filesystem::path, IoError> opened_file_location(const FileHandle& file,
                                                                                 const std::filesystem::path& opened_as);

// "." parts dropped, ".." removes the part before it; no links resolved.
[[nodiscard]] std::filesystem::path normalize_lexically(const std::filesystem::path& path);
// Whether `root`'s components are the first components of `path`.
[[nodiscard]] bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& root);

// The key a path is locked under: canonical path, else canonical parent + name, else as given.
[[nodiscard]] std::filesystem::path file_lock_key(const std::filesystem::path& path);

class AsyncMutex;

// A held per-file lock; dropping it releases the lock.
class FileLock {
public:
    FileLock(std::filesystem::path key, std::shared_ptr<AsyncMutex> mutex);
    FileLock(FileLock&& other) noexcept = default;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();
    [[nodiscard]] const std::filesystem::path& key() const { return key_; }

private:
    std::filesystem::path key_;
    std::shared_ptr<AsyncMutex> mutex_;
};

// Takes the locks of `paths` in sorted key order (duplicates once), waiting without blocking the thread.
boost::asio::awaitable<std::vector<FileLock>> lock_files(std::vector<std::filesystem::path> paths);
// Entries currently in the process-wide lock map (for tests).
[[nodiscard]] std::size_t file_lock_entries();

// What open_walked_file gives: an open file, a skip, or a refusal text.
using WalkedFile = std::variant<FileHandle, std::monostate, std::string>;

// The per-session context of tool calls. Copies own their working directory, session id and
// configuration and share everything else (handler, history, counters, stores, channels, token, batch flag).
class ToolContext {
public:
    std::filesystem::path working_dir;
    core::PermissionMode permission_mode = core::PermissionMode::Default;
    std::shared_ptr<core::PermissionHandler> permission_handler;
    std::shared_ptr<core::CostTracker> cost_tracker;
    std::string session_id;
    std::shared_ptr<SharedFileHistory> file_history = std::make_shared<SharedFileHistory>();
    std::shared_ptr<std::atomic<std::uint64_t>> current_turn = std::make_shared<std::atomic<std::uint64_t>>(0);
    bool non_interactive = false;
    std::shared_ptr<mcp::McpManager> mcp_manager;
    core::config::Config config;
    std::optional<core::config::ManagedAgentConfig> managed_agent_config;
    std::optional<CompletionNotifier> completion_notifier;
    std::shared_ptr<PendingPermissionStore> pending_permissions;
    std::shared_ptr<core::SharedPermissionManager> permission_manager;
    std::optional<rt::Channel<UserQuestionEvent>> user_question_tx;
    rt::CancellationToken cancel_token;
    BatchRejection batch_rejection;

    // Absolute paths as given; others joined onto the working directory. Nothing normalised.
    [[nodiscard]] std::filesystem::path resolve_path(std::string_view path) const;
    // The working directory, then workspace_paths and additional_dirs, each canonical when possible.
    [[nodiscard]] std::vector<std::filesystem::path> workspace_roots() const;
    [[nodiscard]] bool path_is_within_workspace(const std::filesystem::path& path) const;

    [[nodiscard]] core::PermissionRequest build_permission_request(std::string_view tool_name,
                                                                   std::string_view description,
                                                                   std::optional<std::string> path,
                                                                   std::optional<std::string> details,
                                                                   bool read_only) const;
    // The one gate of every permission question. While the user decides, the coroutine waits on a
    // one-shot answer: no thread is blocked.
    boost::asio::awaitable<GateResult> request_permission_inner(core::PermissionRequest request) const;
    // The same for code running on the blocking pool (refused on an io thread).
    [[nodiscard]] GateResult request_permission_blocking(core::PermissionRequest request) const;

    boost::asio::awaitable<CheckResult> check_permission(std::string_view tool_name, std::string_view description,
                                                         bool read_only) const;
    boost::asio::awaitable<GateResult> check_permission_for_path(std::string_view tool_name,
                                                                 std::string_view description,
                                                                 const std::filesystem::path& path,
                                                                 bool read_only) const;
    boost::asio::awaitable<CheckResult> check_permission_with_details_and_path(std::string_view tool_name,
                                                                               std::string_view description,
                                                                               std::string details,
                                                                               std::optional<std::string> path,
                                                                               bool read_only) const;
    [[nodiscard]] bool tool_is_disallowed(std::string_view tool_name) const;

    // The real location of `file` when the rules or the user allowed it; otherwise the refusal text.
    boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> confirm_opened_path(
        std::string_view tool_name, std::string_view description, const std::filesystem::path& requested,
        const FileHandle& file, PermissionGrant grant, bool read_only) const;
    // For directory walks on the blocking pool: the file when it lies inside `roots` or the gate
    // allows its real location; nothing for a file that cannot be opened or placed.
    [[nodiscard]] WalkedFile open_walked_file_blocking(std::string_view tool_name, std::string_view description,
                                                       const std::filesystem::path& path,
                                                       const std::vector<std::filesystem::path>& roots) const;

    void record_file_change(const std::filesystem::path& path, std::string_view old_content,
                            std::string_view new_content, std::string_view tool_name) const;

private:
    // Everything up to the user's answer: a decision, or the receiver to wait on.
    using GateStep = std::variant<GateResult, rt::OneShotReceiver<core::PermissionDecision>>;
    [[nodiscard]] GateStep gate_until_question(core::PermissionRequest request) const;
    [[nodiscard]] GateResult gate_with_answer(rudevezivi::util::Result<core::PermissionDecision> answer) const;
};

// "Permission denied for tool '<tool>': <details>" for rule refusals; user and batch refusals pass.
[[nodiscard]] core::RurevoError denial_with_details(bool non_interactive, core::RurevoError error,
                                                   std::string_view tool_name, std::string_view details);

}  // namespace radaviz::tools
