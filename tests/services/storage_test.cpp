#include "services/storage.hpp"
#include "services_fixture.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>

namespace rudevezivi::services {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ScopedEnv;
using testing::ServicesTest;

using StorageTest = ServicesTest;

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST_F(StorageTest, WriteIsPrettyOwnerOnlyAndReadsBack) {
    const util::Json value = {{"b", 1}, {"a", util::Json::array()}, {"c", util::Json::object()}};
    // An existing file with wider permissions is narrowed to exactly 0600.
    fs::create_directories(home_.data_dir());
    ASSERT_TRUE(util::write_file_atomic(home_.data_dir() / "records.json", "{}", fs::perms(0644)));
    ::chmod((home_.data_dir() / "records.json").c_str(), 0644);

    ASSERT_TRUE(storage::write_json("records.json", value));
    const auto path = home_.data_dir() / "records.json";
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(*util::read_file(path), "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {}\n}");
    auto read = storage::read_json("records.json", util::Json(nullptr));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, value);
    // Nothing but the target is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(home_.data_dir()), fs::directory_iterator()), 1);
}

TEST_F(StorageTest, MissingFileGivesTheDefaultAndCreatesNothing) {
    EXPECT_FALSE(fs::exists(home_.data_dir()));
    auto read = storage::read_json("recent-workspaces.json", util::Json::array());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, util::Json::array());
    EXPECT_TRUE(fs::is_directory(home_.data_dir()));  // the data folder is created, the file is not
    EXPECT_FALSE(fs::exists(home_.data_dir() / "recent-workspaces.json"));
    auto opt = storage::read_json_opt("storage_scan.json");
    ASSERT_TRUE(opt);
    EXPECT_FALSE(opt->has_value());
    EXPECT_TRUE(storage::delete_file("storage_scan.json"));
}

TEST_F(StorageTest, MalformedFilesNameThePathAndStayUntouched) {
    const std::pair<const char*, const char*> cases[] = {
        {"empty", ""},
        {"blank", "  \n "},
        {"trailing text", "{\"a\": 1} extra"},
        {"repeated key", "{\"a\": 1, \"b\": {\"c\": 1, \"c\": 2}}"},
        {"not json", "{a: 1}"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        fs::create_directories(home_.data_dir());
        ASSERT_TRUE(util::write_file_atomic(home_.data_dir() / "x.json", text));
        auto read = storage::read_json("x.json", util::Json::object());
        ASSERT_FALSE(read);
        EXPECT_THAT(read.error(), StartsWith("Failed to parse the file " + (home_.data_dir() / "x.json").string() + ": "));
        EXPECT_EQ(*util::read_file(home_.data_dir() / "x.json"), text);
    }
}

TEST_F(StorageTest, DataFolderThatIsAFileFailsEveryHelper) {
    ASSERT_TRUE(util::write_file_atomic(home_.path() / ".rudevezivi", "not a folder"));
    auto write = storage::write_json("a.json", util::Json::object());
    ASSERT_FALSE(write);
    EXPECT_THAT(write.error(), StartsWith("Failed to create the storage directory: "));
    auto read = storage::read_json("a.json", util::Json::object());
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error(), StartsWith("Failed to create the storage directory: "));
    EXPECT_FALSE(storage::delete_file("a.json"));
}

TEST_F(StorageTest, EmptyHomeFallsBackToTheUserDatabase) {
    ScopedEnv home("HOME", std::string());
    auto dir = storage::home_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_FALSE(dir->empty());
    EXPECT_NE(*dir, home_.path());
}

TEST_F(StorageTest, ErrorsFollowTheInterfaceLanguage) {
    testing::ScopedLocale chinese(std::string("zh_CN.UTF-8"));
    ASSERT_TRUE(util::write_file_atomic(home_.path() / ".rudevezivi", "not a folder"));
    auto read = storage::read_json("a.json", util::Json::object());
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error(), StartsWith("创建存储目录失败："));
}

TEST_F(StorageTest, ConcurrentWritersNeverLeaveAPartialFile) {
    // Large values so a torn write would be visible to the reader.
    const util::Json first = {{"value", std::string(200000, 'a')}};
    const util::Json second = {{"value", std::string(300000, 'b')}};
    ASSERT_TRUE(storage::write_json("race.json", first));
    std::atomic<bool> stop{false};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!stop) {
            auto read = storage::read_json("race.json", util::Json(nullptr));
            if (!read || (*read != first && *read != second))
                ++bad_reads;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 30; ++i)
                ASSERT_TRUE(storage::write_json("race.json", w == 0 ? first : second));
        });
    for (auto& writer : writers)
        writer.join();
    stop = true;
    reader.join();
    EXPECT_EQ(bad_reads, 0);
}

}  // namespace
}  // namespace rudevezivi::services
