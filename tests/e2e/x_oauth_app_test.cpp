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

}  // namespace
}  // namespace rudevezivi
