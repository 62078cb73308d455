#include "child_process.hpp"
#include "temp_home.hpp"

#include "net/http_client.hpp"
#include "net/ws_client.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace rudevezivi {
namespace {

using test_support::ChildProcess;
using testing::HasSubstr;
using util::Json;
namespace fs = std::filesystem;

const std::string app_binary = RDZ_APP_BINARY;
const std::string fixture_ui = RDZ_FIXTURE_UI;
const std::string fixture_titlebar = RDZ_FIXTURE_TITLEBAR;

bool program_exists(const char* name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (fs::exists(fs::path(dir) / name))
            return true;
    return false;
}

// A running application with its own temporary home.
class AppProcessTest : public testing::Test {
protected:
    std::vector<std::pair<std::string, std::string>> env() const {
        // The web view's GL stack keeps a shader cache; keep it in the temporary home too.
        return {{"HOME", home_.path().string()},
                {"XDG_CACHE_HOME", (home_.path() / ".cache").string()},
                {"MESA_SHADER_CACHE_DIR", (home_.path() / ".cache" / "mesa").string()},
                {"RUDEVEZIVI_LANGUAGE", "en-US"},
                {"RUDEVEZIVI_UPDATE_BASE_URL", "http://127.0.0.1:1"}};
    }
    fs::path lock_file() const { return home_.data_dir() / "app-runtime.lock"; }
    // Waits until `predicate` holds, polling briefly, or the deadline passes.
    template <class F>
    bool eventually(F predicate, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!predicate()) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    test_support::TempHome home_;
};

// Reads lines until one answers `id`; events seen on the way are kept.
std::optional<Json> answer_for(ChildProcess& app, int id, std::vector<Json>& events) {
    while (auto line = app.read_line()) {
        auto json = util::parse_json(*line);
        EXPECT_TRUE(json) << "standard output holds only protocol lines: " << *line;
        if (!json)
            return std::nullopt;
        // The bridge reports its own start (instances, port conflicts); these tests look at the rest.
        if (json->contains("event") && !(*json)["event"].get<std::string>().starts_with("vorizevovid-"))
            events.push_back(*json);
        else if (json->contains("event"))
            continue;
        else if ((*json)["id"] == id)
            return *json;
    }
    return std::nullopt;
}

TEST_F(AppProcessTest, HeadlessProtocolAnswersCommandsAndEvents) {
    ChildProcess app({app_binary, "--shell=headless"}, env());
    struct Case {
        const char* request;
        const char* want;  // compact answer
    };
    const Case cases[] = {
        {R"({"id":1,"cmd":"get_app_version","args":{}})", R"({"id":1,"ok":"0.12.8"})"},
        {R"({"id":2,"cmd":"get_app_env"})", R"({"id":2,"ok":"prod"})"},
        {R"({"id":3,"cmd":"get_app_version "})", R"({"id":3,"err":"Command get_app_version  not found"})"},
        {R"({"id":4,"cmd":"plugin:window|set_size","args":{}})",
         R"({"id":4,"err":"Command plugin:window|set_size not allowed by ACL"})"},
        {R"({"id":5,"cmd":"get_feishu_bridge_status","args":{}})",
         R"({"id":5,"err":"Command get_feishu_bridge_status is not available yet: its feature has not been built"})"},
        {R"({"id":6,"cmd":"cancel_close_request","args":{"unrelated":1}})", R"({"id":6,"ok":null})"},
    };
    std::vector<Json> events;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(app.write_line(c.request));
        auto request = Json::parse(c.request);
        auto answer = answer_for(app, request["id"].get<int>(), events);
        ASSERT_TRUE(answer) << app.stderr_text();
        EXPECT_EQ(util::to_compact_json(*answer), c.want);
    }
    ASSERT_TRUE(app.write_line(R"({"id":7,"cmd":"plugin:window|close","args":{}})"));
    ASSERT_TRUE(answer_for(app, 7, events));
    ASSERT_TRUE(app.write_line(R"({"id":8,"cmd":"get_app_env"})"));  // the event is written before this answer
    ASSERT_TRUE(answer_for(app, 8, events));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(util::to_compact_json(events[0]), R"({"event":"app-close-requested","payload":null})");
    ASSERT_TRUE(app.write_line("not json"));
    auto invalid = app.read_line();
    ASSERT_TRUE(invalid);
    EXPECT_THAT(*invalid, HasSubstr("invalid request"));

