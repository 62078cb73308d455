#include "app/runtime_lock.hpp"

#include "temp_home.hpp"
#include "util/files.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace rudevezivi::app::runtime_lock {
namespace {

using testing::HasSubstr;

class RuntimeLockTest : public testing::Test {
protected:
    std::filesystem::path lock_file() const { return home_.data_dir() / "app-runtime.lock"; }
    void write_lock(const std::string& content) { ASSERT_TRUE(util::write_file_atomic(lock_file(), content)); }
    test_support::TempHome home_;
};

TEST_F(RuntimeLockTest, FirstAcquireWritesCompactRecordAndExitRemovesIt) {
    auto outcome = acquire_runtime_lock();
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(std::holds_alternative<RuntimeLockGuard>(*outcome));
    EXPECT_EQ(util::read_file(lock_file()).value_or(""), fmt::format(R"({{"pid":{},"product":"enterprise"}})", ::getpid()));
    remove_runtime_lock();
    EXPECT_FALSE(std::filesystem::exists(lock_file()));
}

TEST_F(RuntimeLockTest, ExistingLockIsTakenOverUnlessItsHolderLives) {
    struct Case {
        std::string name;
        std::string content;
        bool blocks;
    };
    const std::vector<Case> cases = {
        {"InitIsAlive", R"({"pid":1,"product":"enterprise"})", true},
        {"OtherEditionAlive", R"({"pid":1,"product":"personal","extra":true})", true},
        {"PidZero", R"({"pid":0,"product":"enterprise"})", false},
        {"NegativePid", R"({"pid":-4,"product":"enterprise"})", false},
        {"PidAboveRange", R"({"pid":2147483648,"product":"enterprise"})", false},
        {"OwnPid", fmt::format(R"({{"pid":{},"product":"enterprise"}})", ::getpid()), false},
        {"NotJson", "garbage", false},
        {"MissingProduct", R"({"pid":1})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_lock(c.content);
        auto outcome = acquire_runtime_lock();
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(std::holds_alternative<AnotherInstanceRunning>(*outcome), c.blocks);
        if (!c.blocks) {
            EXPECT_THAT(util::read_file(lock_file()).value_or(""), HasSubstr(fmt::format("{}", ::getpid())));
        }
        std::filesystem::remove(lock_file());
    }
}

TEST_F(RuntimeLockTest, ExitLeavesAForeignLockInPlace) {
    auto outcome = acquire_runtime_lock();
    ASSERT_TRUE(outcome);
    write_lock(R"({"pid":1,"product":"enterprise"})");  // another process took it meanwhile
    remove_runtime_lock();
    EXPECT_TRUE(std::filesystem::exists(lock_file()));
}

TEST_F(RuntimeLockTest, UnwritableFolderIsAnError) {
    std::filesystem::create_directories(home_.data_dir());
    std::filesystem::permissions(home_.data_dir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto outcome = acquire_runtime_lock();
    std::filesystem::permissions(home_.data_dir(), std::filesystem::perms::owner_all);
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes anywhere";
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error(), testing::AnyOf(HasSubstr("runtime lock file"), HasSubstr("运行时锁文件")));
}

TEST_F(RuntimeLockTest, ConflictMessageNamesTheRunningEdition) {
    ::setenv("RUDEVEZIVI_LANGUAGE", "en-US", 1);
    write_lock(R"({"pid":1,"product":"enterprise"})");
    auto same = conflict_message();
    EXPECT_EQ(same.title, "Rudevezivi Professional edition");
    EXPECT_THAT(same.text, testing::StartsWith("A Rudevezivi Professional edition instance is already running."));
    EXPECT_THAT(same.text, HasSubstr(lock_file().string()));
    write_lock(R"({"pid":1,"product":"personal"})");
    auto other = conflict_message();
    EXPECT_THAT(other.text, testing::StartsWith("Detected that Rudevezivi Personal edition is already running."));
    EXPECT_THAT(other.text, HasSubstr("Please quit Personal edition first, then start Professional edition again."));
    ::setenv("RUDEVEZIVI_LANGUAGE", "zh-CN", 1);
    EXPECT_EQ(conflict_message().title, "Rudevezivi 专业版");
    ::unsetenv("RUDEVEZIVI_LANGUAGE");
}

}  // namespace
}  // namespace rudevezivi::app::runtime_lock
