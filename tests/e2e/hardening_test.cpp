// The running application against a hostile local peer: deep JSON, idle connection floods,
// inherited descriptors, the browser token and bad entry names.
#include "child_process.hpp"
#include "fake_extension_client.hpp"
#include "temp_home.hpp"

#include "net/http_client.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace rudevezivi {
namespace {

using test_support::ChildProcess;
using testing::HasSubstr;
using testing::Not;
using util::Json;
namespace fs = std::filesystem;

const std::string app_binary = RDZ_APP_BINARY;
const std::string fixture_ui = RDZ_FIXTURE_UI;

// A port that was free a moment ago (the kernel hands out ephemeral ports in turn).
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Connects to 127.0.0.1:`port`, sends `request` and reads until the peer closes or the deadline.
std::string raw_request(std::uint16_t port, const std::string& request, std::chrono::milliseconds deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                break;
            char chunk[4096];
            const auto n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            answer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// `[[[...]]]` nested `depth` levels.
std::string nested_array(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

class HardeningTest : public testing::Test {
protected:
    void SetUp() override {
        ws_port_ = free_port();
        rest_port_ = free_port();
        const auto settings = fmt::format(
            R"({{"version": 1, "ui": {{"language": "en-US", "theme": "dark", "startup": "workspace-selector"}},
                "ai": {{"active_provider": "", "providers": []}},
                "local_bridge": {{"endpoint": "http://127.0.0.1:{1}", "fern_crest_ws": {{"ip": "127.0.0.1", "port": {0}}},
                                 "rest_api": {{"ip": "127.0.0.1", "port": {1}}}, "timeout_ms": 5000,
                                 "sync_interval_ms": 60000}}}})",
            ws_port_, rest_port_);
        ASSERT_TRUE(util::write_file_atomic(home_.data_dir() / "settings.json", settings));
        fs::create_directories(bin_dir());
    }

    std::vector<std::pair<std::string, std::string>> env() const {
        const char* path = std::getenv("PATH");
        return {{"HOME", home_.path().string()},
                {"XDG_CACHE_HOME", (home_.path() / ".cache").string()},
                {"RUDEVEZIVI_LANGUAGE", "en-US"},
                {"RUDEVEZIVI_UPDATE_BASE_URL", "http://127.0.0.1:1"},
                {"PATH", bin_dir().string() + ":" + (path ? path : "/usr/bin:/bin")},
                {"FD_LIST", (home_.path() / "fd-list.txt").string()}};
    }
    fs::path bin_dir() const { return home_.path() / "bin"; }
    std::string rest_url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", rest_port_, path); }

    // Puts an executable shell script named `name` first on the application's PATH.
    void fake_program(const std::string& name, const std::string& body) const {
        const auto file = bin_dir() / name;
        std::ofstream(file) << "#!/bin/sh\n" << body;
        fs::permissions(file, fs::perms::owner_all);
    }

    net::HttpResponse send(std::string method, std::string_view path, std::string body = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        net::HttpRequest request;
        request.method = std::move(method);
        request.url = rest_url(path);
        request.body = std::move(body);
        request.headers.set("Content-Type", "application/json");
        request.connect_timeout = timeout;
        request.total_timeout = timeout;
        auto response = http_.send(request);
        return response ? *response : net::HttpResponse{};
    }

    // Waits until the bridge's REST port answers (it starts next to the shell).
    bool bridge_ready() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (send("GET", "/api/v1/instances", {}, std::chrono::seconds(2)).status == 200)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Sends one protocol line and returns the answer with the same id.
    static std::optional<Json> call(ChildProcess& app, int id, const std::string& cmd, const Json& args) {
        if (!app.write_line(util::to_compact_json(Json{{"id", id}, {"cmd", cmd}, {"args", args}})))
            return std::nullopt;
        while (auto line = app.read_line(std::chrono::seconds(30))) {
            auto json = util::parse_json(*line);
            if (json && json->contains("id") && (*json)["id"] == id)
                return *json;
        }
        return std::nullopt;
    }

    test_support::TempHome home_;
    net::HttpClient http_;
    std::uint16_t ws_port_ = 0;
    std::uint16_t rest_port_ = 0;
};

