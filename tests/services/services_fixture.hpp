#pragma once

#include "support/scoped_env.hpp"

#include "services/settings_store.hpp"
#include "services/storage.hpp"
#include "support/temp_home.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rudevezivi::services::testing {

using test_support::ScopedEnv;

// The operating-system locale as the services read it (LC_ALL wins over LC_MESSAGES and LANG).
class ScopedLocale {
public:
    explicit ScopedLocale(std::optional<std::string> locale)
        : all_("LC_ALL", locale), messages_("LC_MESSAGES", std::nullopt), lang_("LANG", std::nullopt) {}

private:
    ScopedEnv all_;
    ScopedEnv messages_;
    ScopedEnv lang_;
};

// A temporary HOME with an empty settings cache, and an English system locale unless a test
// sets another.
class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override { settings_store::clear_cache(); }
    void TearDown() override { settings_store::clear_cache(); }

    std::filesystem::path settings_path() const { return home_.data_dir() / "settings.json"; }

    void write_settings_text(const std::string& text) const {
        std::filesystem::create_directories(home_.data_dir());
        ASSERT_TRUE(util::write_file_atomic(settings_path(), text).has_value());
        settings_store::clear_cache();
    }

    void write_settings(const util::Json& json) const { write_settings_text(json.dump(2)); }

    std::string settings_text() const {
        auto text = util::read_file(settings_path());
        return text ? *text : std::string();
    }

    util::Json settings_json() const { return util::Json::parse(settings_text()); }

    // A minimal valid file: only the four required sections.
    static util::Json minimal_settings() {
        return util::Json::parse(R"({
          "version": 1,
          "ui": {"language": "en-US", "theme": "dark", "startup": "workspace-selector"},
          "ai": {"active_provider": "", "providers": []},
          "local_bridge": {"endpoint": "http://127.0.0.1:20088",
                           "fern_crest_ws": {"ip": "127.0.0.1", "port": 20086},
                           "rest_api": {"ip": "127.0.0.1", "port": 20088},
                           "timeout_ms": 30000, "sync_interval_ms": 60000}
        })");
    }

    test_support::TempHome home_;
    ScopedLocale locale_{std::string("en_US.UTF-8")};
};

}  // namespace rudevezivi::services::testing
