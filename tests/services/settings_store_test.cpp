#include "services/crypto_service.hpp"
#include "services/settings_store.hpp"
#include "services_fixture.hpp"

#include <gmock/gmock.h>

#include <thread>

namespace rudevezivi::services {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ScopedLocale;
using testing::ServicesTest;
using util::Json;

using SettingsStoreTest = ServicesTest;

TEST_F(SettingsStoreTest, FirstRunUsesDefaultsAndWritesNothing) {
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {"ZH-Hant-TW", "zh-CN"}, {"zh_CN.UTF-8", "zh-CN"}, {"fr_FR.UTF-8", "en-US"}, {std::nullopt, "en-US"}};
    for (const auto& [locale, language] : cases) {
        SCOPED_TRACE(locale.value_or("<none>"));
        ScopedLocale scoped(locale);
        settings_store::clear_cache();
        auto settings = settings_store::load_settings();
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(settings->ui.language, language);
        EXPECT_EQ(settings->ui.theme, "dark");
        EXPECT_EQ(settings->ui.startup, "workspace-selector");
        EXPECT_EQ(settings->local_bridge, settings_store::default_local_bridge_config());
        EXPECT_EQ(settings->x_oauth.sync_interval_ms, 1800000u);
        EXPECT_EQ(settings->ai.managed_effort_level, "medium");
        EXPECT_FALSE(fs::exists(settings_path()));
    }
}

TEST_F(SettingsStoreTest, MinimalFileGetsSectionDefaultsAndSaveWritesAllEightKeysInOrder) {
    auto json = minimal_settings();
    json["version"] = 7;
    json["beta"] = true;
    json["ui"] = {{"language", "en-US"}, {"theme", "light"}, {"startup", "  "}};
    write_settings(json);
    auto settings = settings_store::load_settings();
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_FALSE(settings->ui.show_hidden_files);
    EXPECT_EQ(settings->ui.close_window_behavior, CloseWindowBehavior::Ask);
    EXPECT_TRUE(settings->ui.show_guide_assistant);
    EXPECT_EQ(settings->ui.startup, "workspace-selector");
    ASSERT_TRUE(settings_store::save_settings(*settings));

    const Json saved = settings_json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : saved.items())
        keys.push_back(key);
    EXPECT_THAT(keys, ::testing::ElementsAre("version", "ui", "ai", "local_bridge", "x_oauth", "x_api_credentials",
                                             "feishu", "media"));
    EXPECT_EQ(saved["version"], 1);
    EXPECT_EQ(saved["x_oauth"]["sync_interval_ms"], 1800000);
    EXPECT_EQ(saved["media"]["media_cache_dir"], nullptr);
    EXPECT_EQ(saved["feishu"], Json::parse(R"({"active":"feishu","feishu":{"app_id":"","app_secret_encrypted":""},
                                               "lark":{"app_id":"","app_secret_encrypted":""}})"));
    EXPECT_FALSE(settings_text().ends_with('\n'));
}

TEST_F(SettingsStoreTest, RejectedFilesFailEveryLoadAndStayUnchanged) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        const char* mentions;
    };
    const Case cases[] = {
        {"no theme", [](Json& j) { j["ui"].erase("theme"); }, "ui.theme"},
        {"no ai", [](Json& j) { j.erase("ai"); }, "ai"},
        {"capital close behaviour", [](Json& j) { j["ui"]["close_window_behavior"] = "Tray"; }, "Tray"},
        {"negative version", [](Json& j) { j["version"] = -1; }, "version"},
        {"fractional version", [](Json& j) { j["version"] = 1.5; }, "version"},
        {"section of the wrong kind", [](Json& j) { j["x_oauth"] = "often"; }, "x_oauth"},
        {"x_oauth without interval", [](Json& j) { j["x_oauth"] = Json::object(); }, "sync_interval_ms"},
        {"port above 65535", [](Json& j) { j["local_bridge"]["rest_api"]["port"] = 70000; }, "rest_api.port"},
        {"media protocol in capitals", [](Json& j) {
             j["media"] = {{"active_image_provider", ""},
                           {"image_providers", {{{"id", "a"}, {"name", "A"}, {"api_key", ""}, {"model", "m"},
                                                 {"enabled", true}, {"protocol", "OPENAI_IMAGES"}}}}};
         }, "OPENAI_IMAGES"},
        {"speech entry without enabled", [](Json& j) {
             j["media"] = {{"active_image_provider", ""}, {"image_providers", Json::array()},
                           {"tts_providers", {{{"id", "t"}, {"name", "T"}, {"api_key", ""}}}}};
         }, "enabled"},
        {"lark with a capital", [](Json& j) { j["feishu"] = {{"active", "Lark"}}; }, "Lark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json json = minimal_settings();
        c.change(json);
        write_settings(json);
        const std::string before = settings_text();
        auto preferences = settings_store::get_preferences();
        ASSERT_FALSE(preferences);
        EXPECT_THAT(preferences.error(), StartsWith("Failed to parse the file " + settings_path().string()));
        EXPECT_THAT(preferences.error(), HasSubstr(c.mentions));
        EXPECT_FALSE(settings_store::save_preferences(Preferences{"en-US", "dark", "workspace-selector"}));
        EXPECT_EQ(settings_text(), before);
    }
    // Once the bad file is gone the store recovers without a restart.
    fs::remove(settings_path());
    EXPECT_TRUE(settings_store::get_preferences());
}

