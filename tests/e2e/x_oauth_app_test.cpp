// Connecting an X account through OAuth in the real application (headless shell) against a fake
// X API on loopback; the browser step is the fake's consent plus a request to the bridge's
// callback route.
#include "bridge_app.hpp"
#include "fake_x_api.hpp"

#include "net/http_client.hpp"
#include "net/http_headers.hpp"
#include "util/files.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

namespace rudevezivi {
namespace {

using util::Json;
namespace fs = std::filesystem;

class XOAuthAppTest : public test_support::BridgeAppTest {
protected:
    void before_start() override {
        const auto file = home_.data_dir() / "settings.json";
        auto settings = util::Json::parse(*util::read_file(file));
        settings["x_api_credentials"] = {{"client_id", "  client-e2e "}, {"client_secret", "secret-e2e"}};
        settings["x_oauth"] = {{"sync_interval_ms", 1800000}, {"api_base_url", x_.base_url()}, {"web_base_url", x_.base_url()}};
        ASSERT_TRUE(util::write_file_atomic(file, settings.dump(2)));
    }

    // What the browser does after the user consents: X redirects to the bridge's callback.
    int callback(const std::string& code, const std::string& state) {
        net::HttpRequest request;
        request.url = fmt::format("http://127.0.0.1:{}/oauth/callback?code={}&state={}", rest_port_, code, state);
        request.proxy = "";
        auto response = net::HttpClient().send(request);
        EXPECT_TRUE(response) << (response ? "" : response.error());
        return response ? response->status : 0;
    }

    // Starts a sign-in; answers the authorization URL's challenge, state and redirect URI.
    std::map<std::string, std::string> start() {
        auto started = call("start_x_oauth_flow");
        EXPECT_TRUE(started.contains("ok")) << started.dump();
        const auto url = started["ok"].value("authUrl", "");
        const auto query = url.substr(url.find('?') + 1);
        std::map<std::string, std::string> out;
        for (const char* key : {"code_challenge", "state", "redirect_uri", "client_id", "scope", "code_challenge_method"})
            out[key] = net::find_query_param(query, key).value_or("");
        out["url"] = url;
        return out;
    }

    std::string db_text(const std::string& sql) const {
        SQLite::Database db((workspace_ / ".rudevezivi" / "rudevezivi.db").string(), SQLite::OPEN_READONLY);
        return db.execAndGet(sql).getString();
    }

    void exec(const std::string& sql) {
        SQLite::Database db((workspace_ / ".rudevezivi" / "rudevezivi.db").string(), SQLite::OPEN_READWRITE);
        db.setBusyTimeout(5000);
        db.exec(sql);
    }

    // A complete sign-in of the fake's user.
    void sign_in() {
        fs::create_directories(workspace_);
        ASSERT_TRUE(call("set_current_workspace", {{"path", workspace_.string()}}).contains("ok"));
        auto flow = start();
        ASSERT_EQ(callback(x_.authorize(flow["code_challenge"], flow["redirect_uri"]), flow["state"]), 200);
        auto completed = call("complete_x_oauth_flow");
        ASSERT_TRUE(completed.contains("ok")) << completed.dump();
    }

    // POST to the bridge's access-token route, as extension instance `instance` ("" sends none).
    std::pair<int, std::string> access_token(const std::string& body, const std::string& instance = "inst-1") {
        net::HttpRequest request;
        request.method = "POST";
        request.url = fmt::format("http://127.0.0.1:{}/api/v1/x/oauth/access-token", rest_port_);
        request.proxy = "";
        request.headers.set("Content-Type", "application/json");
        if (!instance.empty())
            request.headers.set("x-instance-id", instance);
        request.body = body;
        auto response = net::HttpClient().send(request);
        EXPECT_TRUE(response) << (response ? "" : response.error());
        return response ? std::pair{response->status, response->body} : std::pair{0, std::string()};
    }

