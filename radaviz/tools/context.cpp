#include "radaviz/tools/context.hpp"

#include "radaviz/core/hook_runner.hpp"
#include "radaviz/core/paths.hpp"
#include "radaviz/tools/protected_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_map>

namespace radaviz::tools {

namespace fs = std::filesystem;
using core::PermissionDecision;
using core::RurevoError;

// ---- files -------------------------------------------------------------------------------------

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::expected<std::string, std::string> FileHandle::read_all() const {
    std::string out;
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && info.st_size > 0)
        out.reserve(static_cast<std::size_t>(info.st_size));
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(std::system_category().message(errno));
        }
        if (n == 0)
            break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

std::expected<FileHandle, IoError> open_regular_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(IoError{std::system_category().message(errno)});
    FileHandle file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::unexpected(IoError{std::system_category().message(errno)});
    if (!S_ISREG(info.st_mode))
        return std::unexpected(IoError{"not a regular file"});
    // Reads should block normally from here on.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::expected<fs::path, IoError> opened_file_location(const FileHandle& file, const fs::path& opened_as) {
    struct stat handle_info {};
    if (::fstat(file.fd(), &handle_info) != 0)
        return std::unexpected(IoError{std::system_category().message(errno)});
    // The kernel's name for the descriptor, trusted only while it still names the same file.
    std::array<char, 4096> buffer{};
    const std::string link = "/proc/self/fd/" + std::to_string(file.fd());
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    if (n > 0 && buffer[0] == '/') {
        fs::path location(std::string(buffer.data(), static_cast<std::size_t>(n)));
        struct stat named {};
        if (::stat(location.c_str(), &named) == 0 && same_file(named, handle_info))
            return location;
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(opened_as, ec);
    if (ec)
        return std::unexpected(IoError{ec.message()});
    struct stat named {};
    if (::stat(canonical.c_str(), &named) != 0)
        return std::unexpected(IoError{std::system_category().message(errno)});
    if (!same_file(named, handle_info))
        return std::unexpected(IoError{"the path was replaced after it was opened"});
    return canonical;
}

fs::path normalize_lexically(const fs::path& path) {
    fs::path out;
    for (const auto& part : path) {
        const std::string text = part.string();
        if (text == "/") {
            out = "/";
        } else if (text.empty() || text == ".") {
            continue;
        } else if (text == "..") {
            if (out.has_relative_path())
                out = out.parent_path();
        } else {
            out /= part;
        }
    }
    return out;
}

bool path_starts_with(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty())
            continue;  // a trailing separator
        while (p != path.end() && p->empty())
            ++p;
        if (p == path.end() || *p != *r)
            return false;
        ++p;
    }
    return true;
}

fs::path file_lock_key(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (!ec)
        return canonical;
    if (path.has_parent_path() && path.has_filename()) {
        fs::path parent = fs::canonical(path.parent_path(), ec);
        if (!ec)
            return parent / path.filename();
    }
    return path;
}

// ---- file locks --------------------------------------------------------------------------------

// A first-come-first-served mutex whose waiters suspend instead of blocking their thread.
class AsyncMutex {
public:
    boost::asio::awaitable<void> lock() {
        std::shared_ptr<Waiter> waiter;
        std::optional<rt::OneShotReceiver<bool>> receiver;
        {
            std::lock_guard guard(mutex_);
            if (!locked_) {
                locked_ = true;
                co_return;
            }
            auto [sender, recv] = rt::make_one_shot<bool>();
            waiter = std::make_shared<Waiter>(Waiter{std::move(sender), false});
            waiters_.push_back(waiter);
            receiver.emplace(std::move(recv));
        }
        auto got = co_await receiver->wait();
        if (got)
            co_return;
        // Cancelled while waiting: hand the lock on if it had already been passed to us.
        bool granted = false;
        {
            std::lock_guard guard(mutex_);
            granted = waiter->granted;
            if (!granted)
                std::erase(waiters_, waiter);
        }
        if (granted)
            unlock();
        throw std::system_error(std::make_error_code(std::errc::operation_canceled));
    }