TEST_F(SettingsStoreTest, RepeatedKeyMakesTheFileUnreadable) {
    write_settings_text(R"({"version":1,"version":1,"ui":{},"ai":{},"local_bridge":{}})");
    auto settings = settings_store::load_settings();
    ASSERT_FALSE(settings);
    EXPECT_THAT(settings.error(), HasSubstr("version"));
}

TEST_F(SettingsStoreTest, StartupIsNormalisedOnLoad) {
    const std::pair<const char*, const char*> cases[] = {
        {"   ", "workspace-selector"}, {"last-workspace", "workspace-selector"},
        {" last-workspace", " last-workspace"}, {"recent", "recent"}};
    for (const auto& [stored, loaded] : cases) {
        SCOPED_TRACE(stored);
        Json json = minimal_settings();
        json["ui"]["startup"] = stored;
        write_settings(json);
        auto settings = settings_store::load_settings();
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(settings->ui.startup, loaded);
    }
}

TEST_F(SettingsStoreTest, ZeroXSyncIntervalBecomesTheDefaultOnLoadAndSave) {
    Json json = minimal_settings();
    json["x_oauth"] = {{"sync_interval_ms", 0}};
    write_settings(json);
    auto settings = settings_store::load_settings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->x_oauth.sync_interval_ms, 1800000u);
    settings->x_oauth.sync_interval_ms = 0;
    ASSERT_TRUE(settings_store::save_settings(*settings));
    EXPECT_EQ(settings_json()["x_oauth"]["sync_interval_ms"], 1800000);
}

