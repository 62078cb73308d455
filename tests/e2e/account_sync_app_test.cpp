// Account state from the extension's pings and the unified account sync, driven through the real
// application (headless shell), its real timer and scripted extension instances.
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
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

namespace rudevezivi {
namespace {

using test_support::ChildProcess;
using test_support::InstanceScript;
using test_support::Reaction;
using test_support::ScriptedExtension;
using util::Json;
namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr const char* kTwitterId = "1500000001";             // the golden X profile
constexpr const char* kXhsId = "5f00000000000000000000aa";   // the golden Xiaohongshu profile

std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

Json logged_in(const char* platform, const char* user_id, const char* name) {
    return Json{{"platform", platform},
                {"status", "logged_in"},
                {"lastCheckedAt", 0},
                {"account", {{"userId", user_id}, {"displayName", name}}}};
}

class AccountSyncAppTest : public testing::Test {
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
                                    {"sync_interval_ms", 60000},
                                    {"account_sync_interval_ms", 2000}};
        fs::create_directories(home_.data_dir());
        ASSERT_TRUE(util::write_file_atomic(home_.data_dir() / "settings.json", settings.dump(2)));
        app_ = std::make_unique<ChildProcess>(std::vector<std::string>{RDZ_APP_BINARY, "--shell=headless"},
                                              std::vector<std::pair<std::string, std::string>>{
                                                  {"HOME", home_.path().string()},
                                                  {"RUDEVEZIVI_LANGUAGE", "en-US"},
                                                  {"RUDEVEZIVI_UPDATE_BASE_URL", "http://127.0.0.1:1"}});
        auto status = call("get_local_bridge_runtime_status");
        if (!status.contains("ok") || status["ok"]["state"] != "running")
            GTEST_SKIP() << "the bridge did not start (ports taken meanwhile?): " << status.dump();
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

    // One command's answer; the events printed meanwhile are kept.
    Json call(const std::string& cmd, Json args = Json::object()) {
        const int id = next_id_++;
        EXPECT_TRUE(app_->write_line(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump()));
        while (auto line = app_->read_line()) {
            auto json = util::parse_json(*line);
            if (!json)
                continue;
            if (json->contains("event"))
                events_.push_back(*json);
            else if (json->contains("id") && (*json)["id"] == id)
                return *json;
        }
        ADD_FAILURE() << "no answer to " << cmd << ": " << app_->stderr_text();
        return Json();
    }

    // The events seen so far with this name (commands are sent to collect new ones).
    std::vector<Json> events(const std::string& name) {
        (void)call("get_instances");
        std::vector<Json> found;
        for (const auto& event : events_)
            if (event["event"] == name)
                found.push_back(event["payload"]);
        return found;
    }

