// The bridge client, the connection commands, the account-instance index and the REST write
// guard, driven through the real application (headless shell) and scripted extension instances.
#include "child_process.hpp"
#include "support/scripted_extension.hpp"
#include "temp_home.hpp"

#include "net/http_client.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <thread>

namespace rudevezivi {
namespace {

using test_support::ChildProcess;
using test_support::InstanceScript;
using test_support::Reaction;
using test_support::ScriptedExtension;
using testing::HasSubstr;
using util::Json;
namespace fs = std::filesystem;
namespace asio = boost::asio;

std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

Reaction reply(Json payload) {
    Reaction r;
    r.payload = std::move(payload);
    return r;
}

Json logged_in(const char* platform, const char* user_id) {
    return Json{{"platform", platform}, {"status", "logged_in"}, {"lastCheckedAt", 0}, {"account", {{"userId", user_id}}}};
}

// The application with its own home, bridge ports and a scripted extension side.
class ExtensionAppTest : public testing::Test {
protected:
    void SetUp() override {
        ws_port_ = free_port();
        rest_port_ = free_port();
        Json settings = Json::parse(R"({"version": 1,
          "ui": {"language": "en-US", "theme": "dark", "startup": "workspace-selector"},
          "ai": {"active_provider": "", "providers": []}})");
        settings["local_bridge"] = {{"endpoint", fmt::format("http://127.0.0.1:{}", rest_port_)},
                                    {"fern_crest_ws", {{"ip", "127.0.0.1"}, {"port", ws_port_}}},
                                    {"rest_api", {{"ip", "127.0.0.1"}, {"port", rest_port_}}},
                                    {"timeout_ms", 1500},
                                    {"sync_interval_ms", 60000}};
        fs::create_directories(home_.data_dir());
        ASSERT_TRUE(util::write_file_atomic(home_.data_dir() / "settings.json", settings.dump(2)));
        if (occupy_ws_port()) {
            holder_.emplace(holder_io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), ws_port_));
            ::fcntl(holder_->native_handle(), F_SETFD, FD_CLOEXEC);  // the app must not inherit it
        }
        app_ = std::make_unique<ChildProcess>(std::vector<std::string>{RDZ_APP_BINARY, "--shell=headless"},
                                              std::vector<std::pair<std::string, std::string>>{
                                                  {"HOME", home_.path().string()},
                                                  {"RUDEVEZIVI_LANGUAGE", "en-US"},
                                                  {"RUDEVEZIVI_UPDATE_BASE_URL", "http://127.0.0.1:1"}});
        auto status = call("get_local_bridge_runtime_status");
        const char* expected = occupy_ws_port() ? "portConflict" : "running";
        if (!status.contains("ok") || status["ok"]["state"] != expected)
            GTEST_SKIP() << "the bridge did not start as planned (ports taken meanwhile?): " << status.dump();
        io_thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        instances_.clear();
        if (app_) {
            app_->close_stdin();
            app_->wait();
        }
        guard_.reset();
        io_.stop();
        if (io_thread_.joinable())
            io_thread_.join();
    }

    virtual bool occupy_ws_port() const { return false; }

    // One command's answer: {"ok": …} or {"err": "…"}.
    Json call(const std::string& cmd, Json args = Json::object()) {
        const int id = next_id_++;
        EXPECT_TRUE(app_->write_line(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump()));
        while (auto line = app_->read_line()) {
            auto json = util::parse_json(*line);
            if (json && json->contains("id") && (*json)["id"] == id)
                return *json;
        }
        ADD_FAILURE() << "no answer to " << cmd << ": " << app_->stderr_text();
        return Json();
    }

    ScriptedExtension& connect(std::string instance_id, std::map<std::string, Reaction> answers = {},
                               std::map<std::string, test_support::TaskScript> tasks = {}) {
        InstanceScript script;
        script.tasks = std::move(tasks);
        script.instance_id = std::move(instance_id);
        script.instance_name = "Chrome " + script.instance_id;
        script.answers = std::move(answers);
        script.rest_port = rest_port_;
        auto started = ScriptedExtension::start(io_.get_executor(), ws_port_, std::move(script));
        EXPECT_TRUE(started) << (started ? "" : started.error());
        instances_.push_back(std::move(*started));
        return *instances_.back();
    }

    // A guarded write through the REST API's generic plug-in entry.
    std::pair<int, Json> write(const std::string& message_type, const std::string& instance_id = {}) {
        net::HttpClient http;
        net::HttpRequest request;
        request.method = "POST";
        request.url = fmt::format("http://127.0.0.1:{}/api/v1/plugins/duduZivir/invoke", rest_port_);
        request.proxy = "";
        request.headers.set("Content-Type", "application/json");
        Json body = {{"messageType", message_type}, {"payload", {{"target", "t1"}}}};
        if (!instance_id.empty())
            body["instanceId"] = instance_id;
        request.body = body.dump();
        auto response = http.send(request);
        EXPECT_TRUE(response) << (response ? "" : response.error());
        if (!response)
            return {0, Json()};
        return {response->status, Json::parse(response->body, nullptr, false)};
    }

    // One REST call: status and body.
    std::pair<int, std::string> rest(const std::string& method, const std::string& path, std::string body = {},
                                     const char* content_type = "application/json") {
        net::HttpClient http;
        net::HttpRequest request;
        request.method = method;
        request.url = fmt::format("http://127.0.0.1:{}{}", rest_port_, path);
        request.proxy = "";
        if (!body.empty())
            request.headers.set("Content-Type", content_type);
        request.body = std::move(body);
        auto response = http.send(request);
        EXPECT_TRUE(response) << (response ? "" : response.error());
        return response ? std::pair{response->status, response->body} : std::pair{0, std::string()};
    }

    void manage(const char* table, const char* key_column, const std::string& account_id) {
        SQLite::Database db((workspace_ / ".rudevezivi" / "rudevezivi.db").string(), SQLite::OPEN_READWRITE);
        SQLite::Statement insert(db, fmt::format("INSERT OR REPLACE INTO {} ({}, is_managed) VALUES (?1, 1)", table,
                                                 key_column));
        insert.bind(1, account_id);
        insert.exec();
    }

    test_support::TempHome home_;
    asio::io_context holder_io_;
    std::optional<asio::ip::tcp::acceptor> holder_;
    fs::path workspace_ = home_.path() / "workspace";
    std::uint16_t ws_port_ = 0;
    std::uint16_t rest_port_ = 0;
    std::unique_ptr<ChildProcess> app_;
    int next_id_ = 1;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    std::thread io_thread_;
    std::vector<std::unique_ptr<ScriptedExtension>> instances_;
};