// An io thread for the fake extension.
struct IoThread {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~IoThread() {
        guard.reset();
        io.stop();
        thread.join();
    }
};

TEST_F(HardeningTest, DeeplyNestedJsonIsRefusedAndTheAppKeepsServing) {
    ChildProcess app({app_binary, "--shell=headless"}, env());
    ASSERT_TRUE(bridge_ready()) << app.stderr_text();
    IoThread io;
    auto extension = test_support::FakeExtensionClient::connect(io.io.get_executor(), ws_port_);
    ASSERT_TRUE(extension) << extension.error();
    ASSERT_TRUE((*extension)->hello());

    const std::string deep = nested_array(100'000);
    const std::string shallow = nested_array(200);
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"InvokePayload", "POST", "/api/v1/plugins/duduZivir/invoke",
         R"({"messageType":"command.xhs_like_note","payload":)" + deep + "}", 400},
        {"TaskParams", "POST", "/api/v1/tasks", R"({"clientName":"duduZivir","params":{"a":)" + deep + "}}", 400},
        {"BareArray", "POST", "/api/v1/tasks", deep, 400},
        // Legitimate nesting still reaches the route (which then needs a workspace).
        {"ShallowInvoke", "POST", "/api/v1/plugins/duduZivir/invoke",
         R"({"messageType":"command.xhs_like_note","payload":)" + shallow + "}", 503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = send(c.method, c.path, c.body);
        EXPECT_EQ(response.status, c.status) << response.body;
    }

    // The extension answers a forwarded request with a deep payload: the caller gets the
    // protocol's decode error.
    std::thread extension_side([&] {
        // The write guard's account query of the refused write above comes first; pass over it.
        auto request = (*extension)->next_request(std::chrono::seconds(15));
        while (request && (*request)["type"] != "request.navigate_tab")
            request = (*extension)->next_request(std::chrono::seconds(15));
        ASSERT_TRUE(request);
        auto reply = test_support::FakeExtensionClient::reply_to(*request, nullptr);
        auto text = util::to_compact_json(reply);
        text.replace(text.find("\"payload\":null"), 14, "\"payload\":" + deep);
        ASSERT_TRUE((*extension)->send_text(text));
    });
    auto forwarded = send("POST", "/api/v1/plugins/duduZivir/invoke",
                          R"({"messageType":"request.navigate_tab","payload":{"url":"u"}})");
    extension_side.join();
    EXPECT_EQ(forwarded.status, 500);
    EXPECT_THAT(forwarded.body, HasSubstr("decode_failed"));
    // Deep frames of the extension's own (events, hello) are dropped as malformed.
    ASSERT_TRUE((*extension)->send_text(R"({"id":"e1","type":"event.task_progress","payload":)" + deep + "}"));
    ASSERT_TRUE((*extension)->send_text(R"({"id":"h2","type":"client.hello","payload":)" + deep + "}"));
    EXPECT_TRUE((*extension)->ping()) << "the extension's session survives";

    // The shell's own protocol refuses it too.
    ASSERT_TRUE(app.write_line(R"({"id":1,"cmd":"get_app_version","args":)" + deep + "}"));
    auto refused = app.read_line();
    while (refused && refused->starts_with(R"({"event")"))
        refused = app.read_line();
    ASSERT_TRUE(refused);
    EXPECT_THAT(*refused, HasSubstr("invalid request"));

    auto version = call(app, 2, "get_app_version", Json::object());
    ASSERT_TRUE(version) << app.stderr_text();
    EXPECT_EQ((*version)["ok"], "0.12.8");
    EXPECT_EQ(send("GET", "/api/v1/instances").status, 200);
    (*extension)->disconnect();
    app.close_stdin();
    EXPECT_EQ(app.wait(), 0);
}

