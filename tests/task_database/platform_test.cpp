#include "task_database/platform.hpp"

#include <gmock/gmock.h>

namespace rudevezivi::task_database {
namespace {

struct ParseCase {
    const char* text;
    std::optional<PostSyncPlatform> db, full, code;
};

const ParseCase parse_cases[] = {
    {"ig", PostSyncPlatform::Ig, {}, PostSyncPlatform::Ig},
    {"x", {}, {}, PostSyncPlatform::Twitter},
    {"instagram", {}, PostSyncPlatform::Ig, {}},
    {"xiaohongshu", {}, PostSyncPlatform::Xhs, {}},
    {"wechat-channels", {}, PostSyncPlatform::WechatChannels, {}},
    {"wechat_channels", PostSyncPlatform::WechatChannels, PostSyncPlatform::WechatChannels, {}},
    {"xhs", PostSyncPlatform::Xhs, PostSyncPlatform::Xhs, PostSyncPlatform::Xhs},
    {"sph", {}, {}, PostSyncPlatform::WechatChannels},
    {"Twitter", {}, {}, {}},
    {" twitter", {}, {}, {}},
    {"", {}, {}, {}},
};

TEST(PlatformTest, ParsersAcceptOnlyTheirOwnExactTexts) {
    for (const auto& c : parse_cases) {
        SCOPED_TRACE(c.text);
        auto check = [&](util::Result<PostSyncPlatform> got, std::optional<PostSyncPlatform> want) {
            ASSERT_EQ(got.has_value(), want.has_value());
            if (want)
                EXPECT_EQ(*got, *want);
            else
                EXPECT_THAT(got.error(), ::testing::EndsWith(c.text));  // the text, blanks included
        };
        check(platform_from_db_str(c.text), c.db);
        check(platform_from_full_name(c.text), c.full);
        check(platform_from_short_code(c.text), c.code);
    }
}

TEST(PlatformTest, JsonUsesTheStoredText) {
    auto read = read_platform_json(util::Json("wechat_channels"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(util::Json(*read), "wechat_channels");
    for (const char* bad : {"wechat-channels", "Twitter"}) {
        auto refused = read_platform_json(util::Json(bad));
        ASSERT_FALSE(refused.has_value());
        EXPECT_THAT(refused.error(), ::testing::HasSubstr("wechat_channels"));
    }
}

TEST(PlatformTest, AccountSourcesAreExactHyphenatedKeys) {
    for (auto platform : all_post_sync_platforms) {
        auto source = default_account_source(platform);
        EXPECT_EQ(account_source_from_str(key(source)), source);
    }
    EXPECT_EQ(default_account_source(PostSyncPlatform::WechatChannels), AccountSource::WechatChannelsVorizevovid);
    EXPECT_EQ(default_account_source(PostSyncPlatform::Twitter), AccountSource::ManagedDb);
    for (const char* bad : {"MANAGED-DB", "managed_db", "wechat_channels-vorizevovid", ""})
        EXPECT_EQ(account_source_from_str(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace rudevezivi::task_database