TEST_F(SettingsStoreTest, ActiveMediaIdsAreRepairedAgainstTheirLists) {
    auto entry = [](const char* id) {
        return Json{{"id", id}, {"name", id}, {"api_key", ""}, {"model", "m"}, {"enabled", false}};
    };
    auto tts = [](const char* id) { return Json{{"id", id}, {"name", id}, {"api_key", ""}, {"enabled", true}}; };
    struct Case {
        const char* name;
        Json media;
        const char* image;
        const char* video;
        const char* speech;
    };
    const Case cases[] = {
        {"unknown ids take the first entry",
         {{"active_image_provider", "gone"}, {"image_providers", {entry("i1"), entry("i2")}},
          {"active_video_provider", "gone"}, {"video_providers", {entry("v1")}},
          {"active_tts_provider", "gone"}, {"tts_providers", {tts("t1")}}},
         "i1", "v1", "t1"},
        {"empty lists keep the id",
         {{"active_image_provider", "gone"}, {"image_providers", Json::array()}, {"active_video_provider", "gone"}},
         "gone", "gone", ""},
        {"hosted ids stay",
         {{"active_image_provider", "rudevezivi-managed-image-flash"}, {"image_providers", {entry("i1")}},
          {"active_video_provider", "rudevezivi-managed-video-2-0-mini"}, {"video_providers", {entry("v1")}},
          {"active_tts_provider", "rudevezivi-managed-tts"}, {"tts_providers", {tts("t1")}}},
         "rudevezivi-managed-image-flash", "rudevezivi-managed-video-2-0-mini", "rudevezivi-managed-tts"},
        {"a disabled matching entry stays",
         {{"active_image_provider", "i2"}, {"image_providers", {entry("i1"), entry("i2")}}}, "i2", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json json = minimal_settings();
        json["media"] = c.media;
        write_settings(json);
        auto settings = settings_store::load_settings();
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(settings->media.active_image_provider, c.image);
        EXPECT_EQ(settings->media.active_video_provider, c.video);
        EXPECT_EQ(settings->media.active_tts_provider, c.speech);
    }
}

TEST_F(SettingsStoreTest, FlatFeishuSectionMovesIntoTheFeishuCredential) {
    struct Case {
        const char* name;
        Json feishu;
        FeishuCredential expected;
    };
    const Case cases[] = {
        {"flat form migrates", {{"app_id", "cli_1"}, {"app_secret_encrypted", "sealed"}}, {"cli_1", "sealed"}},
        {"existing credential wins",
         {{"app_id", "cli_1"}, {"app_secret_encrypted", "sealed"}, {"feishu", {{"app_id", "cli_2"}}}},
         {"cli_2", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json json = minimal_settings();
        json["feishu"] = c.feishu;
        write_settings(json);
        auto settings = settings_store::load_settings();
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(settings->feishu.feishu, c.expected);
        EXPECT_EQ(settings->feishu.active, FeishuPlatform::Feishu);
        ASSERT_TRUE(settings_store::save_settings(*settings));
        EXPECT_FALSE(settings_json()["feishu"].contains("app_id"));
    }
}

TEST_F(SettingsStoreTest, FailedWriteKeepsCacheAndReportsInTheSystemLanguage) {
    Json json = minimal_settings();
    json["ui"]["language"] = "en-US";
    write_settings(json);
    auto settings = settings_store::load_settings();
    ASSERT_TRUE(settings);
    // A folder in place of the file makes the rename fail.
    fs::remove(settings_path());
    fs::create_directory(settings_path());
    // Inside the save the store's own lock is held: the error text cannot read the language
    // setting (English) and follows the system locale instead, without blocking.
    ScopedLocale chinese(std::string("zh_CN.UTF-8"));
    auto changed = *settings;
    changed.ui.theme = "light";
    auto saved = settings_store::save_settings(changed);
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error(), StartsWith("替换目标文件"));
    EXPECT_EQ(settings_store::load_settings()->ui.theme, "dark");
    EXPECT_TRUE(fs::is_directory(settings_path()));
}

TEST_F(SettingsStoreTest, ConcurrentUpdateSequencesNeverLoseAChange) {
    Json json = minimal_settings();
    json["x_oauth"] = {{"sync_interval_ms", 1000}};
    write_settings(json);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 25; ++i)
                ASSERT_TRUE(settings_store::update_settings([](settings_store::Settings& settings) -> util::Result<void> {
                    settings.x_oauth.sync_interval_ms += 1;
                    return {};
                }));
        });
    threads.emplace_back([] {
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(settings_store::save_preferences(Preferences{"en-US", "theme-" + std::to_string(i), "workspace-selector"}));
    });
    for (auto& thread : threads)
        thread.join();
    const Json saved = settings_json();
    EXPECT_EQ(saved["x_oauth"]["sync_interval_ms"], 1100);
    EXPECT_EQ(saved["ui"]["theme"], "theme-19");
}

