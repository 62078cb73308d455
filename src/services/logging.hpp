#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The application's diagnostic record: `app.log` / `app-error.log` (with console echo) behind the
// process-wide logging facade, `crash.log` for fatal failures, and the per-workspace logs. Every
// text is redacted (`sanitize_log_text`) before it reaches a file or the console. Files rotate at
// 5 MiB into three archives (`app.log.1` newest).
//
// Modules log through `logging::info/warn/error(target, fmt, args...)`, the target being the
// module path (e.g. "rudevezivi::services::settings_store"). spdlog's default logger is routed
// to the same sink once `init_logging` ran, so `spdlog::info(...)` lands in `app.log` too (target
// "rudevezivi").
namespace rudevezivi::services::logging {

enum class Level { Error, Warn, Info, Debug, Trace };
std::string_view level_word(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// Facade. Records below info are dropped; before `init_logging` every record is dropped.
void log(Level level, std::string_view target, std::string_view message);

inline bool enabled(Level level) {
    return level <= Level::Info;
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(Level::Debug))
        return;
    log(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

// Sets up `~/.rudevezivi/logs`, installs the file logger as the one sink and the crash hook.
// A second call fails with "Failed to install file logger: ..." and leaves the first in place.
[[nodiscard]] util::Result<void> init_logging();
// The `logs` folder the installed logger writes to (none before `init_logging`).
std::optional<std::filesystem::path> installed_logs_dir();

// --- Redaction -----------------------------------------------------------------------------

inline constexpr std::size_t kMaxLogChars = 4000;
inline constexpr std::string_view kRedacted = "[REDACTED]";

// Control characters become spaces, the text is trimmed, the values after credential key words
// (authorization, api_key, api-key, apikey, token, access_token, refresh_token, secret, password
// followed by ":" or "=") and the token after "bearer " become "[REDACTED]", and the result is
// cut at 4000 characters ("… [truncated N chars]"). Idempotent.
std::string sanitize_log_text(std::string_view text);
// Where a credential value starting at byte `start` ends: at `quote` (or the end) for a quoted
// value, else at the first whitespace or one of & , ; ] }.
std::size_t find_secret_end(std::string_view text, std::size_t start, std::optional<char> quote = std::nullopt);

// --- Files ---------------------------------------------------------------------------------

inline constexpr std::uint64_t kMaxLogFileBytes = 5 * 1024 * 1024;

// An open append-only log file (unbuffered: one write() per call).
class LogFile {
public:
    LogFile() = default;
    explicit LogFile(int fd) : fd_(fd) {}
    LogFile(LogFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    LogFile& operator=(LogFile&& other) noexcept;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile();
    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Opens `path` for appending, creating it (0666 before umask). "Failed to open log file {}: {}".
[[nodiscard]] util::Result<LogFile> open_log_file(const std::filesystem::path& path);
// Sanitizes every line of `text`, rotates `path` first when the write would pass 5 MiB (the new
// file replaces `file`), then writes everything.
[[nodiscard]] util::Result<void> write_managed_log(LogFile& file, const std::filesystem::path& path, std::string_view text);

// "YYYY-MM-DD HH:MM:SS.mmm", local time.
std::string local_timestamp();

// The sink behind the facade: `app.log` (info and up) and `app-error.log` (errors again) in one
// folder, each behind its own lock (never held together), with the console echo (info to
// standard output, warn/error to standard error). `init_logging` installs one for the process.
class FileLogger {
public:
    [[nodiscard]] static util::Result<std::unique_ptr<FileLogger>> open(const std::filesystem::path& logs_dir,
                                                                        bool echo_to_console = true);
    ~FileLogger();
    // "<time> [LEVEL] [target] message"; never reports a failure.
    void log(Level level, std::string_view target, std::string_view message);
    void flush();
    static bool enabled(Level level) { return level <= Level::Info; }
    const std::filesystem::path& app_log_path() const;
    const std::filesystem::path& error_log_path() const;

private:
    struct Impl;
    explicit FileLogger(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// --- Crash log -----------------------------------------------------------------------------

// Records uncaught exceptions (std::terminate) and fatal signals in `crash_log`, then lets the
// process end as it would have.
void install_panic_hook(const std::filesystem::path& crash_log);
// Writes one crash entry (first line "<time> [PANIC] [crash] thread=... location=... message=...",
// then the stack trace) to `crash_log` and, unsanitized, to standard error.
void write_crash_entry(const std::filesystem::path& crash_log, std::string_view location, std::string_view message);

// --- Workspace logs ------------------------------------------------------------------------

enum class WorkspaceLogKind { Workspace, Task, Ai };
enum class WorkspaceLogLevel { Info, Warn, Error };
std::string_view file_name(WorkspaceLogKind kind);  // "workspace.log", "task.log", "ai.log"

// Appends "<time> [LEVEL] [source] message[ detail=...]" to `<workspace>/.rudevezivi/logs/<kind
// file>`. Takes a per-file lock so concurrent writers never race a rotation.
[[nodiscard]] util::Result<void> write_workspace_log(WorkspaceLogKind kind, std::string_view workspace_root,
                                                     WorkspaceLogLevel level, std::string_view source,
                                                     std::string_view message,
                                                     std::optional<std::string_view> detail = std::nullopt);

// --- Records the UI reports ----------------------------------------------------------------

enum class FrontendLogLevel { Error, Warn };
// "warn"/"warning"/"error" (trimmed, any case), else "Unsupported frontend log level: {}".
[[nodiscard]] util::Result<FrontendLogLevel> frontend_log_level_from_str(std::string_view text);

struct FrontendLogPayload {
    std::string level;
    std::string source;
    std::string message;
    std::optional<std::string> detail;
};
[[nodiscard]] util::Result<FrontendLogPayload> parse_frontend_log_payload(const util::Json& json);

// Logs "[source] message[ detail=...]" under target "rudevezivi::frontend".
[[nodiscard]] util::Result<void> write_frontend_log(FrontendLogLevel level, std::string_view source,
                                                    std::string_view message,
                                                    std::optional<std::string_view> detail = std::nullopt);

}  // namespace rudevezivi::services::logging
