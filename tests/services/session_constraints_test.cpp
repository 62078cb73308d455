#include "services/session_constraints.hpp"
#include "services_fixture.hpp"

#include <gmock/gmock.h>

namespace rudevezivi::services {
namespace {

using testing::ScopedLocale;
using testing::ServicesTest;

TEST(NormalizeOsLocale, FollowsLanguageAndRegionRules) {
    const std::pair<const char*, const char*> cases[] = {
        {"en-US", "en-US"},  {"zh-Hans-CN", "zh-CN"}, {"zh-Hant-TW", "zh-TW"}, {"pt_BR", "pt-BR"},
        {"EN-us", "en-US"},  {"es-419", "es-419"},    {"sr-Latn", "sr-LATN"}, {"en_GB.UTF-8", "en-GB"},
        {"fr", "fr"},        {".UTF-8", ""},
    };
    for (const auto& [entry, tag] : cases) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(session_constraints::normalize_os_locale(entry), tag);
    }
}

TEST(IsEnglishLocale, ChecksTheFirstTwoLettersOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"en", true},     {"en-US", true}, {"  EN_gb ", true}, {"english", true},
        {"", false},      {"e", false},    {"fr-FR", false},   {"zh-CN", false}, {" \t", false},
    };
    for (const auto& [tag, english] : cases) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(session_constraints::is_english_locale(tag), english);
    }
}

class LanguageTest : public ServicesTest {
protected:
    void set_language(const std::string& language) {
        auto json = minimal_settings();
        json["ui"]["language"] = language;
        write_settings(json);
    }
};

TEST_F(LanguageTest, SettingWinsTrimmedAndUnchanged) {
    struct Case {
        const char* setting;
        const char* tag;
        bool english;
    };
    const Case cases[] = {
        {"  en-GB ", "en-GB", true}, {"EN", "EN", true}, {"en_US", "en_US", true},
        {"e", "e", false},           {"fr", "fr", false}, {"english", "english", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        set_language(c.setting);
        EXPECT_EQ(session_constraints::resolve_system_language(), c.tag);
        EXPECT_EQ(session_constraints::process_msg("中文", "English"), c.english ? "English" : "中文");
        EXPECT_EQ(session_constraints::prompt_lang_dir(), c.english ? "en" : "zh");
    }
}

TEST_F(LanguageTest, BlankSettingFallsBackToTheSystemLocale) {
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {"zh_CN.UTF-8", "zh-CN"}, {"en", "en"}, {std::nullopt, "zh-CN"}, {"C", "zh-CN"}, {"de_DE@euro", "de-DE"}};
    set_language("   ");
    for (const auto& [locale, tag] : cases) {
        SCOPED_TRACE(locale.value_or("<none>"));
        ScopedLocale scoped(locale);
        EXPECT_EQ(session_constraints::resolve_system_language(), tag);
    }
}

TEST_F(LanguageTest, UnreadableSettingsFallBackToTheSystemLocale) {
    write_settings_text("{ not json");
    ScopedLocale english(std::string("en_US.UTF-8"));
    EXPECT_EQ(session_constraints::process_msg("中文", "English"), "English");
    ScopedLocale chinese(std::string("zh_TW.UTF-8"));
    EXPECT_EQ(session_constraints::process_msg("中文", "English"), "中文");
}

TEST_F(LanguageTest, LanguageChangeAppliesToTheNextMessage) {
    set_language("zh-CN");
    EXPECT_EQ(session_constraints::process_msg(std::string("中文"), std::string("English")), "中文");
    auto preferences = settings_store::get_preferences();
    ASSERT_TRUE(preferences) << preferences.error();
    preferences->language = "en-US";
    ASSERT_TRUE(settings_store::save_preferences(*preferences));
    EXPECT_EQ(session_constraints::process_msg(std::string_view("中文"), std::string_view("English")), "English");
    // An empty English text is returned as it is, with no fallback to the Chinese one.
    EXPECT_EQ(session_constraints::process_msg("中文", ""), "");
}

TEST_F(LanguageTest, PromptLinesNameTheTagAndTheSystem) {
    set_language("en");
    EXPECT_EQ(session_constraints::system_language_for_prompt(), "System language: en");
    EXPECT_EQ(session_constraints::os_info_for_prompt(),
              "Current OS: " + std::string(session_constraints::os_display_name()));
    set_language("zh-CN");
    EXPECT_EQ(session_constraints::system_language_for_prompt(), "当前系统语言：zh-CN");
    EXPECT_THAT(session_constraints::os_info_for_prompt(), ::testing::StartsWith("当前操作系统："));
}

}  // namespace
}  // namespace rudevezivi::services
