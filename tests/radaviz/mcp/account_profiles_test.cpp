#include "radaviz/core/account_profiles.hpp"
#include "radaviz/core/codex_tokens.hpp"

#include "temp_home.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

namespace radaviz::core {
namespace {

namespace fs = std::filesystem;

std::string jwt(const std::string& payload_json) {
    return "eyJhbGciOiJub25lIn0." + rudevezivi::util::base64url_encode(payload_json) + ".sig";
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

TEST(AccountProfilesTest, SlugsAreStableIds) {
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"  Team.Main Account ", "team-main-account"}, {"Ana.Lopez@Example.com", "ana-lopez-example-com"},
        {"a  b", "a--b"}, {"__x__", "x"}, {"", "account"}, {"   ", "account"}, {"%%%", "account"},
        {"---", "account"}, {"Zo\xc3\xab", "zo"}, {"../../etc", "etc"}, {"\xe2\x80\x83pad\xe2\x80\x83", "pad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(accounts::slugify_profile_id(c.text), c.want);
    }
}

TEST(AccountProfilesTest, JwtIdentityReadsClaimsWithoutTrustingThem) {
    struct Case {
        const char* name;
        std::string token;
        JwtIdentity want;
    };
    const Case cases[] = {
        {"OnePiece", "abc", {}},
        {"NotBase64", "h.!!!.s", {}},
        {"StandardAlphabetRejected", "h." + std::string("eyJ+Ijox/Q") + ".s", {}},
        {"NotJson", jwt("not json"), {}},
        {"NotObject", jwt("[1]"), {}},
        {"TopLevel", jwt(R"({"email":"a@b.c","chatgpt_account_id":"acc","exp":1700000000})"),
         {"a@b.c", "acc", 1700000000u}},
        {"FloatExp", jwt(R"({"exp":1.7e9})"), {}},
        {"NegativeExp", jwt(R"({"exp":-5})"), {}},
        {"ProfileClaim", jwt(R"({"https://api.openai.com/profile":{"email":"p@q.r"}})"), {"p@q.r", std::nullopt, std::nullopt}},
        {"AuthClaimWins", jwt(R"({"chatgpt_account_id":"top","https://api.openai.com/auth":{"chatgpt_account_id":"nested"}})"),
         {std::nullopt, "nested", std::nullopt}},
        {"EmptyAuthClaimNoFallback", jwt(R"({"chatgpt_account_id":"top","https://api.openai.com/auth":{"chatgpt_account_id":""}})"), {}},
        {"AuthWithoutMemberFallsBack", jwt(R"({"chatgpt_account_id":"top","https://api.openai.com/auth":{}})"),
         {std::nullopt, "top", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(accounts::jwt_identity(c.token), c.want);
    }
}

class AccountRegistryTest : public testing::Test {
protected:
    fs::path home() const { return accounts::radaviz_dir(); }
    rudevezivi::test_support::TempHome home_;
};

TEST_F(AccountRegistryTest, EmptyRegistryRoundTripsWithVersionZero) {
    EXPECT_TRUE(home().string().starts_with(home_.path().string()));
    auto registry = AccountRegistry::load();
    EXPECT_EQ(registry.version, 0u);
    ASSERT_TRUE(registry.save().has_value());
    EXPECT_EQ(rudevezivi::util::read_file(home() / "accounts.json").value(),
              "{\n  \"version\": 0,\n  \"providers\": {}\n}");
    EXPECT_EQ(mode_of(home() / "accounts.json"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode_of(home()), fs::perms::owner_all);

    EXPECT_EQ(AccountRegistry::parse(R"({"providers":{}})")->version, 1u);
    EXPECT_FALSE(AccountRegistry::parse(R"({"providers":{"codex":{"profiles":{"a":{"label":"x"}}}}})"));
    EXPECT_FALSE(AccountRegistry::parse(R"({"version":1,"version":2})"));
    EXPECT_FALSE(AccountRegistry::parse(R"({"providers":{"codex":{},"codex":{}}})"));
    ASSERT_TRUE(rudevezivi::util::write_file_atomic(home() / "accounts.json", R"({"version":"x"})"));
    EXPECT_EQ(AccountRegistry::load().version, 0u);
}

TEST_F(AccountRegistryTest, UpsertSwitchAndUniqueIds) {
    auto registry = AccountRegistry::load();
    ASSERT_TRUE(registry.upsert("codex", AccountProfile{.id = "john", .label = "Work"}, false));
    EXPECT_EQ(registry.active("codex"), std::nullopt);
    ASSERT_TRUE(registry.upsert("codex", AccountProfile{.id = "john-2"}, true));
    EXPECT_EQ(registry.active("codex"), "john-2");
    EXPECT_EQ(accounts::ensure_unique_profile_id(registry, "codex", "John"), "john-3");
    EXPECT_EQ(accounts::ensure_unique_profile_id(registry, "other", "John"), "john");

    // Replacing a profile drops what the new one leaves out.
    ASSERT_TRUE(registry.upsert("codex", AccountProfile{.id = "john"}, false));
    auto reloaded = AccountRegistry::load();
    const auto profiles = reloaded.list("codex");
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0].id, "john");
    EXPECT_EQ(profiles[0].label, std::nullopt);
    ASSERT_TRUE(profiles[0].added_at.has_value());
    EXPECT_TRUE(profiles[0].added_at->ends_with("+00:00")) << *profiles[0].added_at;
    EXPECT_TRUE(profiles[1].last_selected_at.has_value());
    EXPECT_EQ(reloaded.version, 0u);

    EXPECT_EQ(reloaded.switch_to("nobody", "x").error(), "No accounts stored for nobody");
    EXPECT_EQ(reloaded.switch_to("codex", "x").error(), "Account 'x' not found for codex");
    ASSERT_TRUE(reloaded.switch_to("codex", "john"));
    EXPECT_EQ(AccountRegistry::load().active("codex"), "john");
    EXPECT_TRUE(reloaded.list("nobody").empty());
}

TEST_F(AccountRegistryTest, CodexTokensRegisterPerProfileAndMigrateTheOldFile) {
    const std::string ana = jwt(R"({"email":"ana@one.test","exp":1700000000})");
    const std::string other_ana = jwt(R"({"email":"ana@two.test"})");
    auto first = oauth_config::save_codex_tokens_and_register(CodexTokens{ana, "r1", std::nullopt, 1800000000});
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, "ana");
    EXPECT_EQ(oauth_config::save_codex_tokens_and_register(CodexTokens{other_ana}).value(), "ana-2");
    EXPECT_EQ(oauth_config::save_codex_tokens_and_register(CodexTokens{ana}).value(), "ana");
    EXPECT_EQ(oauth_config::save_codex_tokens_and_register(CodexTokens{"opaque", std::nullopt, "acct_1X"}).value(),
              "acct_1x");
    EXPECT_EQ(oauth_config::save_codex_tokens_and_register(CodexTokens{"opaque2"}).value(), "account");

    const fs::path file = accounts::account_dir("codex", "ana") / "codex_tokens.json";
    EXPECT_EQ(rudevezivi::util::read_file(file).value(), "{\n  \"access_token\": \"" + ana + "\"\n}");
    EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode_of(file.parent_path()), fs::perms::owner_all);

    // Refreshed tokens go to the active profile, whoever they belong to.
    ASSERT_TRUE(AccountRegistry::load().switch_to("codex", "ana-2"));
    ASSERT_TRUE(oauth_config::save_codex_tokens(CodexTokens{"refreshed"}));
    EXPECT_EQ(oauth_config::load_codex_tokens_for_profile("ana-2")->access_token, "refreshed");
    EXPECT_EQ(oauth_config::get_codex_tokens()->access_token, "refreshed");

    // The old single file moves into the profile it matches and disappears.
    fs::remove(accounts::account_dir("codex", "ana-2") / "codex_tokens.json");
    const fs::path legacy = home() / "codex_tokens.json";
    ASSERT_TRUE(rudevezivi::util::write_file_atomic(legacy, CodexTokens{ana, "old"}.to_json_text()));
    auto migrated = oauth_config::get_codex_tokens();
    ASSERT_TRUE(migrated.has_value());
    EXPECT_EQ(migrated->refresh_token, "old");
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(AccountRegistry::load().active("codex"), "ana");
    EXPECT_EQ(oauth_config::load_codex_tokens_for_profile("ana")->refresh_token, "old");
}

TEST(CodexTokensTest, ReadsLenientlyAndWorksOutExpiry) {
    EXPECT_EQ(CodexTokens::parse(R"({"access_token":"a","x":1})"), (CodexTokens{"a"}));
    EXPECT_FALSE(CodexTokens::parse(R"({"access_token":"a","expires_at":"soon"})"));
    EXPECT_FALSE(CodexTokens::parse(R"({"refresh_token":"r"})"));
    EXPECT_FALSE(CodexTokens::parse(R"({"access_token":"a","access_token":"b"})"));
    EXPECT_EQ(CodexTokens::parse(R"({"access_token":"a","refresh_token":null})")->refresh_token, std::nullopt);

    EXPECT_EQ((CodexTokens{jwt(R"({"exp":1700000000})"), std::nullopt, std::nullopt, 1800000000}).access_token_expiry(),
              1700000000u);
    EXPECT_EQ((CodexTokens{"opaque", std::nullopt, std::nullopt, 1800000000}).access_token_expiry(), 1800000000u);
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(oauth_config::codex_expires_at(3600, "x", 1700000000), 1700003600u);
    EXPECT_EQ(oauth_config::codex_expires_at(max, "x", 1700000000), max);
    EXPECT_EQ(oauth_config::codex_expires_at(std::nullopt, jwt(R"({"exp":5})"), 1), 5u);

    for (const char* id : {"gpt-5.5", "gpt-5.5-codex", "x-gpt-5.5"})
        EXPECT_EQ(codex_oauth::codex_limit_override(id), (codex_oauth::CodexLimits{400000, 128000})) << id;
    for (const char* id : {"gpt-5", "GPT-5.5"})
        EXPECT_FALSE(codex_oauth::codex_limit_override(id)) << id;
}

}  // namespace
}  // namespace radaviz::core
