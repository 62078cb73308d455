#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

// Only one process per user: `~/.rudevezivi/app-runtime.lock` names the holder's pid and edition.
namespace rudevezivi::app::runtime_lock {

inline constexpr std::string_view product_id = "enterprise";

struct LockInfo {
    std::int64_t pid = 0;
    std::string product;
};

// Removes the lock file on destruction when it is still ours.
class RuntimeLockGuard {
public:
    explicit RuntimeLockGuard(std::filesystem::path path) : path_(std::move(path)) {}
    RuntimeLockGuard(RuntimeLockGuard&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    RuntimeLockGuard& operator=(RuntimeLockGuard&&) = delete;
    ~RuntimeLockGuard();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct AnotherInstanceRunning {
    LockInfo holder;
};
using LockOutcome = std::variant<RuntimeLockGuard, AnotherInstanceRunning>;

[[nodiscard]] util::Result<std::filesystem::path> lock_path();
[[nodiscard]] util::Result<LockOutcome> acquire_runtime_lock();
void remove_runtime_lock();

// Parses the file's content; extra keys are ignored.
[[nodiscard]] std::optional<LockInfo> parse_lock_info(std::string_view text);
// True when a process with this pid exists (also one of another user).
bool holder_alive(std::int64_t pid);

// The title and text shown when another instance holds the lock.
struct ConflictMessage {
    std::string title;
    std::string text;
};
ConflictMessage conflict_message();
// Shows the conflict message (a native dialog when `native_dialog`, else standard error) and
// returns once the user dismissed it.
void prompt_other_version_running(bool native_dialog);

}  // namespace rudevezivi::app::runtime_lock