TEST_F(ExtensionAppTest, ConnectionTestAndInstanceList) {
    EXPECT_EQ(call("get_instances")["ok"], Json::array());
    EXPECT_EQ(call("test_vorizevovid_connection")["err"], "duduZivir extension is not connected or installed");

    auto golden = test_support::golden_answers(test_support::golden_folder("x"));
    ASSERT_TRUE(golden) << golden.error();
    auto& a = connect("inst-a", *golden);
    EXPECT_EQ(call("test_vorizevovid_connection")["ok"], true);
    auto sent = a.requests("request.query_x_tabs_status");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0]["id"].get<std::string>().starts_with("inproc_"));
    EXPECT_EQ(sent[0]["id"].get<std::string>().size(), 43u);
    EXPECT_EQ(sent[0]["payload"], Json::object());
    EXPECT_EQ(sent[0]["target"], "duduZivir");
    EXPECT_EQ(call("test_vorizevovid_connection")["err"], "rate limited: x.status (min_interval)");

    auto listed = call("get_instances")["ok"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["instanceId"], "inst-a");
    EXPECT_EQ(listed[0]["instanceName"], "Chrome inst-a");
    EXPECT_EQ(listed[0]["clientName"], "duduZivir");

    // Failures that never produced an answer are taken back out of the rate limit, so these run
    // back to back; answers that do not read stay counted and need the minimum interval.
    struct Case {
        const char* name;
        Reaction reaction;
        std::string want;
        bool counted;
    };
    Reaction error;
    error.kind = Reaction::Kind::Error;
    error.code = "TAB_QUERY_FAILED";
    error.message = "no tab";
    Reaction business;
    business.kind = Reaction::Kind::Business;
    business.message = "tabs unavailable";
    Reaction silent;
    silent.kind = Reaction::Kind::NoAnswer;
    Reaction gone;
    gone.kind = Reaction::Kind::Disconnect;
    gone.delay = std::chrono::milliseconds(200);
    std::vector<Case> cases = {
        {"error reply", error, "TAB_QUERY_FAILED: no tab", false},
        {"business failure", business, "tabs unavailable", false},
        {"no answer", silent, "timeout after 1s", false},
        {"missing field", reply({{"hasXTabs", true}, {"tabs", Json::array()}}),
         "Failed to parse the response: missing field `isLoggedIn`", true},
        {"wrong type", reply({{"hasXTabs", "yes"}, {"isLoggedIn", true}, {"tabs", Json::array()}}),
         "Failed to parse the response: invalid type: string \"yes\", expected a boolean", true},
        {"tab id out of range",
         reply({{"hasXTabs", true}, {"isLoggedIn", true}, {"tabs", {{{"tabId", 3000000000LL}}}}}),
         "Failed to parse the response: invalid value: integer `3000000000`, expected i32", true},
        {"disconnect while waiting", gone, "session_disconnected: WebSocket session disconnected", false},
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a.set_answer("request.query_x_tabs_status", c.reaction);
        EXPECT_EQ(call("test_vorizevovid_connection")["err"], c.want);
        if (c.counted)
            std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    }

    connect("inst-b", *golden);
    connect("inst-c", *golden);
    EXPECT_EQ(call("test_vorizevovid_connection")["err"],
              "ambiguous_target: multiple duduZivir instances inst-b, inst-c, specify instanceId");
    EXPECT_EQ(call("get_instances")["ok"].size(), 2u);
}

