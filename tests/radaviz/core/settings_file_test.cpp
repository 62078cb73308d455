#include "radaviz/core/config.hpp"
#include "scoped_env.hpp"

#include "support/temp_home.hpp"
#include "runtime/runtime.hpp"
#include "util/files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

namespace radaviz::core::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_env::ScopedEnv;

class SettingsFileTest : public testing::Test {
protected:
    SettingsFileTest() { env_.unset("XDG_CONFIG_HOME"); }

    fs::path write_settings(const std::string& text) {
        fs::path path = home_.path() / "settings.json";
        std::ofstream(path) << text;
        return path;
    }
    static std::string read(const fs::path& path) { return rudevezivi::util::read_file(path).value_or("<missing>"); }

    rudevezivi::test_support::TempHome home_;
    ScopedEnv env_;
};

TEST_F(SettingsFileTest, EngineHomeResolution) {
    struct Case {
        const char* name;
        std::optional<std::string> radaviz_home;
        std::optional<std::string> xdg;
        bool make_dot_folder;
        bool make_dot_file;
        std::string want;  // "~" stands for the temporary home
    };
    const Case cases[] = {
        {"EnvWins", "/somewhere/else", "/xdg", true, false, "/somewhere/else"},
        {"RelativeEnvKeptAsIs", "rel/dir", std::nullopt, false, false, "rel/dir"},
        {"EmptyEnvIgnored", "", std::nullopt, false, false, "~/.config/radaviz"},
        {"ExistingDotFolder", std::nullopt, "/xdg", true, false, "~/.radaviz"},
        {"DotFileIsNotAFolder", std::nullopt, "/xdg", false, true, "/xdg/radaviz"},
        {"RelativeXdgIgnored", std::nullopt, "relative/xdg", false, false, "~/.config/radaviz"},
        {"AbsoluteXdg", std::nullopt, "/xdg", false, false, "/xdg/radaviz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rudevezivi::test_support::TempHome home;
        ScopedEnv env;
        c.radaviz_home ? env.set("RADAVIZ_HOME", *c.radaviz_home) : env.unset("RADAVIZ_HOME");
        c.xdg ? env.set("XDG_CONFIG_HOME", *c.xdg) : env.unset("XDG_CONFIG_HOME");
        if (c.make_dot_folder)
            fs::create_directory(home.path() / ".radaviz");
        if (c.make_dot_file)
            std::ofstream(home.path() / ".radaviz") << "x";
        std::string want = c.want.starts_with("~") ? home.path().string() + c.want.substr(1) : c.want;
        EXPECT_EQ(Settings::config_dir(), fs::path(want));
        EXPECT_FALSE(fs::exists(home.path() / ".config"));  // resolving creates nothing
    }
    EXPECT_EQ(paths::tool_output_dir(), home_.path() / ".config" / "radaviz" / "tool-output");
}

TEST_F(SettingsFileTest, MissingFileGivesTheDefaultAndCreatesNothing) {
    fs::path path = home_.path() / "none" / "settings.json";
    auto settings = Settings::load_from_path_sync(path);
    ASSERT_TRUE(settings.has_value()) << settings.error().to_string();
    EXPECT_EQ(*settings, Settings::make_default());
    EXPECT_FALSE(settings->show_cwd);
    EXPECT_EQ(settings->file_autocomplete_limit, 0U);
    EXPECT_TRUE(settings->auto_compact);
    EXPECT_EQ(settings->sandbox.mode, SandboxMode::WorkspaceWrite);
    EXPECT_FALSE(fs::exists(home_.path() / "none"));
}

TEST_F(SettingsFileTest, EmptyObjectTakesTheAbsentKeyDefaults) {
    auto settings = Settings::load_from_path_sync(write_settings("{}"));
    ASSERT_TRUE(settings.has_value()) << settings.error().to_string();
    EXPECT_TRUE(settings->show_cwd && settings->show_git_branch && settings->notifications &&
                settings->terminal_progress_bar && settings->terminal_program_status && settings->auto_compact &&
                settings->file_injection_enabled);
    EXPECT_EQ(settings->file_autocomplete_limit, 15U);
    EXPECT_EQ(settings->file_injection_max_size, 100U);
    EXPECT_FALSE(settings->remote_control_at_startup || settings->has_completed_onboarding ||
                 settings->reduce_motion || settings->show_turn_duration);
    EXPECT_EQ(settings->config, Config::make_default());  // no "config" key: the default itself
}

TEST_F(SettingsFileTest, LenientAboutUnknownKeysStrictAboutTypes) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;  // nullptr: loads
    };
    const Case cases[] = {
        {"UnknownAndMisspelledKeys", R"({"showcwd": false, "ShowGitBranch": 1, "futureKey": {"a": [1]}})", nullptr},
        {"VersionNull", R"({"version": null})", nullptr},
        {"HooksGarbage", R"({"hooks": {"NoSuchEvent": 5, "Stop": "x"}})", nullptr},
        {"VersionNegative", R"({"version": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        {"VersionTooLarge", R"({"version": 4294967296})", "expected u32"},
        {"WrongTypeBool", "{\n  \"showCwd\": \"yes\"\n}", "invalid type: string \"yes\", expected a boolean at line 2"},
        {"NullForPlainKey", R"({"autoCompact": null})", "invalid type: null, expected a boolean"},
        {"BothOverrideNames", R"({"modelOverrides": {}, "model_overrides": {}})", "duplicate field `modelOverrides`"},
        {"RepeatedKey", R"({"provider": "a", "provider": "b"})", "duplicate field `provider`"},
        {"BadSandboxMode", R"({"sandbox": {"mode": "full"}})", "unknown variant `full`"},
        {"RuleWithoutAction", R"({"permissionRules": [{"tool_name": "Bash"}]})", "missing field `action`"},
        {"RuleActionUnknown", R"({"permissionRules": [{"action": {"Ask": null}}]})",
         "unknown variant `Ask`, expected `Allow` or `Deny`"},
        {"RuleActionObjectWithValue", R"({"permissionRules": [{"action": {"Allow": true}}]})",
         "invalid type: map, expected variant identifier"},
        {"RuleActionLowerCase", R"({"permissionRules": [{"action": "allow"}]})", "unknown variant `allow`"},
        {"Empty", "", "EOF while parsing a value at line 1 column 1"},
        {"TrailingText", "{} x", "trailing characters"},
        {"NotAnObject", "[1]", "invalid type"},
        {"BadConfig", R"({"config": {"max_tokens": "lots"}})", "expected u32"},
        {"BlankBashPrefix", R"({"allowedBashPrefixes": ["git", " \t "]})",
         "allowedBashPrefixes entry 2 is blank; a blank prefix would allow every command"},
        {"EmptyBashPrefix", R"({"allowedBashPrefixes": [""]})", "allowedBashPrefixes entry 1 is blank"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path path = write_settings(c.text);
        auto settings = Settings::load_from_path_sync(path);
        if (c.error == nullptr) {
            EXPECT_TRUE(settings.has_value()) << settings.error().to_string();
            continue;
        }
        ASSERT_FALSE(settings.has_value());
        EXPECT_THAT(settings.error().message,
                    StartsWith("Failed to parse settings file " + path.string() + ": "));
        EXPECT_THAT(settings.error().message, HasSubstr(c.error));
        EXPECT_THAT(settings.error().message,
                    HasSubstr(". The file was not modified; fix the JSON and restart Radaviz."));
        // A save over the broken file is refused and leaves it alone.
        auto saved = Settings::make_default().save_to_path_sync(path);
        ASSERT_FALSE(saved.has_value());
        EXPECT_THAT(saved.error().message,
                    StartsWith("Refusing to overwrite malformed settings file " + path.string() + ": Failed to parse"));
        EXPECT_EQ(read(path), c.text);
    }
}

TEST_F(SettingsFileTest, SaveWritesTheWholeRecordOwnerOnly) {
    env_.set("RADAVIZ_HOME", (home_.path() / "engine" / "home").string());
    auto settings = Settings::make_default();
    settings.config.provider_configs["openai"].api_key = "sk-secret";
    ASSERT_TRUE(settings.save_to_path_sync(Settings::global_settings_path()).has_value());

    fs::path path = Settings::global_settings_path();
    std::string text = read(path);
    EXPECT_TRUE(text.starts_with("{\n  \"config\": {\n    \"api_key\": null,"));
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_THAT(text, HasSubstr("\n  \"version\": null,"));
    EXPECT_THAT(text, HasSubstr("\n  \"lastSeenVersion\": null,"));
    EXPECT_THAT(text, HasSubstr("\n  \"managed_agents\": null,"));
    EXPECT_THAT(text, Not(HasSubstr("\"hooks\": {}\n  ")));
    EXPECT_THAT(text, Not(HasSubstr("\n  \"hooks\"")));

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);

    auto loaded = Settings::load_sync();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(*loaded, settings);
}