    test_support::FakeXApi x_;
};

TEST_F(XOAuthAppTest, SignInStoresTheAccountAndTheStateGuardsTheCallback) {
    fs::create_directories(workspace_);
    ASSERT_TRUE(call("set_current_workspace", {{"path", workspace_.string()}}).contains("ok"));

    auto flow = start();
    EXPECT_TRUE(flow["url"].starts_with(x_.base_url() + "/i/oauth2/authorize?response_type=code&client_id=client-e2e&"));
    EXPECT_EQ(flow["redirect_uri"], fmt::format("http://127.0.0.1:{}/oauth/callback", rest_port_));
    EXPECT_EQ(flow["code_challenge_method"], "S256");
    EXPECT_EQ(flow["state"].size(), 64u);
    EXPECT_TRUE(flow["scope"].starts_with("tweet.read tweet.write users.read offline.access")) << flow["scope"];

    // A callback whose state is not the pending one is refused.
    EXPECT_EQ(callback(x_.authorize(flow["code_challenge"], flow["redirect_uri"]), "forged"), 200);
    EXPECT_EQ(call("complete_x_oauth_flow")["err"], "Authorization state validation failed. Please start authorization again.");

    // A cancelled sign-in cannot be completed.
    (void)start();
    EXPECT_TRUE(call("cancel_x_oauth_flow").contains("ok"));
    EXPECT_EQ(call("complete_x_oauth_flow")["err"], "OAuth login has not been started. Please call start_x_oauth_flow first.");

    flow = start();
    EXPECT_EQ(callback(x_.authorize(flow["code_challenge"], flow["redirect_uri"]), flow["state"]), 200);
    auto completed = call("complete_x_oauth_flow");
    ASSERT_TRUE(completed.contains("ok")) << completed.dump();
    const auto& account = completed["ok"]["account"];
    EXPECT_EQ(account["x_user_id"], "42000001");
    EXPECT_EQ(account["x_username"], "oauth_alice");
    EXPECT_EQ(account["is_managed"], false);
    EXPECT_FALSE(account.contains("access_token") || account.contains("refresh_token"));
    EXPECT_EQ(completed.dump().find("access-42000001"), std::string::npos);

    // Stored encrypted; listed; taken into management.
    EXPECT_EQ(db_text("SELECT instr(access_token, 'access-') + instr(refresh_token, 'refresh-') FROM x_oauth_accounts"), "0");
    auto list = call("get_x_oauth_accounts")["ok"];
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["x_user_id"], "42000001");
    EXPECT_FALSE(list[0].contains("access_token"));
    ASSERT_TRUE(call("add_x_oauth_account_to_management", {{"twitterId", "42000001"}}).contains("ok"));
    auto blocks = call("get_managed_accounts_for_data_blocks")["ok"];
    ASSERT_EQ(blocks.size(), 1u) << blocks.dump();
    EXPECT_EQ(blocks[0]["source"], "x-oauth");

    EXPECT_TRUE(call("test_x_oauth_connection", {{"twitterId", "42000001"}}).contains("ok"));

    // The sync reads the profile into a trend row; an expiring token is refreshed (X rotates the
    // refresh token); once X has revoked everything the account needs signing in again.
    ASSERT_TRUE(call("sync_x_oauth_accounts_now").contains("ok"));
    EXPECT_EQ(db_text("SELECT followers_count FROM x_oauth_account_trend WHERE x_user_id = '42000001'"), "321");
    exec("UPDATE x_oauth_accounts SET expires_at = 0");
    ASSERT_TRUE(call("sync_x_oauth_accounts_now").contains("ok"));
    EXPECT_EQ(x_.refreshes(), 1);
    EXPECT_EQ(db_text("SELECT connection_status || ':' || (expires_at > 0) FROM x_oauth_accounts"), "online:1");
    EXPECT_TRUE(call("test_x_oauth_connection", {{"twitterId", "42000001"}}).contains("ok")) << "the new token works";
    x_.revoke_all();
    exec("UPDATE x_oauth_accounts SET expires_at = 0");
    ASSERT_TRUE(call("sync_x_oauth_accounts_now").contains("ok"));
    EXPECT_EQ(db_text("SELECT connection_status FROM x_oauth_accounts"), "reauth_required");
    EXPECT_EQ(call("test_x_oauth_connection", {{"twitterId", "42000001"}})["err"], "X connection test failed: 401 Unauthorized");

    // Removal revokes the refresh token at X and forgets the account.
    ASSERT_TRUE(call("remove_x_oauth_account", {{"twitterId", "42000001"}}).contains("ok"));
    auto revoked = x_.revoked();
    EXPECT_TRUE(std::any_of(revoked.begin(), revoked.end(), [](const std::string& t) { return t.starts_with("refresh-42000001"); }));
    EXPECT_TRUE(call("get_x_oauth_accounts")["ok"].empty());
    EXPECT_EQ(call("remove_x_oauth_account", {{"twitterId", "42000001"}})["err"], "The corresponding X OAuth account was not found");

    // Tokens never reach the log.
    auto log = util::read_file(home_.data_dir() / "logs" / "app.log");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->find("access-42000001"), std::string::npos);
    EXPECT_EQ(log->find("refresh-42000001"), std::string::npos);
}