    void unlock() {
        std::lock_guard guard(mutex_);
        while (!waiters_.empty()) {
            auto next = std::move(waiters_.front());
            waiters_.pop_front();
            next->granted = true;
            if (next->sender.set(true))
                return;  // ownership passes straight to the waiter
        }
        locked_ = false;
    }

private:
    struct Waiter {
        rt::OneShotSender<bool> sender;
        bool granted;
    };
    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

namespace {

struct LockMap {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<AsyncMutex>> entries;
};

LockMap& lock_map() {
    static LockMap map;
    return map;
}

}  // namespace

FileLock::FileLock(fs::path key, std::shared_ptr<AsyncMutex> mutex) : key_(std::move(key)), mutex_(std::move(mutex)) {}

FileLock::~FileLock() {
    if (!mutex_)
        return;
    mutex_->unlock();
    mutex_.reset();
    auto& map = lock_map();
    std::lock_guard guard(map.mutex);
    auto found = map.entries.find(key_.string());
    if (found != map.entries.end() && found->second.use_count() == 1)
        map.entries.erase(found);
}

boost::asio::awaitable<std::vector<FileLock>> lock_files(std::vector<fs::path> paths) {
    std::vector<fs::path> keys;
    keys.reserve(paths.size());
    for (const auto& path : paths)
        keys.push_back(file_lock_key(path));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<FileLock> held;
    held.reserve(keys.size());
    for (auto& key : keys) {
        std::shared_ptr<AsyncMutex> mutex;
        {
            auto& map = lock_map();
            std::lock_guard guard(map.mutex);
            auto& slot = map.entries[key.string()];
            if (!slot)
                slot = std::make_shared<AsyncMutex>();
            mutex = slot;
        }
        co_await mutex->lock();
        held.emplace_back(std::move(key), std::move(mutex));
    }
    co_return held;
}

std::size_t file_lock_entries() {
    auto& map = lock_map();
    std::lock_guard guard(map.mutex);
    return map.entries.size();
}

// ---- pending permission store ------------------------------------------------------------------

std::optional<PendingPermissionStore::Shown> PendingPermissionStore::take_next() {
    std::lock_guard lock(mutex_);
    if (queue_.empty())
        return std::nullopt;
    PendingPermissionRequest entry = std::move(queue_.front());
    queue_.pop_front();
    Shown shown{entry.id, entry.request, entry.reason};
    std::string id = entry.id;
    shown_.insert_or_assign(std::move(id), std::move(entry));
    return shown;
}

std::optional<PendingPermissionRequest> PendingPermissionStore::take_next_request() {
    std::lock_guard lock(mutex_);
    if (queue_.empty())
        return std::nullopt;
    PendingPermissionRequest entry = std::move(queue_.front());
    queue_.pop_front();
    shown_.insert_or_assign(entry.id, PendingPermissionRequest{entry.id, entry.request, entry.reason, std::nullopt, entry.batch});
    return entry;
}

bool PendingPermissionStore::respond(std::string_view id, PermissionDecision decision) {
    std::optional<rt::OneShotSender<PermissionDecision>> responder;
    {
        std::lock_guard lock(mutex_);
        auto found = shown_.find(id);
        if (found == shown_.end())
            return false;
        responder = std::move(found->second.responder);
        shown_.erase(found);
    }
    if (responder)
        (void)responder->set(std::move(decision));
    return true;
}

void PendingPermissionStore::release_all() {
    std::deque<PendingPermissionRequest> queued;
    std::map<std::string, PendingPermissionRequest, std::less<>> shown;
    {
        std::lock_guard lock(mutex_);
        queued.swap(queue_);
        shown.swap(shown_);
    }
    // Responders drop here, outside the lock.
}

std::size_t PendingPermissionStore::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::size_t PendingPermissionStore::shown() const {
    std::lock_guard lock(mutex_);
    return shown_.size();
}

// ---- context: paths ----------------------------------------------------------------------------

fs::path ToolContext::resolve_path(std::string_view path) const {
    fs::path given{std::string(path)};
    if (given.is_absolute())
        return given;
    return working_dir / given;
}

namespace {

fs::path canonical_or_given(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

}  // namespace

std::vector<fs::path> ToolContext::workspace_roots() const {
    std::vector<fs::path> roots;
    roots.push_back(canonical_or_given(working_dir));
    for (const auto& path : config.workspace_paths)
        roots.push_back(canonical_or_given(path));
    for (const auto& path : config.additional_dirs)
        roots.push_back(canonical_or_given(path));
    return roots;
}

bool ToolContext::path_is_within_workspace(const fs::path& path) const {
    const fs::path target = canonical_or_given(path);
    for (const auto& root : workspace_roots()) {
        if (path_starts_with(target, root))
            return true;
    }
    return false;
}

void ToolContext::record_file_change(const fs::path& path, std::string_view old_content, std::string_view new_content,
                                     std::string_view tool_name) const {
    if (!file_history)
        return;
    std::lock_guard lock(file_history->mutex);
    file_history->history.record_modification(path, old_content, new_content, current_turn ? current_turn->load() : 0,
                                              tool_name);
}

// ---- the permission gate -----------------------------------------------------------------------

namespace {

constexpr std::string_view protected_text =
    "File tools cannot modify Radaviz settings, permission rules, or credentials. Use the settings or "
    "authentication commands.";
constexpr std::string_view batch_text =
    "Not run: the user denied another tool call in this batch. Wait for the user's direction before retrying.";
constexpr std::string_view user_denied_text = "Permission denied by user";

RurevoError denied(std::string text) { return RurevoError::PermissionDenied{std::move(text)}; }

bool is_file_tool(std::string_view name) {
    return name == "Edit" || name == "Write" || name == "BatchEdit" || name == "ApplyPatch" || name == "NotebookEdit";
}

std::string tool_denial(std::string_view tool, const std::optional<std::string>& details) {
    if (details)
        return fmt::format("Permission denied for tool '{}': {}", tool, *details);
    return fmt::format("Permission denied for tool '{}'", tool);
}

}  // namespace

core::PermissionRequest ToolContext::build_permission_request(std::string_view tool_name, std::string_view description,
                                                              std::optional<std::string> path,
                                                              std::optional<std::string> details,
                                                              bool read_only) const {
    core::PermissionRequest request;
    request.tool_name = std::string(tool_name);
    request.description = std::string(description);
    request.details = std::move(details);
    request.path = std::move(path);
    request.working_dir = working_dir.string();
    for (const auto& root : config.workspace_paths)
        request.allowed_roots.push_back(root);
    for (const auto& root : config.additional_dirs)
        request.allowed_roots.push_back(root);
    if (read_only)
        request.allowed_roots.push_back(core::paths::tool_output_dir());
    request.read_only = read_only;
    return request;
}

ToolContext::GateStep ToolContext::gate_until_question(core::PermissionRequest request) const {
    if (!request.read_only && is_file_tool(request.tool_name) && request.path &&
        protected_files::is_protected(fs::path(*request.path), workspace_roots()))
        return GateResult(std::unexpect, denied(std::string(protected_text)));
    const std::optional<std::string> details = request.details;
    if (!permission_handler)
        return GateResult(std::unexpect, denied(tool_denial(request.tool_name, std::nullopt)));
    PermissionDecision decision = permission_handler->request_permission(request);
    return std::visit(
        [&](auto& answer) -> GateStep {
            using A = std::decay_t<decltype(answer)>;
            if constexpr (std::is_same_v<A, PermissionDecision::Allow> ||
                          std::is_same_v<A, PermissionDecision::AllowPermanently>) {
                return GateResult(PermissionGrant::Allowed);
            } else if constexpr (std::is_same_v<A, PermissionDecision::Ask>) {
                if (non_interactive) {
                    return GateResult(
                        std::unexpect,
                        denied(fmt::format(
                            "Permission denied for tool '{}': {}. This run is non-interactive, so the request needed "
                            "approval that nobody can give and it was rejected. Do not retry the same call. Continue "
                            "with actions that need no approval, or finish and report what could not be done and why. "
                            "To allow it, the operator can add a permission rule or rerun with a less restrictive "
                            "--permission-mode.",
                            request.tool_name, details ? *details : answer.reason)));
                }
                if (batch_rejection.is_rejected())
                    return GateResult(std::unexpect, denied(std::string(batch_text)));
                if (!pending_permissions)
                    return GateResult(std::unexpect, denied(tool_denial(request.tool_name, std::nullopt)));
                core::hooks::notify(config.hooks, session_id, working_dir,
                                    fmt::format("Radaviz needs your permission to use {}", request.tool_name));
                auto [sender, receiver] = rt::make_one_shot<PermissionDecision>();
                std::string reason = details ? *details : answer.reason;
                auto make_id = [this] {
                    const std::uint64_t number = current_turn ? current_turn->fetch_add(1) : 0;
                    return fmt::format("perm-{}-{}", session_id, number);
                };
                pending_permissions->enqueue(make_id, std::move(request), std::move(reason), std::move(sender),
                                             batch_rejection);
                return std::move(receiver);
            } else {
                return GateResult(std::unexpect, denied(tool_denial(request.tool_name, details)));
            }
        },
        decision.value);
}

GateResult ToolContext::gate_with_answer(rudevezivi::util::Result<PermissionDecision> answer) const {
    if (!answer)  // the host dropped the question; after a refusal in the batch, the call was not run
        return GateResult(std::unexpect,
                          denied(std::string(batch_rejection.is_rejected() ? batch_text : user_denied_text)));
    return std::visit(
        [&](const auto& decision) -> GateResult {
            using A = std::decay_t<decltype(decision)>;
            if constexpr (std::is_same_v<A, PermissionDecision::Allow> ||
                          std::is_same_v<A, PermissionDecision::AllowPermanently>) {
                return PermissionGrant::UserApproved;
            } else if constexpr (std::is_same_v<A, PermissionDecision::Deny> ||
                                 std::is_same_v<A, PermissionDecision::DenyPermanently>) {
                batch_rejection.reject();
                return GateResult(std::unexpect, denied(std::string(user_denied_text)));
            } else if constexpr (std::is_same_v<A, PermissionDecision::DenyWithFeedback>) {
                batch_rejection.reject();
                return GateResult(std::unexpect,
                                  denied(fmt::format("{}. The user said: {}", user_denied_text, decision.feedback)));
            } else {
                return GateResult(std::unexpect, denied(std::string(user_denied_text)));
            }
        },
        answer->value);
}

boost::asio::awaitable<GateResult> ToolContext::request_permission_inner(core::PermissionRequest request) const {
    GateStep step = gate_until_question(std::move(request));
    if (auto* decided = std::get_if<GateResult>(&step))
        co_return std::move(*decided);
    auto& receiver = std::get<rt::OneShotReceiver<PermissionDecision>>(step);
    auto answer = co_await receiver.wait();
    co_return gate_with_answer(std::move(answer));
}

GateResult ToolContext::request_permission_blocking(core::PermissionRequest request) const {
    GateStep step = gate_until_question(std::move(request));
    if (auto* decided = std::get_if<GateResult>(&step))
        return std::move(*decided);
    auto& receiver = std::get<rt::OneShotReceiver<PermissionDecision>>(step);
    return gate_with_answer(receiver.blocking_wait(cancel_token));
}

boost::asio::awaitable<CheckResult> ToolContext::check_permission(std::string_view tool_name,
                                                                  std::string_view description, bool read_only) const {
    auto request = build_permission_request(tool_name, description, std::nullopt, std::nullopt, read_only);
    auto outcome = co_await request_permission_inner(std::move(request));
    if (!outcome)
        co_return CheckResult(std::unexpect, std::move(outcome).error());
    co_return CheckResult();
}

boost::asio::awaitable<GateResult> ToolContext::check_permission_for_path(std::string_view tool_name,
                                                                          std::string_view description,
                                                                          const fs::path& path, bool read_only) const {
    auto request = build_permission_request(tool_name, description, path.string(), std::nullopt, read_only);
    co_return co_await request_permission_inner(std::move(request));
}

boost::asio::awaitable<CheckResult> ToolContext::check_permission_with_details_and_path(
    std::string_view tool_name, std::string_view description, std::string details, std::optional<std::string> path,
    bool read_only) const {
    auto request = build_permission_request(tool_name, description, std::move(path), details, read_only);
    auto outcome = co_await request_permission_inner(std::move(request));
    if (!outcome)
        co_return CheckResult(std::unexpect,
                              denial_with_details(non_interactive, std::move(outcome).error(), tool_name, details));
    co_return CheckResult();
}

RurevoError denial_with_details(bool non_interactive, RurevoError error, std::string_view tool_name,
                                std::string_view details) {
    if (non_interactive)
        return error;
    if (const auto* refusal = error.as<RurevoError::PermissionDenied>()) {
        if (refusal->message.starts_with(user_denied_text) || refusal->message == batch_text)
            return error;
    }
    return denied(fmt::format("Permission denied for tool '{}': {}", tool_name, details));
}

bool ToolContext::tool_is_disallowed(std::string_view tool_name) const {
    if (!permission_manager)
        return false;
    bool denies = false;
    try {
        permission_manager->with_lock([&](core::PermissionManager& manager) { denies = manager.denies_tool(tool_name); });
    } catch (...) {
        return false;
    }
    return denies;
}

boost::asio::awaitable<std::expected<fs::path, std::string>> ToolContext::confirm_opened_path(
    std::string_view tool_name, std::string_view description, const fs::path& requested, const FileHandle& file,
    PermissionGrant grant, bool read_only) const {
    auto location = opened_file_location(file, requested);
    if (!location)
        co_return std::unexpected(fmt::format("Refusing to use {}: could not verify the opened file: {}",
                                              requested.string(), location.error().text));
    if (grant == PermissionGrant::UserApproved && normalize_lexically(requested) == *location)
        co_return std::move(*location);
    auto request = build_permission_request(tool_name, fmt::format("{} {}", description, location->string()),
                                            location->string(), std::nullopt, read_only);
    auto outcome = co_await request_permission_inner(std::move(request));
    if (!outcome)
        co_return std::unexpected(outcome.error().to_string());
    co_return std::move(*location);
}

WalkedFile ToolContext::open_walked_file_blocking(std::string_view tool_name, std::string_view description,
                                                  const fs::path& path, const std::vector<fs::path>& roots) const {
    auto file = open_regular_file(path);
    if (!file)
        return std::monostate{};
    auto location = opened_file_location(*file, path);
    if (!location)
        return std::monostate{};
    for (const auto& root : roots) {
        if (path_starts_with(*location, root))
            return std::move(*file);
    }
    auto request = build_permission_request(tool_name, fmt::format("{} {}", description, location->string()),
                                            location->string(), std::nullopt, true);
    auto outcome = request_permission_blocking(std::move(request));
    if (!outcome)
        return outcome.error().to_string();
    return std::move(*file);
}

}  // namespace radaviz::tools