TEST_F(SettingsFileTest, SaveIsAFullRewriteInCanonicalForm) {
    fs::path path = write_settings(R"({
        "futureKey": true,
        "model_overrides": {"a/b": {"context_window": 1}},
        "enabledPlugins": ["p", "p", "a"],
        "projects": {"/w": {}},
        "hooks": {"Stop": [{"hooks": [{"command": "x"}]}]},
        "config": {}
    })");
    auto settings = Settings::load_from_path_sync(path);
    ASSERT_TRUE(settings.has_value()) << settings.error().to_string();
    EXPECT_EQ(settings->enabled_plugins.size(), 2U);
    ASSERT_TRUE(settings->save_to_path_sync(path).has_value());
    auto written = nlohmann::ordered_json::parse(read(path));
    EXPECT_FALSE(written.contains("futureKey"));
    EXPECT_FALSE(written.contains("model_overrides"));
    EXPECT_EQ(written["modelOverrides"].dump(), R"({"a/b":{"contextWindow":1}})");
    EXPECT_EQ(written["projects"].dump(), R"({"/w":{"allowed_tools":[],"mcp_servers":[],"custom_system_prompt":null}})");
    EXPECT_EQ(written["enabledPlugins"].dump(), R"(["a","p"])");
    EXPECT_EQ(written["showCwd"], true);  // absent-key default written out explicitly
    EXPECT_EQ(written["config"]["fileAutocompleteLimit"], 15);
    EXPECT_EQ(written["hooks"]["Stop"][0]["hooks"][0]["type"], "command");
    EXPECT_EQ(written.begin().key(), "config");
    EXPECT_EQ(written.back(), 100);  // fileInjectionMaxSize is the last key

    auto again = Settings::load_from_path_sync(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *settings);
}