    bool eventually(const std::function<bool()>& predicate, int tries = 400) {
        for (int i = 0; i < tries; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
            if (predicate())
                return true;
        return false;
    }

    ScriptedExtension& connect(std::string instance_id, std::map<std::string, Reaction> answers) {
        InstanceScript script;
        script.instance_id = std::move(instance_id);
        script.instance_name = "Chrome " + script.instance_id;
        script.answers = std::move(answers);
        script.rest_port = rest_port_;
        auto started = ScriptedExtension::start(io_.get_executor(), ws_port_, std::move(script));
        EXPECT_TRUE(started) << (started ? "" : started.error());
        instances_.push_back(std::move(*started));
        return *instances_.back();
    }

    fs::path db_path() const { return workspace_ / ".rudevezivi" / "rudevezivi.db"; }

    void manage(const char* table, const char* key_column, const std::string& account_id) {
        SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
        db.setBusyTimeout(5000);
        SQLite::Statement insert(db, fmt::format("INSERT OR REPLACE INTO {} ({}, is_managed) VALUES (?1, 1)", table,
                                                 key_column));
        insert.bind(1, account_id);
        insert.exec();
    }

    int count(const std::string& sql) const {
        SQLite::Database db(db_path().string(), SQLite::OPEN_READONLY);
        db.setBusyTimeout(5000);
        return db.execAndGet(sql).getInt();
    }

    std::string log_text() const {
        auto text = util::read_file(home_.data_dir() / "logs" / "app.log");
        return text ? *text : std::string();
    }

    // A guarded write through the REST API: its status.
    int write(const std::string& message_type) {
        net::HttpClient http;
        net::HttpRequest request;
        request.method = "POST";
        request.url = fmt::format("http://127.0.0.1:{}/api/v1/plugins/duduZivir/invoke", rest_port_);
        request.proxy = "";
        request.headers.set("Content-Type", "application/json");
        request.body = Json{{"messageType", message_type}, {"payload", {{"target", "t1"}}}}.dump();
        auto response = http.send(request);
        EXPECT_TRUE(response) << (response ? "" : response.error());
        return response ? response->status : 0;
    }

    test_support::TempHome home_;
    fs::path workspace_ = home_.path() / "workspace";
    std::uint16_t ws_port_ = 0;
    std::uint16_t rest_port_ = 0;
    std::unique_ptr<ChildProcess> app_;
    int next_id_ = 1;
    std::vector<Json> events_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    std::thread io_thread_;
    std::vector<std::unique_ptr<ScriptedExtension>> instances_;
};

TEST_F(AccountSyncAppTest, TimerSyncsPingedAccountsAndDisconnectTakesThemOffline) {
    fs::create_directories(workspace_);
    ASSERT_TRUE(call("set_current_workspace", {{"path", workspace_.string()}}).contains("ok"));
    manage("x_accounts", "twitter_id", kTwitterId);
    manage("xhs_accounts", "xhs_user_id", kXhsId);
    // Reopened, the workspace reads its managed accounts into memory.
    const auto other = home_.path() / "other";
    fs::create_directories(other);
    ASSERT_TRUE(call("set_current_workspace", {{"path", other.string()}}).contains("ok"));
    ASSERT_TRUE(call("set_current_workspace", {{"path", workspace_.string()}}).contains("ok"));

    std::map<std::string, Reaction> answers;
    for (const char* platform : {"x", "xhs"}) {
        auto golden = test_support::golden_answers(test_support::golden_folder(platform));
        ASSERT_TRUE(golden) << golden.error();
        answers.merge(*golden);
    }
    Reaction liked;
    liked.payload = Json{{"ok", true}};
    answers["command.xhs_like_note"] = liked;
    auto& a = connect("inst-a", answers);
    a.set_accounts(Json::array({logged_in("twitter", kTwitterId, "Alice"), logged_in("xhs", kXhsId, "小茶")}));
    ASSERT_TRUE(a.ping_now());

    // The timer fires every two seconds; the fake answers the profile queries.
    ASSERT_TRUE(eventually([&] {
        return count(fmt::format("SELECT COUNT(*) FROM x_account_trend WHERE twitter_id = '{}'", kTwitterId)) == 1 &&
               count(fmt::format("SELECT COUNT(*) FROM xhs_account_trend WHERE xhs_user_id = '{}'", kXhsId)) == 1;
    })) << log_text();
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM x_account_trend WHERE twitter_id = '{}' AND screen_name = "
                                "'alice_ex' AND followers_count = 1200",
                                kTwitterId)),
              1);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM xhs_account_trend WHERE xhs_user_id = '{}' AND nickname = '小茶' "
                                "AND fans_count = 12 AND follows_count = 7",
                                kXhsId)),
              1);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM xhs_accounts WHERE xhs_user_id = '{}' AND red_id = '95000001' "
                                "AND last_online_time IS NOT NULL",
                                kXhsId)),
              1);
    EXPECT_GE(a.requests("request.query_x_basic_info").size(), 1u);
    EXPECT_GE(a.requests("command.query_xhs_account_info").size(), 1u);

    // Online, bound to the instance, announced to the UI.
    EXPECT_TRUE(eventually([&] {
        auto synced = events("xhs-account-synced");
        return std::any_of(synced.begin(), synced.end(), [](const Json& p) {
            return p == Json{{"xhsUserId", kXhsId}, {"connectionStatus", "online"}, {"instanceId", "inst-a"}};
        });
    }));
    auto x_synced = events("vorizevovid-account-synced");
    ASSERT_FALSE(x_synced.empty());
    EXPECT_EQ(x_synced.back(), (Json{{"twitterId", kTwitterId},
                                     {"connectionStatus", "online"},
                                     {"instanceId", "inst-a"},
                                     {"extensionName", "Chrome inst-a"}}));
    EXPECT_FALSE(events("vorizevovid-accounts-changed").empty());
    EXPECT_FALSE(events("account-list-changed").empty());

    // The account-instance index names the managed account: the write guard admits it without
    // asking the extension who is signed in.
    const auto asked = a.requests("command.query_xhs_account_info").size();
    EXPECT_EQ(write("command.xhs_like_note"), 200);
    EXPECT_GE(a.requests("command.xhs_like_note").size(), 1u);
    EXPECT_LE(a.requests("command.query_xhs_account_info").size(), asked + 1);

    // A later run throttles both accounts: no second trend row within the hour.
    const auto runs_before = log_text().size();
    EXPECT_TRUE(eventually([&] { return log_text().find("Unified account sync:", runs_before) != std::string::npos; }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM xhs_account_trend"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM x_account_trend"), 1);

    // Disconnect: both managed accounts go offline, and the next run completes with no instance.
    const auto before_disconnect = log_text().size();
    a.disconnect();
    EXPECT_TRUE(eventually([&] { return call("get_instances")["ok"] == Json::array(); }));
    EXPECT_TRUE(eventually([&] {
        const auto log = log_text().substr(before_disconnect);
        return log.find(fmt::format("managed xhs_user_id={} set Offline", kXhsId)) != std::string::npos &&
               log.find(fmt::format("managed twitter_id={} set Offline", kTwitterId)) != std::string::npos;
    })) << log_text().substr(before_disconnect);
    EXPECT_TRUE(eventually([&] {
        const auto log = log_text().substr(before_disconnect);
        return log.find("[LB] VorizEvovid sync completed: 0 instances found | [XHS] XHS sync completed: 0 instances") !=
               std::string::npos;
    })) << log_text().substr(before_disconnect);
    EXPECT_EQ(write("command.xhs_like_note"), 503) << "the index forgot the instance";
}

}  // namespace
}  // namespace rudevezivi
