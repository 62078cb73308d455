#include "commands/account_x_oauth_commands.hpp"

#include "fake_x_api.hpp"
#include "scoped_env.hpp"
#include "services/crypto_service.hpp"
#include "services/settings_store.hpp"
#include "task_database/task_database.hpp"
#include "temp_home.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

namespace rudevezivi::commands {
namespace {

TEST(XOAuthPkceTest, VerifierChallengeAndStateHaveTheirForms) {
    std::set<std::string> states;
    for (int i = 0; i < 20; ++i) {
        auto pkce = x_oauth::generate_pkce();
        ASSERT_TRUE(pkce) << pkce.error();
        EXPECT_TRUE(std::regex_match(pkce->verifier, std::regex("[A-Za-z0-9._~-]{96}")));
        EXPECT_TRUE(std::regex_match(pkce->challenge, std::regex("[A-Za-z0-9_-]{43}")));
        EXPECT_TRUE(std::regex_match(pkce->state, std::regex("[0-9a-f]{64}")));
        states.insert(pkce->state);
    }
    EXPECT_EQ(states.size(), 20u);
    EXPECT_EQ(x_oauth::form_encode({{"scope", "tweet.read users.read"}, {"redirect_uri", "http://127.0.0.1:1/oauth/callback"}}),
              "scope=tweet.read+users.read&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Foauth%2Fcallback");
}

// Refresh tokens rotate: two refreshes of one account at once must not spend the token twice, or
// the second would read as revoked and the account would need signing in again.
TEST(XOAuthClientTest, ConcurrentRefreshesOfOneAccountAskXOnce) {
    test_support::TempHome home;
    test_support::ScopedEnv env_home("HOME", home.path().string());
    test_support::FakeXApi x;
    std::filesystem::create_directories(home.data_dir());
    util::Json settings = {{"version", 1},
                           {"ui", {{"language", "en-US"}, {"theme", "dark"}, {"startup", "workspace-selector"}}},
                           {"ai", {{"active_provider", ""}, {"providers", util::Json::array()}}},
                           {"local_bridge", services::to_json(services::settings_store::default_local_bridge_config())},
                           {"x_api_credentials", {{"client_id", "client-e2e"}, {"client_secret", "secret-e2e"}}},
                           {"x_oauth", {{"sync_interval_ms", 1800000}, {"api_base_url", x.base_url()}}}};
    ASSERT_TRUE(util::write_file_atomic(home.data_dir() / "settings.json", settings.dump()));
    services::settings_store::clear_cache();
    auto client = x_oauth::make_client();
    ASSERT_TRUE(client) << client.error();
    const auto token = x.grant_refresh_token();

    std::vector<std::expected<unified_timer::XOAuthTokenRefresh, unified_timer::XOAuthRefreshFailure>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&] { result = (*client)->refresh_access_token("u1", token); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(x.refreshes(), 1);
    for (const auto& result : results) {
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(result->access_token, results[0]->access_token);
        EXPECT_TRUE(result->refresh_token && *result->refresh_token != token) << "the token rotated";
    }
    // The spent token is refused by X; a revoked refresh reads as revoked, not temporary.
    x.revoke_all();
    auto again = (*client)->refresh_access_token("u2", *results[0]->refresh_token);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().revoked);
    services::settings_store::clear_cache();
}

// Handing out a stored access token: the account must be online and hold a token; only a token
// handed out stamps its last use.
TEST(XOAuthResolveTest, OnlyAnOnlineAccountWithATokenIsHandedOut) {
    test_support::TempHome home;
    test_support::ScopedEnv env_home("HOME", home.path().string());
    const auto workspace = home.make_workspace("x");
    std::filesystem::create_directories(workspace / ".rudevezivi");
    auto db = task_database::TaskDatabase::open(task_database::TaskDatabase::database_path(workspace));
    ASSERT_TRUE(db) << db.error().message;
    auto crypto = services::CryptoService::create();
    ASSERT_TRUE(crypto);
    task_database::CipherAdapter cipher(*crypto);
    struct Row {
        const char* id;
        const char* status;
        const char* token;
    };
    for (const Row& r : {Row{"1", "online", "tok-1"}, Row{"2", "reauth_required", "tok-2"}, Row{"3", "offline", "tok-3"},
                         Row{"4", "online", "  "}}) {
        task_database::XOAuthAccount a;
        a.id = std::string("row-") + r.id;
        a.x_user_id = r.id;
        a.access_token = r.token;
        a.token_type = "bearer";
        a.expires_at = 1;  // long expired: resolution never looks at it
        a.connection_status = r.status;
        a.source = "x-oauth";
        a.authorized_at = a.created_at = a.updated_at = task_database::now_rfc3339();
        ASSERT_TRUE(db->add_x_oauth_account(a, cipher));
    }
    struct Case {
        const char* id;
        const char* error;  // "" when handed out
    };
    const Case cases[] = {{" 1 ", ""}, {"  ", "twitter_id is required"}, {"9", "account_not_found"},
                          {"2", "account_offline"}, {"3", "account_offline"}, {"4", "token_unavailable"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto resolved = x_oauth::resolve_access_token(*db, cipher, c.id);
        if (*c.error == '\0') {
            ASSERT_TRUE(resolved) << resolved.error();
            EXPECT_EQ(resolved->access_token, "tok-1");
            EXPECT_EQ(resolved->expires_at, 1);
        } else {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error(), c.error);
        }
    }
    for (const char* id : {"1", "2", "3", "4"}) {
        auto row = db->get_x_oauth_account_by_x_user_id(id, cipher);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->last_used_at.has_value(), std::string(id) == "1") << id;
    }
}

}  // namespace
}  // namespace rudevezivi::commands
