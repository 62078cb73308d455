#include "services/logging.hpp"

#include "services/session_constraints.hpp"
#include "services/storage.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <mutex>
#include <pthread.h>
#include <shared_mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace rudevezivi::services::logging {
namespace fs = std::filesystem;
using session_constraints::process_msg;

// ---------------------------------------------------------------------------------------------
// Redaction

namespace {

constexpr std::array<std::string_view, 9> kKeyWords = {"authorization", "api_key",       "api-key",
                                                       "apikey",        "token",         "access_token",
                                                       "refresh_token", "secret",        "password"};
constexpr std::string_view kBearer = "bearer ";

bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_quote(char c) {
    return c == '"' || c == '\'';
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::size_t skip_whitespace(std::string_view text, std::size_t pos) {
    while (auto n = util::white_space_length_at(text, pos))
        pos += n;
    return pos;
}

std::string controls_to_spaces(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t pos = 0; pos < input.size();) {
        const auto decoded = util::decode_utf8_at(input, pos);
        const char32_t c = decoded.code_point;
        if (decoded.valid && (c <= 0x1F || (c >= 0x7F && c <= 0x9F)))
            out += ' ';
        else
            out.append(input.substr(pos, decoded.length));
        pos += decoded.length;
    }
    return out;
}

// An authentication scheme ("Bearer ", "Basic ") at `pos`: the offset just past its space when a
// non-whitespace credential follows, else none.
std::optional<std::size_t> scheme_credential_start(std::string_view text, std::size_t pos) {
    std::size_t end = pos;
    while (end < text.size() && is_ascii_letter(text[end]))
        ++end;
    if (end == pos || end >= text.size() || text[end] != ' ')
        return std::nullopt;
    const std::size_t credential = end + 1;
    if (credential >= text.size() || util::white_space_length_at(text, credential) > 0)
        return std::nullopt;
    return credential;
}

std::string redact_key(const std::string& text, std::string_view key) {
    const std::string folded = util::to_lower_ascii(text);
    std::string out;
    out.reserve(text.size());
    std::size_t cursor = 0;
    while (true) {
        const std::size_t pos = folded.find(key, cursor);
        if (pos == std::string::npos) {
            out.append(text, cursor);
            return out;
        }
        const std::size_t end = pos + key.size();
        const bool touches_word = (pos > 0 && is_word_byte(text[pos - 1])) || (end < text.size() && is_word_byte(text[end]));
        out.append(text, cursor, end - cursor);
        cursor = end;
        if (touches_word)
            continue;
        std::size_t key_end = end;
        if (pos > 0 && is_quote(text[pos - 1]) && end < text.size() && text[end] == text[pos - 1]) {
            out += text[end];
            key_end = end + 1;
        }
        std::size_t p = skip_whitespace(text, key_end);
        if (p >= text.size()) {
            out.append(text, key_end);
            return out;
        }
        if (text[p] != ':' && text[p] != '=') {
            cursor = key_end;
            continue;
        }
        out.append(text, key_end, p + 1 - key_end);  // whitespace before and the separator
        const std::size_t after_separator = p + 1;
        p = skip_whitespace(text, after_separator);
        out.append(text, after_separator, p - after_separator);
        std::size_t value_start = p;
        std::optional<char> quote;
        if (p < text.size() && is_quote(text[p])) {
            quote = text[p];
            out += text[p];
            value_start = p + 1;
        } else if (key == "authorization") {
            if (auto credential = scheme_credential_start(text, p))
                value_start = *credential;
        }
        std::size_t value_end;
        if (std::string_view(text).substr(value_start).starts_with(kRedacted))
            value_end = value_start + kRedacted.size();
        else
            value_end = find_secret_end(text, value_start, quote);
        out.append(kRedacted);
        cursor = value_end;
        if (quote && cursor < text.size() && text[cursor] == *quote) {
            out += *quote;
            ++cursor;
        }
    }
}

std::string redact_bearer(const std::string& text) {
    const std::string folded = util::to_lower_ascii(text);
    std::string out;
    std::size_t cursor = 0;
    while (true) {
        const std::size_t pos = folded.find(kBearer, cursor);
        if (pos == std::string::npos) {
            out.append(text, cursor);
            return out;
        }
        const std::size_t token_start = pos + kBearer.size();
        const std::size_t token_end = std::string_view(text).substr(token_start).starts_with(kRedacted)
                                          ? token_start + kRedacted.size()
                                          : find_secret_end(text, token_start);
        out.append(text, cursor, token_start - cursor);
        out.append(kRedacted);
        cursor = token_end;
    }
}

}  // namespace

