#include "shell/headless_shell.hpp"

#include "app_context/app_config.hpp"
#include "shell/invoke_router.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace rudevezivi::shell {

namespace {
constexpr util::LogTarget module_log("rudevezivi::shell");

// How long a finished input waits for answers still in flight before the shell ends anyway
// (a call whose handler never answers must not keep the process alive).
constexpr auto drain_limit = std::chrono::seconds(30);

}  // namespace

namespace {
int reserved_protocol_fd = -1;
}

void reserve_stdout_for_protocol() {
    // The protocol owns standard output: keep a private copy of it and point descriptor 1 at
    // standard error, so nothing else (a library's printf, a console log sink) can corrupt it.
    if (reserved_protocol_fd >= 0)
        return;
    std::fflush(stdout);
    // Children started later must not write into the protocol.
    reserved_protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

void write_stdout(std::string_view text) {
    const int fd = reserved_protocol_fd >= 0 ? reserved_protocol_fd : STDOUT_FILENO;
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

HeadlessShell::HeadlessShell() {
    reserve_stdout_for_protocol();
    protocol_fd_ = reserved_protocol_fd;
}

HeadlessShell::~HeadlessShell() {
    // The reader is either done or blocked reading standard input (the application quit by
    // command); in the second case it ends with the process.
    if (reader_.joinable())
        reader_.detach();
}

void HeadlessShell::write_line(const Json& message) {
    std::string line = util::to_compact_json(message);
    line += '\n';
    std::lock_guard lock(write_mutex_);
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(protocol_fd_, rest.data(), rest.size());
        if (n <= 0)
            return;  // the reader is gone; nothing to deliver to
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

util::Result<void> HeadlessShell::emit(std::string_view event, const Json& payload) {
    write_line(Json{{"event", event}, {"payload", payload}});
    return {};
}

util::Result<void> HeadlessShell::open_with_system(std::string_view target) {
    return util::fail(fmt::format("opening `{}` with the system is not available in the headless shell", target));
}

void HeadlessShell::answered() {
    std::lock_guard lock(pending_mutex_);
    --pending_;
    if (pending_ == 0)
        drained_.notify_all();
}

void HeadlessShell::file_dialog(FileDialogOptions options, DialogCallback done) {
    std::int64_t id = 0;
    {
        std::lock_guard lock(dialogs_mutex_);
        id = next_dialog_++;
        dialogs_.emplace(id, std::move(done));
    }
    write_line(Json{{"dialog", id},
                    {"title", options.title},
                    {"directory", options.directory},
                    {"multiple", options.multiple},
                    {"save", options.save}});
}

void HeadlessShell::handle_line(const std::string& line) {
    auto parsed = util::parse_json(line);
    if (!parsed || !parsed->is_object()) {
        write_line(Json{{"id", nullptr}, {"err", fmt::format("invalid request: {}", parsed ? "not an object" : parsed.error())}});
        return;
    }
    Json request = std::move(*parsed);
    if (request.contains("menu") && request["menu"].is_string()) {
        std::optional<std::string> window;
        if (request.contains("window") && request["window"].is_string())
            window = request["window"].get<std::string>();
        post([this, item = request["menu"].get<std::string>(), window] {
            if (window)
                (void)focus(*window);
            if (host())
                host()->on_menu_event(item);
        });
        return;
    }
    if (request.contains("dialog") && request["dialog"].is_number_integer()) {
        DialogCallback done;
        {
            std::lock_guard lock(dialogs_mutex_);
            auto it = dialogs_.find(request["dialog"].get<std::int64_t>());
            if (it == dialogs_.end()) {
                write_line(Json{{"id", nullptr}, {"err", "invalid request: no such dialog"}});
                return;
            }
            done = std::move(it->second);
            dialogs_.erase(it);
        }
        std::optional<std::vector<std::string>> picked;
        const Json pick = request.contains("pick") ? request["pick"] : Json(nullptr);
        if (pick.is_string())
            picked = std::vector<std::string>{pick.get<std::string>()};
        else if (pick.is_array()) {
            picked.emplace();
            for (const auto& entry : pick)
                if (entry.is_string())
                    picked->push_back(entry.get<std::string>());
        }
        post([done = std::move(done), picked = std::move(picked)] { done(picked); });
        return;
    }
    Json id = request.contains("id") ? request["id"] : Json(nullptr);
    if (!request.contains("cmd") || !request["cmd"].is_string()) {
        write_line(Json{{"id", id}, {"err", "invalid request: `cmd` must be a string"}});
        return;
    }
    InvokeCall call;
    call.command = request["cmd"].get<std::string>();
    if (request.contains("args"))
        call.args = request["args"];
    else
        call.args = Json::object();
    if (request.contains("window") && request["window"].is_string())
        call.window_label = request["window"].get<std::string>();
    {
        std::lock_guard lock(pending_mutex_);
        ++pending_;
    }
    auto once = std::make_shared<std::atomic<bool>>(false);
    call.respond = [this, id, once](util::Result<Json> result) {
        if (once->exchange(true))
            return;
        if (result)
            write_line(Json{{"id", id}, {"ok", std::move(*result)}});
        else
            write_line(Json{{"id", id}, {"err", result.error()}});
        answered();
    };
    post([this, call = std::move(call)]() mutable { route_invoke(*this, *host(), *context(), std::move(call)); });
}

util::Result<void> HeadlessShell::start(const app_context::AppContext&, ShellHost&) {
    reader_ = std::thread([this] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            handle_line(line);
        }
        // Answers still due get a bounded time.
        std::unique_lock lock(pending_mutex_);
        if (!drained_.wait_for(lock, drain_limit, [this] { return pending_ == 0; }))
            module_log.warn("[shell] input ended with calls still unanswered; shutting down");
        exit(0);
    });
    return {};
}

void HeadlessShell::stop() {}

}  // namespace rudevezivi::shell