    EXPECT_TRUE(fs::exists(lock_file()));
    app.close_stdin();
    EXPECT_EQ(app.wait(), 0);
    EXPECT_FALSE(fs::exists(lock_file())) << "the lock goes with a clean exit";
}

TEST_F(AppProcessTest, HeadlessMediaSettingsAndWorkspaceOpenRule) {
    ChildProcess app({app_binary, "--shell=headless"}, env());
    std::vector<Json> events;
    int next = 1;
    auto call = [&](const std::string& cmd, const Json& args) {
        const int id = next++;
        EXPECT_TRUE(app.write_line(util::to_compact_json(Json{{"id", id}, {"cmd", cmd}, {"args", args}})));
        auto answer = answer_for(app, id, events);
        EXPECT_TRUE(answer) << app.stderr_text();
        return answer.value_or(Json::object());
    };
    auto read = call("read_media_config", Json::object());
    ASSERT_TRUE(read.contains("ok")) << read.dump();
    EXPECT_EQ(read["ok"]["active_tts_provider"], "rudevezivi-managed-tts");
    Json config = read["ok"];
    config["tts_providers"].push_back(Json{{"id", "custom-1"}, {"name", "Mine"}, {"api_key", "tts-key-0123456789"}, {"enabled", true}});
    EXPECT_EQ(call("save_media_config", Json{{"config", config}}), (Json{{"id", 2}, {"ok", nullptr}}));
    auto again = call("read_media_config", Json::object());
    EXPECT_EQ(again["ok"]["tts_providers"][1]["api_key"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u20226789");

    auto cache = call("get_media_cache_dir", Json::object());
    EXPECT_EQ(cache["ok"], (home_.path() / ".cache" / "rudevezivi_media").string());
    auto deps = call("check_media_dependencies", Json::object());
    ASSERT_TRUE(deps["ok"].is_array()) << deps.dump();
    std::vector<std::string> keys;
    for (const auto& row : deps["ok"])
        keys.push_back(row["key"]);
    EXPECT_THAT(keys, testing::ElementsAre("python", "ffmpeg", "ffprobe", "pillow", "funasr"));

    const auto missing = home_.path() / "typo" / "ws";
    auto refused = call("set_current_workspace", Json{{"path", missing.string()}});
    EXPECT_EQ(refused["err"], "The workspace folder does not exist: " + missing.string());
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(call("get_recent_workspaces", Json::object())["ok"], Json::array());
    app.close_stdin();
    EXPECT_EQ(app.wait(), 0);
}

TEST_F(AppProcessTest, SecondInstanceIsRefusedWhileTheFirstRuns) {
    ChildProcess first({app_binary, "--shell=headless"}, env());
    ASSERT_TRUE(first.write_line(R"({"id":1,"cmd":"get_app_env"})"));
    ASSERT_TRUE(first.read_line()) << first.stderr_text();
    ASSERT_TRUE(fs::exists(lock_file()));

    ChildProcess second({app_binary, "--shell=headless"}, env());
    second.close_stdin();
    ASSERT_EQ(second.wait(), 0);
    EXPECT_THAT(second.stderr_text(), HasSubstr("instance is already running"));
    EXPECT_THAT(util::read_file(lock_file()).value_or(""), HasSubstr(std::to_string(first.pid())));

    first.close_stdin();
    EXPECT_EQ(first.wait(), 0);
    EXPECT_FALSE(fs::exists(lock_file()));

    ASSERT_TRUE(util::write_file_atomic(lock_file(), R"({"pid":2147483000,"product":"enterprise"})"));
    ChildProcess after_crash({app_binary, "--shell=headless"}, env());
    ASSERT_TRUE(after_crash.write_line(R"({"id":1,"cmd":"get_app_env"})"));
    EXPECT_TRUE(after_crash.read_line()) << "a stale lock is taken over";
}

TEST_F(AppProcessTest, BrowserShellServesTheUiAndInvokeOverWebSocket) {
    ChildProcess app({app_binary, "--shell=browser", "--no-open", "--ui-dir=" + fixture_ui}, env());
    auto line = app.read_line();
    ASSERT_TRUE(line) << app.stderr_text();
    const std::string prefix = "Rudevezivi UI: ";
    ASSERT_TRUE(line->starts_with(prefix)) << *line;
    const std::string url = line->substr(prefix.size());
    const std::string origin = url.substr(0, url.find("/?token="));
    const std::string token = url.substr(url.find("token=") + 6);

    net::HttpClient http;
    net::HttpRequest page;
    page.url = url;
    auto served = http.send(page);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(served->status, 200);
    EXPECT_THAT(served->body, HasSubstr("__RUDEVEZIVI__"));
    page.url = origin + "/index.html";
    EXPECT_EQ(http.send(page).value().status, 403) << "no token";

    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread io_thread([&] { io.run(); });
    const std::string ws_url = "ws" + origin.substr(4) + "/__rdz/ipc?token=" + token;
    net::WsClientOptions foreign;
    foreign.headers.set("Origin", "http://evil.example");
    EXPECT_FALSE(net::WsClient::connect_blocking(io.get_executor(), ws_url, foreign)) << "foreign origin";
    EXPECT_FALSE(net::WsClient::connect_blocking(io.get_executor(), "ws" + origin.substr(4) + "/__rdz/ipc?token=x"))
        << "wrong token";
    net::WsClientOptions own;
    own.headers.set("Origin", origin);
    auto client = net::WsClient::connect_blocking(io.get_executor(), ws_url, own);
    ASSERT_TRUE(client) << client.error();
    // The next message, passing over the bridge's own start-up events.
    auto next = [&] {
        for (;;) {
            auto message = (*client)->wait_message(std::chrono::seconds(20));
            if (!message)
                return Json();
            auto json = Json::parse(message->data);
            if (!(json.contains("event") && json["event"].get<std::string>().starts_with("vorizevovid-")))
                return json;
        }
    };
    ASSERT_TRUE((*client)->send(R"({"id":1,"cmd":"get_app_version","args":{}})"));
    EXPECT_EQ(util::to_compact_json(next()), R"({"id":1,"ok":"0.12.8"})");
    ASSERT_TRUE((*client)->send(R"({"id":2,"cmd":"plugin:window|close","args":{}})"));
    Json first = next(), second = next();
    const Json& event = first.contains("event") ? first : second;
    EXPECT_EQ(util::to_compact_json(event), R"({"event":"app-close-requested","payload":null})");
    ASSERT_TRUE((*client)->send(R"({"id":3,"cmd":"quit_application_command","args":{}})"));
    EXPECT_EQ(app.wait(), 0);
    (*client)->close();
    guard.reset();
    io.stop();
    io_thread.join();
}

TEST_F(AppProcessTest, GtkWebViewRunsThePageBridge) {
    if (!program_exists("xvfb-run") || !program_exists("dbus-run-session"))
        GTEST_SKIP() << "xvfb-run or dbus-run-session is not installed";
    // The fixture page checks a command and an ACL refusal, asks to close the window, and on
    // the "app-close-requested" event quits; any failure leaves the application running.
    ChildProcess app({"dbus-run-session", "--", "xvfb-run", "-a", app_binary, "--shell=gtk", "--ui-dir=" + fixture_ui},
                     env());
    auto status = app.wait(std::chrono::seconds(90));
    ASSERT_TRUE(status) << "the page did not finish its checks\n" << app.stderr_text();
    EXPECT_EQ(*status, 0) << app.stderr_text();
    auto log = util::read_file(home_.data_dir() / "logs" / "app.log");
    ASSERT_TRUE(log) << log.error();
    EXPECT_THAT(*log, HasSubstr("[app_events] Published event: app-close-requested"));
    EXPECT_THAT(*log, HasSubstr("[setup] Step 7: Tray icon built OK"));
}

struct Pixels {
    int width = 0;
    int height = 0;
    std::string rgb;
    bool is(int x, int y, unsigned char r, unsigned char g, unsigned char b) const {
        const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + (static_cast<std::size_t>(y) * width + x) * 3;
        return p[0] == r && p[1] == g && p[2] == b;
    }
};

// A binary PPM ("P6 w h 255\n" then RGB bytes).
std::optional<Pixels> read_ppm(const fs::path& path) {
    auto bytes = util::read_file(path);
    if (!bytes || !bytes->starts_with("P6"))
        return std::nullopt;
    std::istringstream header(*bytes);
    std::string magic;
    Pixels pixels;
    int depth = 0;
    header >> magic >> pixels.width >> pixels.height >> depth;
    const auto start = static_cast<std::size_t>(header.tellg()) + 1;
    const auto size = static_cast<std::size_t>(pixels.width) * pixels.height * 3;
    if (depth != 255 || bytes->size() < start + size)
        return std::nullopt;
    pixels.rgb = bytes->substr(start, size);
    return pixels;
}

TEST_F(AppProcessTest, GtkWindowShowsThePageTitleBarWithNoNativeMenuBarAboveIt) {
    if (!program_exists("xvfb-run") || !program_exists("dbus-run-session") || !program_exists("import") ||
        !program_exists("convert"))
        GTEST_SKIP() << "xvfb-run, dbus-run-session or ImageMagick is not installed";
    test_support::TempDir shots;
    // Screenshots of the whole virtual screen every second until the test has seen the page.
    const std::string script = R"SH(
"$0" --shell=gtk --ui-dir="$1" & app=$!
i=0
while [ ! -e "$2/stop" ] && [ $i -lt 60 ]; do
  sleep 1; i=$((i+1))
  if import -window root "$2/next.png" 2>/dev/null && convert "$2/next.png" -depth 8 ppm:"$2/next.ppm"; then
    mv "$2/next.png" "$2/shot.png"; mv "$2/next.ppm" "$2/shot.ppm"
  fi
done
kill $app; wait $app
)SH";
    ChildProcess run({"dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "sh", "-c", script,
                      app_binary, fixture_titlebar, shots.path().string()},
                     env());
    std::optional<Pixels> seen;
    eventually(
        [&] {
            auto shot = read_ppm(shots.path() / "shot.ppm");
            if (shot)
                for (int y = 0; y < shot->height && !seen; ++y)
                    for (int x = 0; x < shot->width; x += 4)
                        if (shot->is(x, y, 0, 255, 0)) {
                            seen = shot;
                            break;
                        }
            return seen.has_value();
        },
        std::chrono::seconds(60));
    { std::ofstream(shots.path() / "stop") << "\n"; }
    run.wait(std::chrono::seconds(30));
    const auto kept = fs::path(app_binary).parent_path() / "test-output";
    fs::create_directories(kept);
    std::error_code ec;
    fs::copy_file(shots.path() / "shot.png", kept / "gtk-window.png", fs::copy_options::overwrite_existing, ec);
    ASSERT_TRUE(seen) << "the page never showed\n" << run.stderr_text();

    // The topmost painted row of the screen is the page's green title bar: nothing stacked above it.
    int top_painted = -1;
    int top_green = -1;
    for (int y = 0; y < seen->height && top_green < 0; ++y)
        for (int x = 0; x < seen->width; ++x) {
            if (top_painted < 0 && !seen->is(x, y, 0, 0, 0))
                top_painted = y;
            if (seen->is(x, y, 0, 255, 0)) {
                top_green = y;
                break;
            }
        }
    EXPECT_EQ(top_painted, top_green) << "a strip of " << (top_green - top_painted) << " rows sits above the page";
}

}  // namespace
}  // namespace rudevezivi
