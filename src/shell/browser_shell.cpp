#include "app_context/app_config.hpp"
#include "app_context/asset_table.hpp"
#include "app_context/local_files.hpp"
#include "net/http_server.hpp"
#include "net/ws_server.hpp"
#include "shell/invoke_router.hpp"
#include "shell/loop_shell.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/log_target.hpp"
#include "util/spawn.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace rudevezivi::shell {

namespace {
constexpr util::LogTarget module_log("rudevezivi::shell");

namespace asio = boost::asio;
constexpr std::string_view ipc_path = "/__rdz/ipc";
constexpr std::string_view cookie_name = "rdz_token";

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto end = header.find(';');
        std::string_view pair = header.substr(0, end);
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        if (end == std::string_view::npos)
            break;
        header.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// Starts a program without waiting for it (the system browser, a file manager).
util::Result<void> spawn_detached(const std::vector<std::string>& argv_text) {
    std::vector<char*> argv;
    for (const auto& arg : argv_text)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    util::close_inherited_descriptors(actions);
    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return util::fail(fmt::format("cannot run {}: {}", argv_text[0], std::strerror(spawned)));
    // Reap it in the background so it leaves no zombie.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
}

// Keeps only characters that need no escaping in a URL query or an HTML attribute.
std::string safe_label(std::string_view label) {
    std::string out;
    for (char c : label)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
            out += c;
    return out.empty() ? std::string("main") : out;
}

// A page that sends the browser on to `url`. Another local user can read a program's command line,
// so the address with the token goes into an owner-only file and only the file's path is passed on.
util::Result<std::filesystem::path> write_launch_file(std::string_view label, std::string_view url) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
        return util::fail("HOME is not set");
    const auto folder = std::filesystem::path(home) / ".rudevezivi" / "browser-launch";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return util::fail(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
    std::filesystem::permissions(folder.parent_path(), std::filesystem::perms::owner_all, ec);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    const auto file = folder / fmt::format("{}.html", label);
    const auto page = fmt::format(
        "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
        "<meta http-equiv=\"refresh\" content=\"0;url={0}\"><title>Rudevezivi</title></head>"
        "<body><script>location.replace(\"{0}\");</script><a href=\"{0}\">Rudevezivi</a></body></html>\n",
        url);
    RDZ_TRY_VOID(util::write_file_atomic(file, page));
    return file;
}

// "file://" and the path, percent-encoded where needed.
std::string file_url(const std::filesystem::path& path) {
    std::string out = "file://";
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The browser-side transport of the bridge: one WebSocket to this process, messages queued
// until it opens.
std::string transport_script(std::string_view token) {
    return fmt::format(R"JS(
(function () {{
  var bridge = window.__RUDEVEZIVI__, queue = [];
  var label = new URLSearchParams(location.search).get('label') || 'main';
  var ws = new WebSocket('ws://' + location.host + '{}?token={}&label=' + encodeURIComponent(label));
  ws.onmessage = function (event) {{ bridge.receive(event.data); }};
  ws.onopen = function () {{ queue.forEach(function (text) {{ ws.send(text); }}); queue = []; }};
  bridge.setTransport(function (text) {{
    if (ws.readyState === 1) ws.send(text);
    else if (ws.readyState === 0) queue.push(text);
    else throw new Error('the connection to Rudevezivi is closed');
  }});
}})();
)JS",
                       ipc_path, token);
}

std::string inject_script(std::string html, const std::string& script) {
    const std::string tag = "<script>" + script + "</script>";
    auto head = html.find("<head>");
    if (head != std::string::npos)
        html.insert(head + 6, tag);
    else
        html.insert(0, tag);
    return html;
}

// Serves the UI and a WebSocket for invoke and events on 127.0.0.1, guarded by a per-run token.
class BrowserShell final : public LoopShell {
public:
    explicit BrowserShell(bool open_browser) : open_browser_(open_browser) {}
    ~BrowserShell() override { stop(); }

    std::string_view kind() const override { return "browser"; }

    util::Result<void> emit(std::string_view event, const Json& payload) override {
        if (ws_)
            ws_->broadcast(util::to_compact_json(Json{{"event", event}, {"payload", payload}}));
        return {};
    }

    util::Result<void> open_with_system(std::string_view target) override {
        return spawn_detached({"xdg-open", std::string(target)});
    }

protected:
    util::Result<void> start(const app_context::AppContext& context, ShellHost&) override {
        auto random = RDZ_TRY(util::random_bytes(24));
        token_ = util::hex_encode(random);
        assets_ = context.assets;
        work_.emplace(io_.get_executor());
        io_thread_ = std::thread([this] { io_.run(); });
        http_ = std::make_unique<net::HttpServer>(io_.get_executor());
        net::WsHandlers handlers;
        handlers.accept = [this](const net::WsUpgradeRequest& request) -> std::optional<net::HttpServerResponse> {
            auto token = request.query_param("token");
            if (!token || !constant_time_equal(*token, token_) || !origin_allowed(request.header("Origin")))
                return net::text_response(403, "Forbidden");
            return std::nullopt;
        };
        handlers.on_message = [this](const std::shared_ptr<net::WsConnection>& connection, net::WsMessage message) {
            on_page_message(connection, std::move(message.data));
        };
        ws_ = std::make_unique<net::WsServer>(std::move(handlers));
        ws_->attach(*http_, std::string(ipc_path));
        http_->add("GET", "/*path", [this](net::HttpServerRequest& request) { return serve(request); });
        port_ = RDZ_TRY(http_->listen("127.0.0.1", 0));
        origin_ = fmt::format("http://127.0.0.1:{}", port_);
        url_ = fmt::format("{}/?token={}", origin_, token_);
        // The URL carries the secret: it goes to the user on standard output, never to the log.
        write_stdout(fmt::format("Rudevezivi UI: {}\n", url_));
        module_log.info("[shell] browser shell serving on 127.0.0.1:{}", port_);
        if (open_browser_)
            open_window("main");
        return {};
    }