std::size_t find_secret_end(std::string_view text, std::size_t start, std::optional<char> quote) {
    if (start >= text.size())
        return text.size();
    if (quote) {
        const auto pos = text.find(*quote, start);
        return pos == std::string_view::npos ? text.size() : pos;
    }
    for (std::size_t pos = start; pos < text.size();) {
        const char c = text[pos];
        if (c == '&' || c == ',' || c == ';' || c == ']' || c == '}' || util::white_space_length_at(text, pos) > 0)
            return pos;
        pos += util::decode_utf8_at(text, pos).length;
    }
    return text.size();
}

std::string sanitize_log_text(std::string_view input) {
    std::string text(util::trim(controls_to_spaces(input)));
    for (std::string_view key : kKeyWords)
        text = redact_key(text, key);
    text = redact_bearer(text);
    const std::size_t count = util::count_chars(text);
    if (count <= kMaxLogChars)
        return text;
    return fmt::format("{}… [truncated {} chars]", util::truncate_chars(text, kMaxLogChars), count - kMaxLogChars);
}

// ---------------------------------------------------------------------------------------------
// Files

LogFile& LogFile::operator=(LogFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LogFile::~LogFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

util::Result<LogFile> open_log_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return util::fail(fmt::format("Failed to open log file {}: {}", path.string(), std::strerror(errno)));
    ::fchmod(fd, 0600);  // files written by older versions were readable by all
    return LogFile(fd);
}

namespace {

fs::path archive_path(const fs::path& path, int number) {
    fs::path archive = path;
    archive += fmt::format(".{}", number);
    return archive;
}

util::Result<void> rotate(LogFile& file, const fs::path& path) {
    std::error_code ec;
    const fs::path third = archive_path(path, 3);
    if (fs::exists(third, ec) && !fs::remove(third, ec))
        return util::fail(fmt::format("Failed to remove archived log file {}: {}", third.string(), ec.message()));
    for (int from = 2; from >= 1; --from) {
        const fs::path source = archive_path(path, from);
        const fs::path target = archive_path(path, from + 1);
        if (!fs::exists(source, ec))
            continue;
        fs::rename(source, target, ec);
        if (ec)
            return util::fail(fmt::format("Failed to rotate archived log file {} to {}: {}", source.string(),
                                          target.string(), ec.message()));
    }
    if (fs::exists(path, ec)) {
        fs::rename(path, archive_path(path, 1), ec);
        if (ec)
            return util::fail(fmt::format("Failed to rotate log file {}: {}", path.string(), ec.message()));
    }
    file = RDZ_TRY(open_log_file(path));
    return {};
}

std::string sanitize_lines(std::string_view text) {
    const bool ends_with_newline = text.ends_with('\n');
    if (ends_with_newline)
        text.remove_suffix(1);
    std::string out;
    out.reserve(text.size() + 1);
    std::size_t start = 0;
    while (true) {
        const auto newline = text.find('\n', start);
        out += sanitize_log_text(text.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start));
        if (newline == std::string_view::npos)
            break;
        out += '\n';
        start = newline + 1;
    }
    if (ends_with_newline)
        out += '\n';
    return out;
}

}  // namespace

util::Result<void> write_managed_log(LogFile& file, const fs::path& path, std::string_view text) {
    const std::string line = sanitize_lines(text);
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec)
        size = 0;
    if (size + line.size() > kMaxLogFileBytes) {
        RDZ_TRY_VOID(rotate(file, path));
    } else if (!fs::exists(path, ec)) {
        // A failed reopen after a rotation (or a removed file) leaves `file` pointing elsewhere:
        // open the path again instead of writing into archive 1 without limit.
        file = RDZ_TRY(open_log_file(path));
    }
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(file.fd(), data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return util::fail(fmt::format("Failed to write log file {}: {}", path.string(), std::strerror(errno)));
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return {};
}

std::string local_timestamp() {
    return util::local_timestamp_now();
}

std::string_view level_word(Level level) {
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    }
    return "INFO";
}

