#include "services/local_bridge/websocket/server.hpp"
#include "support/temp_home.hpp"

#include "net/http_server.hpp"

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace rudevezivi::services::local_bridge::websocket {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* chromium_path = "/usr/bin/chromium";

class Seen {
public:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        items_.insert(std::move(what));
        changed_.notify_all();
    }
    bool wait_for(const std::string& what, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return items_.contains(what); });
    }
    bool contains(const std::string& what) {
        std::lock_guard lock(mutex_);
        return items_.contains(what);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> items_;
};

class RecordingHandler final : public InstanceLifecycleHandler {
public:
    explicit RecordingHandler(Seen& seen) : seen_(seen) {}
    void on_instance_connected(std::string_view, std::string_view instance) override {
        seen_.add(fmt::format("connected {}", instance));
    }
    void on_instance_disconnected(std::string_view, std::string_view) override {}
    void on_ping_accounts(std::string_view, std::string_view, const std::vector<types::PingAccountStatus>&) override {}

private:
    Seen& seen_;
};

// The script both the extension's service worker and the web page run: connect, say hello as
// `instance`, and report the outcome to `report` when one is given.
std::string bridge_script(std::uint16_t bridge_port, const std::string& instance, const std::string& report) {
    return fmt::format(R"JS(
const report = (status) => {{ if ("{2}") fetch("{2}?status=" + status).catch(() => {{}}); }};
function connect() {{
  let opened = false;
  const ws = new WebSocket("ws://127.0.0.1:{0}/");
  ws.onopen = () => {{
    opened = true;
    ws.send(JSON.stringify({{id: "h1", type: "client.hello", source: "duduZivir", target: "ZuvorEdarazAva",
      timestamp: Date.now(), payload: {{clientName: "duduZivir", clientVersion: "0.0.1", instanceId: "{1}"}}}}));
    setInterval(() => ws.send(JSON.stringify({{id: "p" + Date.now(), type: "ping", payload: {{}}}})), 1000);
  }};
  ws.onmessage = (event) => {{ if (JSON.parse(event.data).type === "server.hello_ack") report("acknowledged"); }};
  ws.onclose = () => {{ if (!opened) {{ report("refused"); setTimeout(connect, 1000); }} }};
}}
connect();
)JS",
                       bridge_port, instance, report);
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// Runs chromium with its home and XDG folders inside `home`, so nothing lands in the real home.
class ChromiumProcess {
public:
    ChromiumProcess(std::vector<std::string> args, const fs::path& home) {
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            if (!text.starts_with("HOME=") && !text.starts_with("XDG_"))
                environment.emplace_back(text);
        }
        environment.push_back("HOME=" + home.string());
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
            const auto folder = home / name;
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
            environment.push_back(std::string(name) + "=" + folder.string());
        }
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        // Chromium is chatty on stderr (no D-Bus here); keep the test output readable.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChromiumProcess() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(100ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

TEST(BrowserOriginTest, ExtensionServiceWorkerIsAcceptedAndWebPageRefused) {
    if (!fs::exists(chromium_path))
        GTEST_SKIP() << "chromium is not installed";

    boost::asio::thread_pool pool(2);
    Seen seen;
    auto server = Server::create(pool.get_executor(), ServerOptions{.listen = {{"127.0.0.1", 0, true}}});
    server->set_instance_handler(std::make_shared<RecordingHandler>(seen));
    ASSERT_TRUE(server->start());
    const auto bridge_port = server->bound_ports().at(0);

    net::HttpServer pages(pool.get_executor());
    std::string page_script;
    pages.add("GET", "/page", [&](net::HttpServerRequest&) {
        return net::text_response(200, "<!doctype html><title>page</title><script>" + page_script + "</script>",
                                  "text/html; charset=utf-8");
    });
    pages.add("GET", "/report", [&](net::HttpServerRequest& request) {
        seen.add("page " + request.query_param("status").value_or("?"));
        return net::text_response(200, "ok");
    });
    auto page_port = pages.listen("127.0.0.1", 0);
    ASSERT_TRUE(page_port) << page_port.error();
    page_script = bridge_script(bridge_port, "web-page", fmt::format("http://127.0.0.1:{}/report", *page_port));

    test_support::TempDir scratch;
    const auto extension = scratch.path() / "extension";
    fs::create_directories(extension);
    write_file(extension / "manifest.json",
               R"({"manifest_version":3,"name":"bridge probe","version":"1.0","background":{"service_worker":"background.js"}})");
    write_file(extension / "background.js", bridge_script(bridge_port, "chromium-extension", ""));

    ChromiumProcess chromium({chromium_path, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                              "--no-first-run", "--disable-background-networking", "--disable-component-update",
                              "--disable-sync", "--user-data-dir=" + (scratch.path() / "profile").string(),
                              "--disable-extensions-except=" + extension.string(),
                              "--load-extension=" + extension.string(),
                              fmt::format("http://127.0.0.1:{}/page", *page_port)},
                             scratch.path() / "home");
    ASSERT_TRUE(chromium.started());

    EXPECT_TRUE(seen.wait_for("connected chromium-extension", 60s));
    EXPECT_TRUE(seen.wait_for("page refused", 60s));
    EXPECT_FALSE(seen.contains("connected web-page"));
    EXPECT_FALSE(seen.contains("page acknowledged"));
    auto instances = server->get_instances();
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(instances[0].instance_id, "chromium-extension");

    server->stop_and_wait();
    pages.stop(0ms);
    pool.join();
}

}  // namespace
}  // namespace rudevezivi::services::local_bridge::websocket