TEST_F(HardeningTest, IdleConnectionFloodLeavesRoomForAGoodClient) {
    // The flood needs more descriptors here than the application gets.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < 1400) {
        own.rlim_cur = std::min<rlim_t>(own.rlim_max, 1400);
        ::setrlimit(RLIMIT_NOFILE, &own);
    }
    if (own.rlim_cur < 1400)
        GTEST_SKIP() << "this process may open only " << own.rlim_cur << " descriptors";

    ChildProcess app({"prlimit", "--nofile=1024:1024", app_binary, "--shell=headless"}, env());
    ASSERT_TRUE(bridge_ready()) << app.stderr_text();

    std::vector<int> idle;
    for (int i = 0; i < 1100; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(rest_port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        idle.push_back(fd);
    }
    // A new connection behind the flood, with a generous deadline: a spinning accept loop never
    // serves it at all.
    const auto started = std::chrono::steady_clock::now();
    const auto answer = raw_request(rest_port_, "GET /api/v1/instances HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                "Connection: close\r\n\r\n",
                                    std::chrono::seconds(5));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer << " after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    for (int fd : idle)
        ::close(fd);

    auto version = call(app, 1, "get_app_version", Json::object());
    ASSERT_TRUE(version) << app.stderr_text();
    app.close_stdin();
    EXPECT_EQ(app.wait(), 0);
    const auto log = util::read_file(home_.data_dir() / "logs" / "app.log").value_or("");
    EXPECT_LT(log.size(), 256u * 1024) << "the flood is logged in a few lines, not one per attempt";
    EXPECT_THAT(log, HasSubstr("connection limit of 256 reached"));
}

TEST_F(HardeningTest, SpawnedChildHoldsNoSocketOfTheApp) {
    // git, as the clone command starts it, lists its own descriptors.
    fake_program("git", R"(if [ "$1" = "--version" ]; then echo "git version 2.39.0"; exit 0; fi
ls -l /proc/$$/fd > "$FD_LIST"
echo "fatal: repository not found" >&2
exit 128
)");
    ChildProcess app({app_binary, "--shell=headless"}, env());
    ASSERT_TRUE(bridge_ready()) << app.stderr_text();
    IoThread io;
    auto extension = test_support::FakeExtensionClient::connect(io.io.get_executor(), ws_port_);
    ASSERT_TRUE(extension) << extension.error();
    ASSERT_TRUE((*extension)->hello());  // a live connection besides the listeners

    auto cloned = call(app, 1, "clone_from_github",
                       {{"repositoryUrl", "https://github.com/someone/project"},
                        {"targetPath", (home_.path() / "clones").string()}});
    ASSERT_TRUE(cloned) << app.stderr_text();
    EXPECT_TRUE(cloned->contains("err")) << cloned->dump();
    auto listing = util::read_file(home_.path() / "fd-list.txt");
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_THAT(*listing, Not(HasSubstr("socket:"))) << *listing;
    EXPECT_THAT(*listing, Not(HasSubstr("app.log"))) << *listing;
    (*extension)->disconnect();
    app.close_stdin();
    EXPECT_EQ(app.wait(), 0);
}

