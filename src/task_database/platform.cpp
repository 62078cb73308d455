#include "task_database/platform.hpp"

#include "task_database/localized.hpp"

#include <fmt/format.h>

namespace rudevezivi::task_database {
namespace {

struct PlatformInfo {
    PostSyncPlatform platform;
    std::string_view stored;
    std::string_view code;
    std::string_view name;
    std::string_view full_names[2];
    AccountSource default_source;
};

constexpr PlatformInfo platform_table[] = {
    {PostSyncPlatform::Twitter, "twitter", "x", "Twitter", {"twitter", {}}, AccountSource::ManagedDb},
    {PostSyncPlatform::Xhs, "xhs", "xhs", "Xhs", {"xhs", "xiaohongshu"}, AccountSource::XhsVorizevovid},
    {PostSyncPlatform::Ig, "ig", "ig", "Ig", {"instagram", {}}, AccountSource::IgVorizevovid},
    {PostSyncPlatform::Douyin, "douyin", "dy", "Douyin", {"douyin", {}}, AccountSource::DouyinVorizevovid},
    {PostSyncPlatform::Tiktok, "tiktok", "tt", "Tiktok", {"tiktok", {}}, AccountSource::TiktokVorizevovid},
    {PostSyncPlatform::Facebook, "facebook", "fb", "Facebook", {"facebook", {}}, AccountSource::FacebookVorizevovid},
    {PostSyncPlatform::WechatChannels,
     "wechat_channels",
     "sph",
     "WechatChannels",
     {"wechat_channels", "wechat-channels"},
     AccountSource::WechatChannelsVorizevovid},
};

const PlatformInfo& info(PostSyncPlatform platform) {
    return platform_table[static_cast<std::size_t>(platform)];
}

constexpr std::string_view source_keys[] = {
    "managed-db",         "x-oauth",           "xhs-vorizevovid",      "ig-vorizevovid",
    "douyin-vorizevovid", "tiktok-vorizevovid", "facebook-vorizevovid", "wechat-channels-vorizevovid"};

}  // namespace

std::string_view db_str(PostSyncPlatform platform) {
    return info(platform).stored;
}
std::string_view short_code(PostSyncPlatform platform) {
    return info(platform).code;
}
std::string_view diagnostic_name(PostSyncPlatform platform) {
    return info(platform).name;
}

util::Result<PostSyncPlatform> platform_from_db_str(std::string_view text) {
    for (const auto& row : platform_table)
        if (row.stored == text)
            return row.platform;
    return util::fail(detail::localized(fmt::format("未知的平台标识：{}", text),
                                        fmt::format("Unknown platform identifier: {}", text)));
}

util::Result<PostSyncPlatform> platform_from_full_name(std::string_view text) {
    for (const auto& row : platform_table)
        for (auto name : row.full_names)
            if (!name.empty() && name == text)
                return row.platform;
    return util::fail(detail::localized(fmt::format("未知的平台：{}", text), fmt::format("Unknown platform: {}", text)));
}

util::Result<PostSyncPlatform> platform_from_short_code(std::string_view text) {
    for (const auto& row : platform_table)
        if (row.code == text)
            return row.platform;
    return util::fail(detail::localized(fmt::format("未知的平台简码：{}", text),
                                        fmt::format("Unknown platform short code: {}", text)));
}

void to_json(util::Json& json, PostSyncPlatform platform) {
    json = std::string(db_str(platform));
}

util::Result<PostSyncPlatform> read_platform_json(const util::Json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        for (const auto& row : platform_table)
            if (row.stored == text)
                return row.platform;
        return util::fail(fmt::format(
            "unknown variant `{}`, expected one of `twitter`, `xhs`, `ig`, `douyin`, `tiktok`, `facebook`, "
            "`wechat_channels`",
            text));
    }
    return util::fail(fmt::format("invalid type: {}, expected a platform string", value.type_name()));
}

std::string_view key(AccountSource source) {
    return source_keys[static_cast<std::size_t>(source)];
}

std::optional<AccountSource> account_source_from_str(std::string_view text) {
    for (auto source : all_account_sources)
        if (key(source) == text)
            return source;
    return std::nullopt;
}

AccountSource default_account_source(PostSyncPlatform platform) {
    return info(platform).default_source;
}

}  // namespace rudevezivi::task_database