// A connected extension instance gets the account's access token from the bridge, refreshed
// first when it is about to expire; X is asked once however many requests come at once.
TEST_F(XOAuthAppTest, BridgeHandsAConnectedInstanceTheAccessToken) {
    sign_in();
    const std::string id = "42000001";
    const auto body = Json{{"twitter_id", " " + id + " "}}.dump();
    EXPECT_EQ(access_token(body, "").first, 401) << "no instance named";
    EXPECT_EQ(access_token(body, "inst-unknown").first, 401) << "not a connected instance";

    connect("inst-1");
    std::pair<int, std::string> answer;
    for (int i = 0; i < 100 && (answer = access_token(body)).first == 401; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(answer.first, 200) << answer.second;
    auto json = Json::parse(answer.second);
    EXPECT_EQ(json["twitter_id"], " " + id + " ") << "echoed as sent";
    const auto first_token = json["access_token"].get<std::string>();
    EXPECT_TRUE(first_token.starts_with("access-" + id)) << answer.second;
    EXPECT_EQ(json["token_type"], "bearer");
    EXPECT_EQ(json["account_source"], "x-oauth");
    EXPECT_GT(json["expires_at"].get<std::int64_t>(), std::time(nullptr) + 300);
    EXPECT_EQ(x_.refreshes(), 0) << "a token far from expiry is handed out as stored";
    EXPECT_EQ(db_text("SELECT last_used_at IS NOT NULL FROM x_oauth_accounts"), "1");

    // Expiring within 5 minutes: refreshed once for four requests at the same time, stored.
    exec(fmt::format("UPDATE x_oauth_accounts SET expires_at = {}", std::time(nullptr) + 200));
    std::vector<std::pair<int, std::string>> answers(4);
    {
        std::vector<std::jthread> callers;
        for (auto& a : answers)
            callers.emplace_back([&] { a = access_token(body); });
    }
    EXPECT_EQ(x_.refreshes(), 1);
    std::string fresh;
    for (const auto& [status, text] : answers) {
        ASSERT_EQ(status, 200) << text;
        const auto token = Json::parse(text)["access_token"].get<std::string>();
        EXPECT_NE(token, first_token);
        EXPECT_TRUE(fresh.empty() || token == fresh) << "every caller got the one refreshed token";
        fresh = token;
    }
    EXPECT_EQ(db_text(fmt::format("SELECT connection_status || ':' || (expires_at > {}) FROM x_oauth_accounts",
                                  std::time(nullptr) + 300)),
              "online:1");
    EXPECT_TRUE(call("test_x_oauth_connection", {{"twitterId", id}}).contains("ok")) << "the stored token is the new one";

    // Refusals.
    struct Case {
        std::string body;
        int status;
        std::string error;  // JSON error code, "" for a plain-text rejection
    };
    const Case cases[] = {
        {R"({"twitter_id": "   "})", 400, "invalid_request"},
        {R"({"other": 1})", 422, ""},
        {R"({"twitter_id": "99"})", 503, "token_unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto [status, text] = access_token(c.body);
        EXPECT_EQ(status, c.status) << text;
        if (!c.error.empty())
            EXPECT_EQ(Json::parse(text)["error"], c.error);
        EXPECT_EQ(text.find("access-"), std::string::npos);
    }
    exec("UPDATE x_oauth_accounts SET connection_status = 'offline'");
    EXPECT_EQ(access_token(body).first, 503) << "an offline account gets no token";
    // X revoked the grant: an expiring token is not handed out.
    exec("UPDATE x_oauth_accounts SET connection_status = 'online', expires_at = 0");
    x_.revoke_all();
    auto revoked = access_token(body);
    EXPECT_EQ(revoked.first, 503) << revoked.second;
    EXPECT_EQ(revoked.second.find("access-"), std::string::npos);

    auto log = util::read_file(home_.data_dir() / "logs" / "app.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("proactive refresh succeeded: twitter_id= 42000001"), std::string::npos);
    EXPECT_NE(log->find("refresh token revoked during resolution: twitter_id= 42000001"), std::string::npos);
    EXPECT_EQ(log->find("access-" + id), std::string::npos);
    EXPECT_EQ(log->find("refresh-" + id), std::string::npos);
}

// Saving the X OAuth settings replaces the open workspace's sync timer with the new interval; it
// stays out of the run queue.
TEST_F(XOAuthAppTest, SavingTheSettingsRefreshesTheSyncTimer) {
    EXPECT_TRUE(call("update_x_oauth_config", {{"config", {{"sync_interval_ms", 60000}}}}).contains("ok")) << "no workspace";
    fs::create_directories(workspace_);
    ASSERT_TRUE(call("set_current_workspace", {{"path", workspace_.string()}}).contains("ok"));
    auto timers_named = [&] {
        auto status = call("get_timer_system_status");
        EXPECT_TRUE(status.contains("ok")) << status.dump();
        int n = 0;
        for (const auto& timer : status["ok"]["timers"])
            n += timer["id"] == "system-x-oauth-sync" ? 1 : 0;
        return n;
    };
    ASSERT_EQ(timers_named(), 1);
    auto saved = call("update_x_oauth_config", {{"config", {{"sync_interval_ms", 90500}}}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    EXPECT_EQ(call("get_x_oauth_config")["ok"]["sync_interval_ms"], 90500);
    EXPECT_EQ(timers_named(), 1) << "replaced, not added";
    auto log = util::read_file(home_.data_dir() / "logs" / "app.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("Refreshing X OAuth sync timer for workspace: " + workspace_.string()), std::string::npos);
    EXPECT_NE(log->find("X OAuth sync timer refreshed: interval=90s enabled=false"), std::string::npos);
}

}  // namespace
}  // namespace rudevezivi
