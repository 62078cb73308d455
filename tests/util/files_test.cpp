#include "util/files.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <vector>

namespace rudevezivi::util {
namespace {

TEST(WriteFileAtomicTest, CreatesParentsAndIsOwnerOnly) {
    test_support::TempDir dir;
    auto target = dir.path() / "a" / "b" / "settings.json";
    ASSERT_TRUE(write_file_atomic(target, "hello"));
    EXPECT_EQ(read_file(target).value(), "hello");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(WriteFileAtomicTest, ConcurrentWritersLeaveOneWholeFile) {
    test_support::TempDir dir;
    auto target = dir.path() / "f.json";
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
            std::string body(100000, static_cast<char>('a' + i));
            for (int n = 0; n < 10; ++n)
                ASSERT_TRUE(write_file_atomic(target, body));
        });
    for (auto& t : writers)
        t.join();
    auto content = read_file(target).value();
    ASSERT_EQ(content.size(), 100000u);
    EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
    // No temporary files left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ReadFileTest, MissingFileNamesThePath) {
    auto got = read_file("/nonexistent/rdz/x.json");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("/nonexistent/rdz/x.json"), std::string::npos);
}

}  // namespace
}  // namespace rudevezivi::util