    void stop() override {
        // The files hold this run's token; it is worthless once the server stops, but tidy up.
        {
            std::lock_guard lock(launch_files_mutex_);
            for (const auto& file : launch_files_) {
                std::error_code ignored;
                std::filesystem::remove(file, ignored);
            }
            launch_files_.clear();
        }
        if (http_) {
            http_->stop(std::chrono::milliseconds(500));
            http_.reset();
        }
        ws_.reset();
        work_.reset();
        io_.stop();
        if (io_thread_.joinable())
            io_thread_.join();
    }

    void window_created(const WindowSpec& spec) override {
        if (open_browser_)
            open_window(spec.label);
    }

private:
    // Opens the system browser on the window `label` through its launch file.
    void open_window(std::string_view label) {
        const auto safe = safe_label(label);
        const std::string url = safe == "main" ? url_ : fmt::format("{}&label={}", url_, safe);
        auto file = write_launch_file(safe, url);
        if (!file) {
            spdlog::warn("[shell] cannot write the browser launch file: {}", file.error());
            return;
        }
        {
            std::lock_guard lock(launch_files_mutex_);
            launch_files_.push_back(*file);
        }
        if (auto opened = open_with_system(file_url(*file)); !opened)
            spdlog::warn("[shell] cannot open the browser: {}", opened.error());
    }

    bool origin_allowed(std::optional<std::string_view> origin) const { return !origin || *origin == origin_; }

    bool host_allowed(std::optional<std::string_view> host) const {
        return host && (*host == fmt::format("127.0.0.1:{}", port_) || *host == fmt::format("localhost:{}", port_));
    }

    net::HttpServerResponse serve(net::HttpServerRequest& request) {
        // The token proves the request comes from the page this process printed; the Host and
        // Origin checks keep other sites (DNS rebinding, cross-origin pages) out.
        if (!host_allowed(request.header("Host")) || !origin_allowed(request.header("Origin")))
            return net::text_response(403, "Forbidden");
        auto query_token = request.query_param("token");
        auto cookie = request.header("Cookie");
        auto cookie_token = cookie ? cookie_value(*cookie, cookie_name) : std::nullopt;
        const bool by_query = query_token && constant_time_equal(*query_token, token_);
        const bool by_cookie = cookie_token && constant_time_equal(*cookie_token, token_);
        if (!by_query && !by_cookie)
            return net::text_response(403, "Forbidden: open the address Rudevezivi printed at start");
        if (auto file = app_context::serve_local_file(request.target, request.header("Range")))
            return local_file_response(std::move(*file));
        app_context::AssetResponse asset = app_context::serve_asset(*assets_, request.target, origin_);
        net::HttpServerResponse response;
        response.status = asset.status;
        if (asset.status == 200 && asset.content_type == "text/html")
            asset.body = inject_script(std::move(asset.body), bridge_script("main", transport_script(token_)));
        response.body = std::move(asset.body);
        response.headers.set("Content-Type", asset.content_type);
        response.headers.set("Access-Control-Allow-Origin", asset.allow_origin);
        response.headers.set("Cache-Control", "no-store");
        response.headers.set("X-Content-Type-Options", "nosniff");
        if (by_query)
            response.headers.set("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name, token_));
        return response;
    }

    static net::HttpServerResponse local_file_response(app_context::LocalFileResponse file) {
        net::HttpServerResponse response;
        response.status = file.asset.status;
        response.body = std::move(file.asset.body);
        response.headers.set("Content-Type", file.asset.content_type);
        response.headers.set("Accept-Ranges", "bytes");
        if (file.content_range)
            response.headers.set("Content-Range", *file.content_range);
        response.headers.set("Cache-Control", "no-store");
        response.headers.set("X-Content-Type-Options", "nosniff");
        return response;
    }

    void on_page_message(const std::shared_ptr<net::WsConnection>& connection, std::string text) {
        auto parsed = util::parse_json(text);
        if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
            (void)connection->send(util::to_compact_json(Json{{"id", nullptr}, {"err", "invalid request"}}));
            return;
        }
        Json id = parsed->value("id", Json(nullptr));
        InvokeCall call;
        call.command = (*parsed)["cmd"].get<std::string>();
        call.args = parsed->contains("args") ? (*parsed)["args"] : Json::object();
        call.window_label = connection->request().query_param("label").value_or("main");
        std::weak_ptr<net::WsConnection> weak = connection;
        call.respond = [weak, id](util::Result<Json> result) {
            auto connection = weak.lock();
            if (!connection)
                return;
            Json answer = result ? Json{{"id", id}, {"ok", std::move(*result)}} : Json{{"id", id}, {"err", result.error()}};
            (void)connection->send(util::to_compact_json(answer));
        };
        post([this, call = std::move(call)]() mutable { route_invoke(*this, *host(), *context(), std::move(call)); });
    }

    bool open_browser_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread io_thread_;
    std::unique_ptr<net::HttpServer> http_;
    std::unique_ptr<net::WsServer> ws_;
    const app_context::AssetSource* assets_ = nullptr;
    std::string token_;
    std::uint16_t port_ = 0;
    std::string origin_;
    std::string url_;
    std::mutex launch_files_mutex_;
    std::vector<std::filesystem::path> launch_files_;
};

}  // namespace

util::Result<std::unique_ptr<Shell>> make_browser_shell(bool open_browser) {
    return std::unique_ptr<Shell>(std::make_unique<BrowserShell>(open_browser));
}

}  // namespace rudevezivi::shell
