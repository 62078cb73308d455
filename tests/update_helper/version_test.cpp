#include "update_helper/version.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace rudevezivi::update_helper {
namespace {

struct ParseCase {
    const char* text;
    std::optional<Version> want;  // nullopt: must fail
};

TEST(VersionTest, ParsesThreeNumbersAndDropsPreReleaseSuffix) {
    const ParseCase cases[] = {
        {"0.12.8", Version{0, 12, 8}},      {"0.9.20-beta", Version{0, 9, 20}},
        {"18446744073709551615.0.0", Version{18446744073709551615ull, 0, 0}},
        {"1.2", std::nullopt},              {"0.9.20.1", std::nullopt},
        {" 0.9.1", std::nullopt},           {"0..1", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt}, {"a.b.c", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = Version::parse(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (c.want)
            EXPECT_EQ(*got, *c.want);
    }
    EXPECT_EQ(Version::parse("1.2").error(), "Invalid version string: 1.2");
}

TEST(VersionTest, ComparesNumericallyNotAsText) {
    EXPECT_LT(*Version::parse("0.9.3"), *Version::parse("0.9.13"));
    EXPECT_LT(*Version::parse("0.9.0"), *Version::parse("0.9.3"));
    EXPECT_EQ(Version::parse("0.9.13")->to_string(), "0.9.13");
}

// The runner over fake steps that only record that they ran.
class RunnerTest : public testing::Test {
protected:
    RunnerTest() : db_(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
        db_.exec("CREATE TABLE app_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    }
    std::vector<Migration> recording(std::optional<Version> failing = std::nullopt) {
        std::vector<Migration> list;
        for (auto text : {"0.9.20", "0.8.3", "0.9.13", "0.9.3", "0.9.15", "0.9.0"}) {
            auto version = *Version::parse(text);
            list.push_back({version, [this, version, failing](SQLite::Database&) -> util::Result<void> {
                                if (failing && *failing == version)
                                    return util::fail("boom");
                                ran_.push_back(version.to_string());
                                return {};
                            }});
        }
        return list;
    }
    std::optional<std::string> stored() {
        SQLite::Statement query(db_, "SELECT value FROM app_meta WHERE key = 'last_app_version'");
        if (!query.executeStep())
            return std::nullopt;
        return query.getColumn(0).getString();
    }
    SQLite::Database db_;
    std::vector<std::string> ran_;
};

struct RangeCase {
    const char* name;
    std::optional<const char*> stored_before;
    std::vector<std::string> want_ran;
    const char* want_stored;
};

TEST_F(RunnerTest, RunsOnlyStepsBetweenStoredAndAppVersionInOrder) {
    const std::vector<std::string> all = {"0.8.3", "0.9.0", "0.9.3", "0.9.13", "0.9.15", "0.9.20"};
    const RangeCase cases[] = {
        {"Fresh", std::nullopt, all, "0.12.8"},
        {"AfterDouyin", "0.9.13", {"0.9.15", "0.9.20"}, "0.12.8"},
        {"UpToDate", "0.12.8", {}, "0.12.8"},
        {"Newer", "0.13.0", {}, "0.13.0"},
        {"Unparseable", "1.2", all, "0.12.8"},
        {"PreRelease", "0.9.20-beta", {}, "0.12.8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db_.exec("DELETE FROM app_meta");
        if (c.stored_before) {
            SQLite::Statement insert(db_, "INSERT INTO app_meta VALUES ('last_app_version', ?1)");
            insert.bind(1, *c.stored_before);
            insert.exec();
        }
        ran_.clear();
        ASSERT_TRUE(run_on_startup(db_, *Version::parse("0.12.8"), recording()));
        EXPECT_EQ(ran_, c.want_ran);
        EXPECT_EQ(stored(), std::optional<std::string>(c.want_stored));
    }
}

TEST_F(RunnerTest, FailingStepStopsAndKeepsLastSuccessfulVersion) {
    auto result = run_on_startup(db_, *Version::parse("0.12.8"), recording(*Version::parse("0.9.13")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "boom");
    EXPECT_EQ(ran_, (std::vector<std::string>{"0.8.3", "0.9.0", "0.9.3"}));
    EXPECT_EQ(stored(), std::optional<std::string>("0.9.3"));
}

TEST_F(RunnerTest, MissingMetaTableCountsAsNeverMigratedButWriteFails) {
    db_.exec("DROP TABLE app_meta");
    auto result = run_on_startup(db_, *Version::parse("0.12.8"), recording());
    ASSERT_FALSE(result);  // the first version write has no table to go to
    EXPECT_EQ(ran_, (std::vector<std::string>{"0.8.3"}));
}

}  // namespace
}  // namespace rudevezivi::update_helper