TEST_F(SettingsFileTest, FailedWriteCarriesTheSystemError) {
    // Not even root may create files in a process's /proc folder.
    const fs::path path = "/proc/self/radaviz-settings.json";
    auto saved = Settings::make_default().save_to_path_sync(path);
    ASSERT_FALSE(saved.has_value());
    ASSERT_TRUE(saved.error().cause);
    EXPECT_NE(saved.error().cause, std::make_error_code(std::errc::io_error));
    EXPECT_EQ(saved.error().message,
              "Failed to write settings file " + path.string() + ": " + saved.error().cause.message());
}

TEST_F(SettingsFileTest, UnreadableFileIsAnErrorWithTheSystemCause) {
    fs::path folder = home_.path() / "dir.json";
    fs::create_directory(folder);
    auto settings = Settings::load_from_path_sync(folder);
    ASSERT_FALSE(settings.has_value());
    EXPECT_TRUE(settings.error().cause);

    fs::path latin1 = write_settings("{\"provider\": \"caf\xE9\"}");
    auto invalid = Settings::load_from_path_sync(latin1);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().cause, std::make_error_code(std::errc::illegal_byte_sequence));
}

TEST_F(SettingsFileTest, AsynchronousSaveAndLoadRunOnTheBlockingPool) {
    env_.set("RADAVIZ_HOME", (home_.path() / "async").string());
    Settings settings;
    settings.provider = "openai";
    settings.has_completed_onboarding = true;
    auto& runtime = rudevezivi::runtime::Runtime::global();
    auto round_trip = [&]() -> boost::asio::awaitable<ConfigResult<Settings>> {
        auto saved = co_await settings.save();
        if (!saved)
            co_return std::unexpected(std::move(saved).error());
        auto loaded = co_await Settings::load();
        co_return loaded;
    };
    auto future = boost::asio::co_spawn(runtime.make_strand(), round_trip(), boost::asio::use_future);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto loaded = future.get();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(*loaded, settings);
}

}  // namespace
}  // namespace radaviz::core::config