// ---------------------------------------------------------------------------------------------
// FileLogger

struct FileLogger::Impl {
    struct Channel {
        std::mutex mutex;
        fs::path path;
        LogFile file;
    };
    Channel app;
    Channel errors;
    bool echo = true;
};

FileLogger::FileLogger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLogger::~FileLogger() = default;

util::Result<std::unique_ptr<FileLogger>> FileLogger::open(const fs::path& logs_dir, bool echo_to_console) {
    auto impl = std::make_unique<Impl>();
    impl->echo = echo_to_console;
    impl->app.path = logs_dir / "app.log";
    impl->errors.path = logs_dir / "app-error.log";
    impl->app.file = RDZ_TRY(open_log_file(impl->app.path));
    impl->errors.file = RDZ_TRY(open_log_file(impl->errors.path));
    return std::unique_ptr<FileLogger>(new FileLogger(std::move(impl)));
}

const fs::path& FileLogger::app_log_path() const {
    return impl_->app.path;
}

const fs::path& FileLogger::error_log_path() const {
    return impl_->errors.path;
}

void FileLogger::log(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level))
        return;
    // Formatting and redaction happen outside the file locks.
    const std::string line = fmt::format("{} [{}] [{}] {}", local_timestamp(), level_word(level),
                                         sanitize_log_text(target), sanitize_log_text(message));
    const std::string with_newline = line + "\n";
    {
        std::lock_guard lock(impl_->app.mutex);
        (void)write_managed_log(impl_->app.file, impl_->app.path, with_newline);
    }
    if (impl_->echo) {
        auto& stream = level == Level::Info ? std::cout : std::cerr;
        stream << line << '\n';
        stream.flush();
    }
    if (level == Level::Error) {
        std::lock_guard lock(impl_->errors.mutex);
        (void)write_managed_log(impl_->errors.file, impl_->errors.path, with_newline);
    }
}

void FileLogger::flush() {
    { std::lock_guard lock(impl_->app.mutex); }
    { std::lock_guard lock(impl_->errors.mutex); }
}

// ---------------------------------------------------------------------------------------------
// Facade over spdlog

namespace {

Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    default: return Level::Trace;
    }
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    }
    return spdlog::level::info;
}

// spdlog sink that hands each record (the logger's name is the target) to the FileLogger.
class FileLoggerSink final : public spdlog::sinks::sink {
public:
    explicit FileLoggerSink(std::unique_ptr<FileLogger> logger) : logger_(std::move(logger)) {}
    void log(const spdlog::details::log_msg& msg) override {
        logger_->log(from_spdlog(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                     std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush() override { logger_->flush(); }
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::unique_ptr<FileLogger> logger_;
};

struct Facade {
    std::atomic<bool> installed{false};
    std::mutex install_mutex;
    std::shared_ptr<FileLoggerSink> sink;
    fs::path logs_dir;
    std::shared_mutex loggers_mutex;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Facade& facade() {
    static Facade* instance = new Facade();  // never destroyed: threads may log during exit
    return *instance;
}

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
    Facade& f = facade();
    {
        std::shared_lock read(f.loggers_mutex);
        if (auto it = f.loggers.find(std::string(target)); it != f.loggers.end())
            return it->second;
    }
    std::unique_lock write(f.loggers_mutex);
    auto& slot = f.loggers[std::string(target)];
    if (!slot) {
        slot = std::make_shared<spdlog::logger>(std::string(target), f.sink);
        slot->set_level(spdlog::level::info);
    }
    return slot;
}

}  // namespace

void log(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level) || !facade().installed.load(std::memory_order_acquire))
        return;
    logger_for(target)->log(to_spdlog(level), "{}", message);
}

std::optional<fs::path> installed_logs_dir() {
    Facade& f = facade();
    if (!f.installed.load(std::memory_order_acquire))
        return std::nullopt;
    return f.logs_dir;
}

