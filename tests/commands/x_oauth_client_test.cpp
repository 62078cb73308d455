#include "commands/account_x_oauth_commands.hpp"

#include "fake_x_api.hpp"
#include "scoped_env.hpp"
#include "services/settings_store.hpp"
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

}  // namespace
}  // namespace rudevezivi::commands