TEST(LocalBridgeNormalisation, FillsBlanksMovesOldPortsAndRebuildsTheEndpoint) {
    struct Case {
        const char* name;
        VorizEvovidConfig input;
        VorizEvovidConfig expected;
    };
    const Case cases[] = {
        {"blank values take the defaults",
         {"  ", {" ", 0}, {"", 0}, 0, 0, 0},
         {"http://127.0.0.1:20088", {"127.0.0.1", 20086}, {"127.0.0.1", 20088}, 30000, 0, 60000}},
        {"old ports move",
         {"http://127.0.0.1:10088", {"127.0.0.1", 10086}, {"127.0.0.1", 10088}, 1, 2, 3},
         {"http://127.0.0.1:20088", {"127.0.0.1", 20086}, {"127.0.0.1", 20088}, 1, 2, 3}},
        {"rest address from the endpoint",
         {"https://bridge.local:+3000/api", {"0.0.0.0", 1}, {"", 0}, 1, 1, 1},
         {"http://bridge.local:3000", {"0.0.0.0", 1}, {"bridge.local", 3000}, 1, 1, 1}},
        {"unparseable endpoint falls back",
         {"http://a:b:c", {"h", 5}, {"", 0}, 1, 1, 1},
         {"http://127.0.0.1:20088", {"h", 5}, {"127.0.0.1", 20088}, 1, 1, 1}},
        {"10088 with another endpoint port stays once",
         {"http://127.0.0.1:20088", {"127.0.0.1", 20086}, {"127.0.0.1", 10088}, 1, 1, 1},
         {"http://127.0.0.1:10088", {"127.0.0.1", 20086}, {"127.0.0.1", 10088}, 1, 1, 1}},
        {"spaces around a rest ip are kept",
         {"http://x:1", {"127.0.0.1", 20086}, {" 10.0.0.1 ", 1}, 1, 1, 1},
         {"http:// 10.0.0.1 :1", {"127.0.0.1", 20086}, {" 10.0.0.1 ", 1}, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VorizEvovidConfig config = c.input;
        settings_store::normalize_local_bridge_config(config);
        EXPECT_EQ(config, c.expected);
    }
    // A second pass moves the 10088 that the first pass kept.
    VorizEvovidConfig config = cases[4].expected;
    settings_store::normalize_local_bridge_config(config);
    EXPECT_EQ(config.rest_api.port, 20088);
}

class XCredentialsTest : public ServicesTest {};

TEST_F(XCredentialsTest, SecretIsStoredTrimmedAndEncrypted) {
    write_settings(minimal_settings());
    ASSERT_TRUE(settings_store::update_x_api_credentials_config({"  client-1 ", "  s3cret\t"}));
    const Json stored = settings_json()["x_api_credentials"];
    EXPECT_EQ(stored["client_id"], "client-1");
    EXPECT_EQ(stored["client_secret_encrypted"], true);
    EXPECT_THAT(settings_text(), ::testing::Not(HasSubstr("s3cret")));
    auto read = settings_store::get_x_api_credentials_config();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (settings_store::XApiCredentialsConfig{"client-1", "s3cret"}));
}

TEST_F(XCredentialsTest, StoredStatesReadBackAsTheyShould) {
    struct Case {
        const char* name;
        Json stored;
        std::optional<settings_store::XApiCredentialsConfig> expected;  // none: an error
    };
    const Case cases[] = {
        {"plain secret of an older file", {{"client_id", "id"}, {"client_secret", "plain"}}, {{"id", "plain"}}},
        {"flag with a blank secret", {{"client_id", "id"}, {"client_secret", "  "}, {"client_secret_encrypted", true}},
         {{"id", "  "}}},
        {"flag with text that does not decrypt",
         {{"client_id", "id"}, {"client_secret", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}, {"client_secret_encrypted", true}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json json = minimal_settings();
        json["x_api_credentials"] = c.stored;
        write_settings(json);
        auto read = settings_store::get_x_api_credentials_config();
        if (c.expected) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, *c.expected);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), CryptoService::kDecryptFailed);
            // Saving again replaces the damaged text.
            ASSERT_TRUE(settings_store::update_x_api_credentials_config({"id", "fresh"}));
            EXPECT_EQ(settings_store::get_x_api_credentials_config()->client_secret, "fresh");
        }
    }
}

TEST_F(XCredentialsTest, BlankSecretClearsIt) {
    write_settings(minimal_settings());
    ASSERT_TRUE(settings_store::update_x_api_credentials_config({"id", "   "}));
    const Json stored = settings_json()["x_api_credentials"];
    EXPECT_EQ(stored["client_secret"], "");
    EXPECT_EQ(stored["client_secret_encrypted"], false);
}

}  // namespace
}  // namespace rudevezivi::services

namespace rudevezivi::services {
namespace {

// The account sync period is a setting of the bridge section: read from the file, kept by a save
// of the settings page that does not name it, replaced by one that does.
TEST_F(SettingsStoreTest, AccountSyncIntervalSurvivesASaveThatDoesNotNameIt) {
    auto json = minimal_settings();
    json["local_bridge"] = to_json(settings_store::default_local_bridge_config());
    json["local_bridge"]["account_sync_interval_ms"] = 2000;
    write_settings(json);
    auto loaded = settings_store::get_local_bridge_config();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->account_sync_interval_ms, 2000u);

    auto from_page = settings_store::default_local_bridge_config();
    from_page.timeout_ms = 4321;
    ASSERT_TRUE(settings_store::update_local_bridge_config(from_page));
    EXPECT_EQ(settings_json()["local_bridge"]["account_sync_interval_ms"], 2000);
    EXPECT_EQ(settings_json()["local_bridge"]["timeout_ms"], 4321);

    from_page.account_sync_interval_ms = 5000;
    ASSERT_TRUE(settings_store::update_local_bridge_config(from_page));
    EXPECT_EQ(settings_json()["local_bridge"]["account_sync_interval_ms"], 5000);

    json["local_bridge"]["account_sync_interval_ms"] = "soon";
    write_settings(json);
    settings_store::clear_cache();
    auto refused = settings_store::get_local_bridge_config();
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("account_sync_interval_ms"));
}

}  // namespace
}  // namespace rudevezivi::services