util::Result<void> init_logging() {
    const fs::path data_dir = RDZ_TRY(storage::rudevezivi_dir());
    const fs::path logs_dir = data_dir / "logs";
    std::error_code ec;
    fs::create_directories(logs_dir, ec);
    if (ec)
        return util::fail(fmt::format("Failed to create logs directory {}: {}", logs_dir.string(), ec.message()));
    fs::permissions(logs_dir, fs::perms::owner_all, ec);
    auto logger = RDZ_TRY(FileLogger::open(logs_dir));
    const fs::path crash_log = logs_dir / "crash.log";
    const int crash_fd = ::open(crash_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (crash_fd < 0)
        return util::fail(fmt::format("Failed to create log file {}: {}", crash_log.string(), std::strerror(errno)));
    ::fchmod(crash_fd, 0600);
    ::close(crash_fd);

    Facade& f = facade();
    {
        std::lock_guard lock(f.install_mutex);
        if (f.installed.load())
            return util::fail("Failed to install file logger: a logger has already been installed");
        f.sink = std::make_shared<FileLoggerSink>(std::move(logger));
        f.logs_dir = logs_dir;
        auto fallback = std::make_shared<spdlog::logger>("rudevezivi", f.sink);
        fallback->set_level(spdlog::level::info);
        spdlog::set_default_logger(fallback);
        spdlog::set_level(spdlog::level::info);
        f.installed.store(true, std::memory_order_release);
    }
    install_panic_hook(crash_log);
    constexpr std::string_view target = "rudevezivi::services::logging";
    info(target, "File logging initialized at {}", logs_dir.string());
    info(target, "Crash logging initialized at {}", crash_log.string());
    return {};
}

// ---------------------------------------------------------------------------------------------
// Crash log

namespace {

std::string g_crash_log_path;  // set once before the hooks are installed

std::string current_thread_name() {
    char name[64] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0')
        return "unnamed";
    return name;
}

std::string capture_stack_trace() {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, count);
    std::string trace;
    for (int i = 0; i < count; ++i)
        trace += fmt::format("  {}: {}\n", i, symbols != nullptr ? symbols[i] : "?");
    std::free(symbols);
    return trace;
}

[[noreturn]] void on_terminate() {
    std::string message = "non-string panic payload";
    if (auto error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& exception) {
            message = exception.what();
        } catch (const std::string& text) {
            message = text;
        } catch (const char* text) {
            message = text;
        } catch (...) {
        }
    } else {
        message = "terminate called without an active exception";
    }
    write_crash_entry(g_crash_log_path, "<unknown>:0", message);
    std::abort();
}

void on_fatal_signal(int signal_number) {
    // Best effort: the process is going down anyway; restore the default action first so a fault
    // inside the report cannot loop.
    std::signal(signal_number, SIG_DFL);
    write_crash_entry(g_crash_log_path, "<signal>:0", fmt::format("fatal signal {} ({})", signal_number, ::strsignal(signal_number)));
    std::raise(signal_number);
}

}  // namespace

void write_crash_entry(const fs::path& crash_log, std::string_view location, std::string_view message) {
    const std::string entry = fmt::format("{} [PANIC] [crash] thread={} location={} message={}\n{}\n", local_timestamp(),
                                          current_thread_name(), location, message, capture_stack_trace());
    if (!crash_log.empty()) {
        if (auto file = open_log_file(crash_log))
            (void)write_managed_log(*file, crash_log, entry);
    }
    std::cerr << entry << '\n';
    std::cerr.flush();
}

void install_panic_hook(const fs::path& crash_log) {
    g_crash_log_path = crash_log.string();
    std::set_terminate(on_terminate);
    for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        std::signal(signal_number, on_fatal_signal);
}

// ---------------------------------------------------------------------------------------------
// Workspace logs

std::string_view file_name(WorkspaceLogKind kind) {
    switch (kind) {
    case WorkspaceLogKind::Workspace: return "workspace.log";
    case WorkspaceLogKind::Task: return "task.log";
    case WorkspaceLogKind::Ai: return "ai.log";
    }
    return "workspace.log";
}

namespace {

std::string_view workspace_level_word(WorkspaceLogLevel level) {
    switch (level) {
    case WorkspaceLogLevel::Info: return "INFO";
    case WorkspaceLogLevel::Warn: return "WARN";
    case WorkspaceLogLevel::Error: return "ERROR";
    }
    return "INFO";
}

// One lock per workspace log file, so two writers never both rotate the same file.
std::mutex& workspace_file_mutex(const fs::path& path) {
    static std::mutex map_mutex;
    static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
    std::lock_guard lock(map_mutex);
    auto& slot = (*locks)[path.string()];
    if (!slot)
        slot = std::make_unique<std::mutex>();
    return *slot;
}

std::string detail_suffix(std::optional<std::string_view> detail) {
    if (!detail)
        return {};
    const auto trimmed = util::trim(*detail);
    if (trimmed.empty())
        return {};
    return " detail=" + sanitize_log_text(trimmed);
}

}  // namespace

