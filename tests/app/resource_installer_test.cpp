#include "app/resource_installer.hpp"

#include "temp_home.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

namespace rudevezivi::app::resource_installer {
namespace {

namespace fs = std::filesystem;

class ResourceInstallerTest : public testing::Test {
protected:
    void SetUp() override {
        put("hesprin/run.py", "print('run')");
        put("hesprin/lib/util.py", "x = 1");
        put("prompts/a.md", "A1");
        put("prompts/b.md", "B1");
        put("README", "readme");
        put(".DS_Store", "junk");
        put("hesprin/cache.pyc", "junk");
        put("hesprin/__pycache__/m.cpython.pyc", "junk");
        put("resource_versions.json", R"({"version": 3, "files": {"hesprin/lib": 3}})");
    }
    void put(const std::string& key, const std::string& content) {
        ASSERT_TRUE(util::write_file_atomic(bundle() / key, content));
    }
    fs::path bundle() const { return resources_.path() / "rudevezivi-home"; }
    fs::path installed(const std::string& key) const { return home_.data_dir() / key; }
    std::string read_installed(const std::string& key) const { return util::read_file(installed(key)).value_or("<missing>"); }
    void install() { ASSERT_TRUE(ensure_bundled_home_installed(resources_.path())); }

    test_support::TempHome home_;
    test_support::TempDir resources_;
};

TEST_F(ResourceInstallerTest, FirstInstallCopiesTreeAndRecordsDigests) {
    install();
    EXPECT_EQ(read_installed("hesprin/lib/util.py"), "x = 1");
    EXPECT_EQ(read_installed("README"), "readme");
    for (const char* skipped : {".DS_Store", "hesprin/cache.pyc", "hesprin/__pycache__"})
        EXPECT_FALSE(fs::exists(installed(skipped))) << skipped;
    auto record = util::parse_json(read_installed("resource_versions.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["version"], 3);
    EXPECT_EQ((*record)["hashes"].size(), 3u);  // hesprin, prompts, README
    EXPECT_EQ((*record)["hashes"]["prompts"].get<std::string>().size(), 64u);
    EXPECT_EQ(record->begin().key(), "version");
}

TEST_F(ResourceInstallerTest, UserEditsSurviveUntilTheBundleChangesThatEntry) {
    install();
    ASSERT_TRUE(util::write_file_atomic(installed("prompts/a.md"), "edited"));
    ASSERT_TRUE(util::write_file_atomic(installed("hesprin/run.py"), "edited"));
    ASSERT_TRUE(util::write_file_atomic(installed("prompts/mine.md"), "user file"));
    fs::remove(installed("README"));
    install();
    EXPECT_EQ(read_installed("prompts/a.md"), "edited");
    EXPECT_EQ(read_installed("README"), "readme") << "a deleted file comes back";

    put("prompts/b.md", "B2");  // a new release changes one file of `prompts`
    install();
    EXPECT_EQ(read_installed("prompts/b.md"), "B2");
    EXPECT_EQ(read_installed("prompts/a.md"), "A1") << "the whole changed entry is replaced";
    EXPECT_EQ(read_installed("prompts/mine.md"), "user file") << "nothing is deleted";
    EXPECT_EQ(read_installed("hesprin/run.py"), "edited") << "unchanged entries keep their edits";
}

TEST_F(ResourceInstallerTest, BundleWithoutRecordOnlyFillsGaps) {
    fs::remove(bundle() / "resource_versions.json");
    ASSERT_TRUE(util::write_file_atomic(installed("prompts/a.md"), "old"));
    install();
    EXPECT_EQ(read_installed("prompts/a.md"), "old");
    EXPECT_EQ(read_installed("prompts/b.md"), "B1");
    EXPECT_FALSE(fs::exists(installed("resource_versions.json")));
}

TEST_F(ResourceInstallerTest, NoHashableEntriesFallsBackToVersions) {
    test_support::TempDir other;
    const fs::path only = other.path() / "rudevezivi-home";
    ASSERT_TRUE(util::write_file_atomic(only / ".DS_Store", "x"));
    ASSERT_TRUE(util::write_file_atomic(only / "resource_versions.json", R"({"version":1})"));
    ASSERT_TRUE(ensure_bundled_home_installed(other.path()));
    EXPECT_FALSE(fs::exists(installed("resource_versions.json")));
}

TEST_F(ResourceInstallerTest, SymlinksAreNeitherHashedNorCopied) {
    fs::create_symlink("/etc/hostname", bundle() / "link");
    install();
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed("link"))));
}

TEST_F(ResourceInstallerTest, FolderInPlaceOfBundledFolderFailsTheInstall) {
    ASSERT_TRUE(util::write_file_atomic(installed("prompts"), "a file where a folder belongs"));
    auto result = ensure_bundled_home_installed(resources_.path());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to create directory")) << result.error();
}

TEST(ResourceVersionsTest, OverridesByDigestAndByVersion) {
    ResourceVersions installed;
    installed.hashes = {{"a", "1"}, {"b", "2"}};
    installed.files = {{"x/y", 2}, {"z", 5}};
    EXPECT_EQ(compute_overrides(installed, {{"a", "1"}, {"b", "3"}, {"c", "4"}}), (std::set<std::string>{"b", "c"}));
    ResourceVersions bundled;
    bundled.files = {{"x\\y", 3}, {"z", 5}, {"new", 1}};
    EXPECT_EQ(compute_overrides_by_version(bundled, installed), (std::set<std::string>{"x/y", "new"}));
}

TEST(ResourceVersionsTest, UnreadableRecordsCountAsEmpty) {
    test_support::TempDir dir;
    for (const char* text : {"not json", R"({"version":1,"version":2})", R"({"files":{"a":-1}})"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(util::write_file_atomic(dir.path() / "r.json", text));
        auto record = load_resource_versions(dir.path() / "r.json");
        EXPECT_EQ(record.version, 0u);
        EXPECT_TRUE(record.files.empty());
    }
}

}  // namespace
}  // namespace rudevezivi::app::resource_installer
