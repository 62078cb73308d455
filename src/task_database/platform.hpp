#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace rudevezivi::task_database {

// The platform of a tool-plaza instance, synced post or managed account. Every conversion is an
// exact, case-sensitive match on the whole text.
enum class PostSyncPlatform { Twitter, Xhs, Ig, Douyin, Tiktok, Facebook, WechatChannels };

inline constexpr std::array<PostSyncPlatform, 7> all_post_sync_platforms = {
    PostSyncPlatform::Twitter, PostSyncPlatform::Xhs,      PostSyncPlatform::Ig,
    PostSyncPlatform::Douyin,  PostSyncPlatform::Tiktok,   PostSyncPlatform::Facebook,
    PostSyncPlatform::WechatChannels};

// The text stored in database columns and carried by JSON ("twitter", "wechat_channels", ...).
std::string_view db_str(PostSyncPlatform platform);
// "x", "xhs", "ig", "dy", "tt", "fb", "sph".
std::string_view short_code(PostSyncPlatform platform);
// The value's name for logs and messages ("Twitter", "WechatChannels").
std::string_view diagnostic_name(PostSyncPlatform platform);

// Errors are bilingual user texts ("Unknown platform identifier: {}" and friends).
[[nodiscard]] util::Result<PostSyncPlatform> platform_from_db_str(std::string_view text);
[[nodiscard]] util::Result<PostSyncPlatform> platform_from_full_name(std::string_view text);
[[nodiscard]] util::Result<PostSyncPlatform> platform_from_short_code(std::string_view text);

// JSON: the stored text. Reading refuses anything but the seven stored texts and names them.
void to_json(util::Json& json, PostSyncPlatform platform);
[[nodiscard]] util::Result<PostSyncPlatform> read_platform_json(const util::Json& value);

// Where a managed account lives: one key per account table pair.
enum class AccountSource {
    ManagedDb,                 // "managed-db"
    XOAuth,                    // "x-oauth"
    XhsVorizevovid,            // "xhs-vorizevovid"
    IgVorizevovid,             // "ig-vorizevovid"
    DouyinVorizevovid,         // "douyin-vorizevovid"
    TiktokVorizevovid,         // "tiktok-vorizevovid"
    FacebookVorizevovid,       // "facebook-vorizevovid"
    WechatChannelsVorizevovid, // "wechat-channels-vorizevovid"
};

inline constexpr std::array<AccountSource, 8> all_account_sources = {
    AccountSource::ManagedDb,           AccountSource::XOAuth,
    AccountSource::XhsVorizevovid,      AccountSource::IgVorizevovid,
    AccountSource::DouyinVorizevovid,   AccountSource::TiktokVorizevovid,
    AccountSource::FacebookVorizevovid, AccountSource::WechatChannelsVorizevovid};

std::string_view key(AccountSource source);
std::optional<AccountSource> account_source_from_str(std::string_view text);
AccountSource default_account_source(PostSyncPlatform platform);

}  // namespace rudevezivi::task_database