util::Result<void> write_workspace_log(WorkspaceLogKind kind, std::string_view workspace_root, WorkspaceLogLevel level,
                                       std::string_view source, std::string_view message,
                                       std::optional<std::string_view> detail) {
    const std::string clean_source = sanitize_log_text(util::trim(source));
    const std::string clean_message = sanitize_log_text(util::trim(message));
    if (clean_source.empty())
        return util::fail(process_msg("工作区日志来源不能为空", "Workspace log source cannot be empty"));
    if (clean_message.empty())
        return util::fail(process_msg("工作区日志内容不能为空", "Workspace log message cannot be empty"));
    const auto root = util::trim(workspace_root);
    if (root.empty())
        return util::fail(process_msg("工作区路径不能为空", "Workspace path cannot be empty"));
    const fs::path logs_dir = fs::path(std::string(root)) / ".rudevezivi" / "logs";
    std::error_code ec;
    fs::create_directories(logs_dir, ec);
    if (ec)
        return util::fail(process_msg(fmt::format("创建工作区日志目录 {} 失败：{}", logs_dir.string(), ec.message()),
                                      fmt::format("Failed to create workspace logs directory {}: {}", logs_dir.string(),
                                                  ec.message())));
    const fs::path path = logs_dir / std::string(file_name(kind));
    const std::string line = fmt::format("{} [{}] [{}] {}{}\n", local_timestamp(), workspace_level_word(level),
                                         clean_source, clean_message, detail_suffix(detail));
    std::lock_guard lock(workspace_file_mutex(path));
    auto file = RDZ_TRY(open_log_file(path));
    return write_managed_log(file, path, line);
}

// ---------------------------------------------------------------------------------------------
// Records the UI reports

util::Result<FrontendLogLevel> frontend_log_level_from_str(std::string_view value) {
    const std::string folded = util::to_lower_ascii(util::trim(value));
    if (folded == "warn" || folded == "warning")
        return FrontendLogLevel::Warn;
    if (folded == "error")
        return FrontendLogLevel::Error;
    return util::fail(process_msg(fmt::format("不支持的前端日志级别：{}", folded),
                                  fmt::format("Unsupported frontend log level: {}", folded)));
}

util::Result<FrontendLogPayload> parse_frontend_log_payload(const util::Json& json) {
    if (!json.is_object())
        return util::fail(fmt::format("invalid type: {}, expected struct FrontendLogPayload", json.type_name()));
    FrontendLogPayload payload;
    for (auto [key, target] : {std::pair{"level", &payload.level}, std::pair{"source", &payload.source},
                               std::pair{"message", &payload.message}}) {
        auto it = json.find(key);
        if (it == json.end())
            return util::fail(fmt::format("missing field `{}`", key));
        if (!it->is_string())
            return util::fail(fmt::format("{}: invalid type: {}, expected a string", key, it->type_name()));
        *target = it->get<std::string>();
    }
    if (auto it = json.find("detail"); it != json.end() && !it->is_null()) {
        if (!it->is_string())
            return util::fail(fmt::format("detail: invalid type: {}, expected a string", it->type_name()));
        payload.detail = it->get<std::string>();
    }
    return payload;
}

util::Result<void> write_frontend_log(FrontendLogLevel level, std::string_view source, std::string_view message,
                                      std::optional<std::string_view> detail) {
    const std::string clean_source = sanitize_log_text(util::trim(source));
    const std::string clean_message = sanitize_log_text(util::trim(message));
    if (clean_source.empty())
        return util::fail(process_msg("前端日志来源不能为空", "Frontend log source cannot be empty"));
    if (clean_message.empty())
        return util::fail(process_msg("前端日志内容不能为空", "Frontend log message cannot be empty"));
    const std::string record = fmt::format("[{}] {}{}", clean_source, clean_message, detail_suffix(detail));
    log(level == FrontendLogLevel::Error ? Level::Error : Level::Warn, "rudevezivi::frontend", record);
    return {};
}

}  // namespace rudevezivi::services::logging