TEST_F(HardeningTest, BrowserLaunchPassesNoTokenOnACommandLine) {
    // The stand-in browser records its command line and the page it was given.
    fake_program("xdg-open", R"(ls -l /proc/$$/fd > "$FD_LIST"
printf '%s\n' "$@" >> "$FD_LIST.argv"
)");
    ChildProcess app({app_binary, "--shell=browser", "--ui-dir=" + fixture_ui}, env());
    auto line = app.read_line();
    ASSERT_TRUE(line) << app.stderr_text();
    const std::string url = line->substr(line->find("http://"));
    const std::string token = url.substr(url.find("token=") + 6);
    ASSERT_GE(token.size(), 32u);

    const fs::path argv_file = home_.path() / "fd-list.txt.argv";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(argv_file) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto argv = util::read_file(argv_file);
    ASSERT_TRUE(argv) << app.stderr_text();
    EXPECT_THAT(*argv, Not(HasSubstr(token)));
    EXPECT_THAT(util::read_file(home_.path() / "fd-list.txt").value_or("socket: unread"), Not(HasSubstr("socket:")));
    auto own_command_line = util::read_file(fmt::format("/proc/{}/cmdline", app.pid()));
    ASSERT_TRUE(own_command_line);
    EXPECT_THAT(*own_command_line, Not(HasSubstr(token)));

    // The argument is an owner-only page that leads the browser to the address with the token.
    const std::string opened = argv->substr(0, argv->find('\n'));
    ASSERT_TRUE(opened.starts_with("file://")) << opened;
    const fs::path page = opened.substr(7);
    EXPECT_TRUE(page.string().starts_with(home_.data_dir().string())) << page;
    struct stat info{};
    ASSERT_EQ(::stat(page.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(home_.data_dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_THAT(util::read_file(page).value_or(""), HasSubstr(url));
    net::HttpRequest request;
    request.url = url;
    auto served = http_.send(request);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);

    app.close_stdin();
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(), 0);
    EXPECT_FALSE(fs::exists(page)) << "the page goes with the run";
}

TEST_F(HardeningTest, EntryNamesWithControlCharactersAreRefused) {
    const auto workspace = home_.make_workspace("ws");
    ChildProcess app({app_binary, "--shell=headless"}, env());
    auto opened = call(app, 1, "set_current_workspace", {{"path", workspace.string()}});
    ASSERT_TRUE(opened && !opened->contains("err")) << app.stderr_text();
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(workspace))
            out.insert(entry.path().filename().string());
        return out;
    };
    const auto before = names();
    struct Case {
        const char* command;
        std::string name;
    };
    const Case cases[] = {
        {"create_workspace_file", std::string("a\0b.txt", 7)},
        {"create_workspace_folder", "tab\tname"},
        {"create_workspace_file", "bell\x07"},
        {"create_workspace_file", "del\x7f"},
    };
    int id = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto answer = call(app, id++, c.command, {{"parentPath", workspace.string()}, {"name", c.name}});
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->contains("err")) << answer->dump();
        EXPECT_THAT((*answer)["err"].get<std::string>(), HasSubstr("cannot contain control characters"));
    }
    EXPECT_EQ(names(), before) << "nothing was created, not even a name cut at the NUL";
    auto good = call(app, id, "create_workspace_file", {{"parentPath", workspace.string()}, {"name", "plan.md"}});
    ASSERT_TRUE(good);
    EXPECT_FALSE(good->contains("err")) << good->dump();
    app.close_stdin();
    EXPECT_EQ(app.wait(), 0);
}

TEST_F(HardeningTest, StartUpTidiesTheDataFolder) {
    const auto data = home_.data_dir();
    fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(data / "logs");
    std::ofstream(data / "logs" / "app.log") << "old line\n";
    fs::permissions(data / "logs" / "app.log", fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
    // A writer that no longer runs (pid 2147483000 never exists) and one that does (this test).
    std::ofstream(data / "settings.json.tmp-2147483000-0badcafe") << "{";
    const auto live = data / fmt::format("settings.json.tmp-{}-0badcafe", ::getpid());
    std::ofstream(live) << "{";

    // Started with a low soft descriptor limit, it raises its own to the hard one.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    const auto hard = std::min<rlim_t>(own.rlim_max, 2048);
    ChildProcess app({"prlimit", fmt::format("--nofile=256:{}", hard), app_binary, "--shell=headless"}, env());
    ASSERT_TRUE(call(app, 1, "get_app_env", Json::object())) << app.stderr_text();
    const auto limits = util::read_file(fmt::format("/proc/{}/limits", app.pid())).value_or("");
    EXPECT_THAT(limits, testing::ContainsRegex(fmt::format("Max open files +{0} +{0}", hard))) << limits;
    app.close_stdin();
    EXPECT_EQ(app.wait(), 0);

    EXPECT_FALSE(fs::exists(data / "settings.json.tmp-2147483000-0badcafe"));
    EXPECT_TRUE(fs::exists(live));
    struct Expect {
        fs::path path;
        unsigned mode;
    };
    for (const auto& e : {Expect{data, 0700}, Expect{data / "logs", 0700}, Expect{data / "logs" / "app.log", 0600}}) {
        struct stat info{};
        ASSERT_EQ(::stat(e.path.c_str(), &info), 0) << e.path;
        EXPECT_EQ(info.st_mode & 0777, e.mode) << e.path;
    }
}

}  // namespace
}  // namespace rudevezivi