TEST_F(ExtensionAppTest, WriteGuardFollowsWorkspaceIndexAndManagement) {
    std::map<std::string, Reaction> answers;
    answers["command.dy_set_digg"] = reply({{"ok", true}});
    answers["request.post_tweet"] = reply({{"tweetId", "t-9"}});
    auto golden = test_support::golden_answers(test_support::golden_folder("x"));
    ASSERT_TRUE(golden) << golden.error();
    answers.merge(*golden);
    auto& a = connect("inst-a", answers);

    auto [status, body] = write("command.dy_set_digg");
    EXPECT_EQ(status, 503);
    EXPECT_EQ(body.dump(), R"({"code":"WORKSPACE_NOT_OPEN","error":"No workspace is open, so the account management )"
                           R"(state cannot be verified. Open a workspace in the app first."})");

    fs::create_directories(workspace_);
    ASSERT_TRUE(call("set_current_workspace", {{"path", workspace_.string()}}).contains("ok"));

    struct Step {
        const char* name;
        std::function<void()> before;
        const char* message_type;
        int status;
        const char* code;  // empty: admitted
    };
    const std::vector<Step> steps = {
        {"instance unknown to the index", [] {}, "command.dy_set_digg", 503, "ACCOUNT_UNRESOLVED"},
        {"signed in, not managed",
         [&] { a.set_accounts(Json::array({logged_in("douyin", "dy-1")})), (void)a.ping_now(); },
         "command.dy_set_digg", 403, "ACCOUNT_NOT_MANAGED"},
        {"managed", [&] { manage("douyin_accounts", "douyin_user_id", "dy-1"); }, "command.dy_set_digg", 200, ""},
        {"switched to another account",
         [&] { a.set_accounts(Json::array({logged_in("douyin", "dy-2")})), (void)a.ping_now(); },
         "command.dy_set_digg", 403, "ACCOUNT_NOT_MANAGED"},
        {"switched back", [&] { a.set_accounts(Json::array({logged_in("douyin", "dy-1")})), (void)a.ping_now(); },
         "command.dy_set_digg", 200, ""},
        {"signed out",
         [&] {
             a.set_accounts(Json::array({Json{{"platform", "douyin"}, {"status", "logged_out"}, {"lastCheckedAt", 0}}})),
                 (void)a.ping_now();
         },
         "command.dy_set_digg", 503, "ACCOUNT_UNRESOLVED"},
        // X is asked of the extension (paced at one query per 5 s and instance).
        {"x account asked of the extension", [&] { manage("x_accounts", "twitter_id", "1500000001"); },
         "request.post_tweet", 200, ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        auto [got, reply_body] = write(step.message_type);
        EXPECT_EQ(got, step.status) << reply_body.dump();
        if (*step.code)
            EXPECT_EQ(reply_body["code"], step.code);
    }
    EXPECT_EQ(a.requests("command.dy_set_digg").size(), 2u) << "only admitted writes reach the extension";
    EXPECT_EQ(a.requests("request.query_x_basic_info").size(), 1u) << "an instance the index does not know is asked";
    EXPECT_THAT(write("command.dy_set_digg").second["error"].get<std::string>(), HasSubstr("cannot be determined"));
    EXPECT_EQ(write("request.post_tweet").second["code"], "ACCOUNT_UNRESOLVED") << "a paced query counts as failed";

    // A disconnect drops the instance's bindings: the same instance back without a ping is unknown.
    a.set_accounts(Json::array({logged_in("douyin", "dy-1")}));
    ASSERT_TRUE(a.ping_now());
    EXPECT_EQ(write("command.dy_set_digg").first, 200);
    a.disconnect();
    for (int i = 0; i < 250 && call("get_instances")["ok"] != Json::array(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the bridge sees the close a little later
    ASSERT_EQ(call("get_instances")["ok"], Json::array());
    auto& again = connect("inst-a", answers);
    EXPECT_EQ(write("command.dy_set_digg").second["code"], "ACCOUNT_UNRESOLVED");
    again.set_accounts(Json::array({logged_in("douyin", "dy-1")}));
    ASSERT_TRUE(again.ping_now());
    EXPECT_EQ(write("command.dy_set_digg", "inst-a").first, 200);

    test_support::TaskScript publish;
    publish.result = Json{{"awemeId", "a-1"}};
    test_support::TaskScript refused;
    refused.error_code = "DY_REFUSED";
    refused.error_message = "video too long";
    test_support::TaskScript slow;
    slow.result = Json{{"fileId", "never"}};
    slow.part_delay = std::chrono::milliseconds(400);
    auto& b = connect("inst-b", answers,
                      {{"dy.publish_video", publish}, {"dy.image_upload", refused}, {"dy.cover_upload", slow}});
    b.set_accounts(Json::array({logged_in("douyin", "dy-1")}));
    ASSERT_TRUE(b.ping_now());
    EXPECT_EQ(write("command.dy_set_digg").second["code"], "ACCOUNT_UNRESOLVED") << "two instances and none named";
    EXPECT_EQ(write("command.dy_set_digg", "inst-b").first, 200);

    // Upload tasks of the managed account run on the scripted instance: it reads the sealed parts
    // back, reports progress and completes with its result, or fails as scripted.
    auto run_task = [&](const char* kind) {
        auto [created, created_body] = rest("POST", "/api/v1/tasks",
                                            Json{{"clientName", "duduZivir"}, {"instanceId", "inst-b"},
                                                 {"taskKind", kind}, {"inputMode", "chunked_binary"}}
                                                .dump());
        EXPECT_EQ(created, 200) << created_body;
        const std::string id = Json::parse(created_body, nullptr, false).value("taskId", "");
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(rest("PUT", fmt::format("/api/v1/tasks/{}/input/{}", id, i), fmt::format("part-{}", i),
                           "application/octet-stream")
                          .first,
                      200);
        EXPECT_EQ(rest("POST", "/api/v1/tasks/" + id + "/seal", Json{{"totalParts", 3}, {"totalBytes", 18}}.dump()).first,
                  200);
        EXPECT_EQ(rest("POST", "/api/v1/tasks/" + id + "/start").first, 200);
        return id;
    };
    const auto published = run_task("dy.publish_video");
    auto runs = b.task_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].parts, (std::vector<std::string>{"part-0", "part-1", "part-2"}));
    EXPECT_TRUE(runs[0].completed) << runs[0].error;
    Json state = Json::object();
    for (int i = 0; i < 100 && state.value("state", "") != "completed"; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        state = Json::parse(rest("GET", "/api/v1/tasks/" + published).second);
    EXPECT_EQ(state["state"], "completed") << state.dump();
    EXPECT_EQ(Json::parse(rest("GET", "/api/v1/tasks/" + published + "/result").second, nullptr, false),
              (Json{{"awemeId", "a-1"}}));

    const auto failed = run_task("dy.image_upload");
    ASSERT_EQ(b.task_runs(2).size(), 2u);
    for (int i = 0; i < 100 && state.value("state", "") != "failed"; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        state = Json::parse(rest("GET", "/api/v1/tasks/" + failed).second);
    EXPECT_EQ(state["errorCode"], "DY_REFUSED") << state.dump();
    EXPECT_EQ(state["errorMessage"], "video too long");

    const auto stopped = run_task("dy.cover_upload");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto [cancel_status, cancel_body] = rest("POST", "/api/v1/tasks/" + stopped + "/cancel");
    EXPECT_EQ(cancel_status, 200) << cancel_body << " / " << rest("GET", "/api/v1/tasks/" + stopped).second;
    runs = b.task_runs(3);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[2].error, "cancelled");
    EXPECT_TRUE(runs[2].parts.empty()) << "the cancel arrived before the first part was read";
    EXPECT_EQ(Json::parse(rest("GET", "/api/v1/tasks/" + stopped).second)["state"], "cancelled");
    EXPECT_EQ(b.requests("request.start_task").size(), 3u);
    EXPECT_EQ(b.requests("request.cancel_task").size(), 1u);
}

TEST_F(ExtensionAppTest, ScenarioPlayerDrivesTheAppOnItsSchedule) {
    fs::create_directories(workspace_);
    ASSERT_TRUE(call("set_current_workspace", {{"path", workspace_.string()}}).contains("ok"));
    manage("douyin_accounts", "douyin_user_id", "dy-1");
    const Json scenario = {
        {"durationMs", 2500},
        {"instances",
         {{{"instanceId", "played-1"},
           {"instanceName", "Played"},
           {"pingIntervalMs", 100},
           {"accounts", Json::array()},
           {"answers", {{"command.dy_set_digg", {{"payload", {{"ok", true}}}}}}},
           {"timeline",
            {{{"atMs", 300}, {"accounts", Json::array({logged_in("douyin", "dy-1")})}},
             {{"atMs", 1200}, {"accounts", Json::array({logged_in("douyin", "dy-2")})}},
             {{"atMs", 1900}, {"disconnect", true}}}}}}}};
    const auto file = home_.path() / "scenario.json";
    ASSERT_TRUE(util::write_file_atomic(file, scenario.dump()));
    ChildProcess player({RDZ_PLAYER_BINARY, file.string(), "--ws-port", std::to_string(ws_port_), "--rest-port",
                         std::to_string(rest_port_)},
                        {{"HOME", home_.path().string()}});
    auto eventually = [&](const std::function<bool()>& predicate) {
        for (int i = 0; i < 150; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20)))
            if (predicate())
                return true;
        return false;
    };
    EXPECT_TRUE(eventually([&] { return write("command.dy_set_digg").first == 200; })) << "bound by a scheduled ping";
    EXPECT_TRUE(eventually([&] { return write("command.dy_set_digg").first == 403; })) << "switched account";
    EXPECT_TRUE(eventually([&] { return call("get_instances")["ok"] == Json::array(); })) << "disconnected";
    EXPECT_EQ(player.wait(), 0) << player.stderr_text();
    std::vector<std::string> types;
    while (auto line = player.read_line()) {
        auto json = Json::parse(*line);
        EXPECT_EQ(json["instanceId"], "played-1");
        types.push_back(json["envelope"]["type"]);
    }
    EXPECT_EQ(types.front(), "server.hello_ack");
    EXPECT_GE(std::count(types.begin(), types.end(), "pong"), 10);
    EXPECT_GE(std::count(types.begin(), types.end(), "command.dy_set_digg"), 1);
}

class ExtensionAppAfterPortConflictTest : public ExtensionAppTest {
protected:
    bool occupy_ws_port() const override { return true; }
};

TEST_F(ExtensionAppAfterPortConflictTest, IndexFollowsPingsOnceTheBridgeRestarts) {
    EXPECT_EQ(call("test_vorizevovid_connection")["err"],
              "Unable to connect to VorizEvovid (the in-process instance is not running)");
    EXPECT_EQ(call("get_instances")["err"], "Unable to connect to VorizEvovid (the in-process instance is not running)");
    holder_.reset();
    auto restarted = call("restart_local_bridge");
    ASSERT_TRUE(restarted.contains("ok")) << restarted.dump();
    fs::create_directories(workspace_);
    auto opened = call("set_current_workspace", {{"path", workspace_.string()}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    manage("douyin_accounts", "douyin_user_id", "dy-1");
    auto& a = connect("inst-a", {{"command.dy_set_digg", reply({{"ok", true}})}});
    a.set_accounts(Json::array({logged_in("douyin", "dy-1")}));
    ASSERT_TRUE(a.ping_now());
    EXPECT_EQ(write("command.dy_set_digg").first, 200);
}

}  // namespace
}  // namespace rudevezivi
