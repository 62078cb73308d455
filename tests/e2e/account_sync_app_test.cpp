// Account state from the extension's pings and the unified account sync, driven through the real
// application (headless shell), its real timer and scripted extension instances.
#include "bridge_app.hpp"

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

Json logged_in(const char* platform, const char* user_id, const char* name) {
    return Json{{"platform", platform},
                {"status", "logged_in"},
                {"lastCheckedAt", 0},
                {"account", {{"userId", user_id}, {"displayName", name}}}};
}

class AccountSyncAppTest : public test_support::BridgeAppTest {
protected:
    void adjust_bridge_settings(Json& bridge) override { bridge["account_sync_interval_ms"] = 2000; }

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
