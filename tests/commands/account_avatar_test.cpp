#include "commands/account_platform_commands.hpp"

#include "temp_home.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>

namespace rudevezivi::commands {
namespace {

namespace fs = std::filesystem;

TEST(AccountAvatarTest, OnlyFilesInsideTheAvatarFoldersBecomeDataUrls) {
    test_support::TempHome home;
    const auto workspace = home.make_workspace();
    const auto avatars = workspace / ".rudevezivi" / "avatars" / "ig";
    fs::create_directories(avatars);
    ASSERT_TRUE(util::write_file_atomic(avatars / "cached.jpg", "CACHED"));
    ASSERT_TRUE(util::write_file_atomic(avatars / "other.png", "STORED"));
    const auto secret = home.path() / "secret.txt";
    ASSERT_TRUE(util::write_file_atomic(secret, "SECRET"));
    const auto data = [](std::string_view bytes) { return "data:image/jpeg;base64," + util::base64_encode(bytes); };
    const auto escape = (avatars / ".." / ".." / ".." / ".." / "secret.txt").string();

    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::string id;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"cached file wins over a web address", "https://cdn/a.jpg", "cached", data("CACHED")},
        {"web address without a cached file", "https://cdn/a.jpg", "nobody", "https://cdn/a.jpg"},
        {"no avatar at all", std::nullopt, "nobody", std::nullopt},
        {"empty text stays empty", "", "nobody", ""},
        {"stored path inside the folder", (avatars / "other.png").string(), "nobody", data("STORED")},
        {"stored path outside the workspace is not read", secret.string(), "nobody", secret.string()},
        {"dot-dot out of the folder is not read", escape, "nobody", escape},
        {"unreadable path inside the folder", (avatars / "gone.jpg").string(), "nobody", (avatars / "gone.jpg").string()},
        {"an id naming another file is not followed", std::nullopt, "../ig/cached", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_avatar_url(c.stored, workspace, c.id), c.expected) << c.name;
}

}  // namespace
}  // namespace rudevezivi::commands
