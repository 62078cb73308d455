#include "commands/account_platform_commands.hpp"

#include "commands/account_support.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "services/vorizevovid/account_instance_index.hpp"
#include "task_database/task_database.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"

#include <fmt/format.h>

#include <functional>
#include <set>
#include <system_error>

namespace rudevezivi::commands {
namespace {

namespace asio = boost::asio;
namespace logging = services::logging;
namespace index = services::vorizevovid::account_instance_index;
namespace ut = unified_timer;
namespace db = task_database;
using account::opt_json;
using db::PostSyncPlatform;
using db::TaskDatabase;
using util::Json;
using Record = ut::UnmanagedAccountRecord;
using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;

template <class T>
std::optional<T> pv(const Record& record, const char* key) {
    auto it = record.profile.find(key);
    if (it == record.profile.end() || it->is_null())
        return std::nullopt;
    try {
        return it->get<T>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
OptText pt(const Record& r, const char* key) {
    return pv<std::string>(r, key);
}
OptInt pi(const Record& r, const char* key) {
    return pv<std::int64_t>(r, key);
}
bool pb(const Record& r, const char* key) {
    return pv<bool>(r, key).value_or(false);
}
std::string status_of(const Record& r) {
    return std::string(ut::status_text(r.connection_status));
}

// How one platform's commands read, write and show its accounts. Every JSON builder writes all
// keys in their final order; "connectionStatus", "instanceId", "instanceName" and "avatarUrl"
// may be filled in afterwards by the shared steps.
struct Platform {
    PostSyncPlatform platform;
    std::string prefix;      // "ig" in "get_ig_accounts"
    std::string id_key;      // "igUserId"
    std::string index_name;  // account-instance index platform name
    std::string source;      // "ig-vorizevovid"
    std::string label;       // "IG", "douyin"... in log lines
    bool has_trend_command = true;
    bool has_sync_command = true;
    bool resolves_avatar = false;
    // The unmanaged list is filtered through the index and takes its instance from there.
    bool unmanaged_through_index = true;

    std::function<db::DbResult<std::vector<Json>>(TaskDatabase&)> managed_items;
    std::function<Json(const Record&)> unmanaged_item;
    // {"account", "latestTrend"} of a stored account, or none.
    std::function<db::DbResult<std::optional<Json>>(TaskDatabase&, const std::string&)> stored_detail;
    std::function<Json(const Record&)> memory_detail;
    std::function<db::DbResult<std::vector<Json>>(TaskDatabase&, const std::string&, std::int32_t)> trend;
    std::function<db::DbResult<void>(TaskDatabase&, const std::string&, const std::optional<Record>&)> add;
    std::function<db::DbResult<void>(TaskDatabase&, const std::string&)> remove;
    std::function<db::DbResult<void>(TaskDatabase&, const std::string&)> erase;

    std::string command(std::string_view verb) const {
        if (verb == "list")
            return fmt::format("get_{}_accounts", prefix);
        if (verb == "detail")
            return fmt::format("get_{}_account_detail", prefix);
        if (verb == "trend")
            return fmt::format("get_{}_account_trend_snapshots", prefix);
        if (verb == "add")
            return fmt::format("add_{}_account_to_management", prefix);
        if (verb == "remove")
            return fmt::format("remove_{}_account_from_management", prefix);
        if (verb == "delete")
            return fmt::format("delete_{}_account", prefix);
        return fmt::format("sync_{}_accounts_now", prefix);
    }
    std::string log_target() const { return fmt::format("rudevezivi::commands::{}_account", prefix); }
};

template <class Row, class Build>
std::function<db::DbResult<std::vector<Json>>(TaskDatabase&)> listing(
    db::DbResult<std::vector<Row>> (TaskDatabase::*read)(), Build build) {
    return [read, build](TaskDatabase& d) -> db::DbResult<std::vector<Json>> {
        auto rows = (d.*read)();
        if (!rows)
            return std::unexpected(rows.error());
        std::vector<Json> out;
        for (const auto& row : *rows)
            out.push_back(build(row));
        return out;
    };
}

template <class Row, class Trend, class BuildAccount, class BuildTrend>
std::function<db::DbResult<std::optional<Json>>(TaskDatabase&, const std::string&)> detail(
    db::DbResult<std::optional<Row>> (TaskDatabase::*read)(std::string_view),
    db::DbResult<std::optional<Trend>> (TaskDatabase::*latest)(std::string_view), BuildAccount account,
    BuildTrend trend) {
    return [=](TaskDatabase& d, const std::string& id) -> db::DbResult<std::optional<Json>> {
        auto row = (d.*read)(id);
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            return std::optional<Json>();
        auto newest = (d.*latest)(id);
        if (!newest)
            return std::unexpected(newest.error());
        return std::optional<Json>(Json{{"account", account(**row)}, {"latestTrend", *newest ? trend(**newest) : Json()}});
    };
}

template <class Row, class Build>
std::function<db::DbResult<std::vector<Json>>(TaskDatabase&, const std::string&, std::int32_t)> trend_rows(
    db::DbResult<std::vector<Row>> (TaskDatabase::*read)(std::string_view, std::int32_t), Build build) {
    return [read, build](TaskDatabase& d, const std::string& id, std::int32_t hours) -> db::DbResult<std::vector<Json>> {
        auto rows = (d.*read)(id, hours);
        if (!rows)
            return std::unexpected(rows.error());
        std::vector<Json> out;
        for (const auto& row : *rows)
            out.push_back(build(row));
        return out;
    };
}

std::function<db::DbResult<void>(TaskDatabase&, const std::string&)> by_id(
    db::DbResult<void> (TaskDatabase::*op)(std::string_view)) {
    return [op](TaskDatabase& d, const std::string& id) { return (d.*op)(id); };
}

// ---- the six platforms ----

Platform xhs() {
    Platform p{PostSyncPlatform::Xhs, "xhs", "xhsUserId", "xhs", "xhs-vorizevovid", "XHS"};
    p.managed_items = listing(&TaskDatabase::get_xhs_accounts_with_latest_trend, [](const db::XhsAccountWithLatestTrend& r) {
        return Json{{"xhsUserId", r.xhs_user_id},       {"nickname", r.nickname.value_or("")},
                    {"avatarUrl", opt_json(r.avatar_url)}, {"desc", opt_json(r.desc)},
                    {"ipLocation", opt_json(r.ip_location)}, {"isManaged", r.is_managed},
                    {"connectionStatus", "offline"},     {"latestSnapshotAt", opt_json(r.trend_at)},
                    {"source", "xhs-vorizevovid"},       {"instanceId", opt_json(r.instance_id)},
                    {"instanceName", opt_json(r.instance_name)}, {"fansCount", opt_json(r.fans_count)},
                    {"followsCount", opt_json(r.follows_count)}, {"likesCount", opt_json(r.likes_count)}};
    });
    p.unmanaged_item = [](const Record& r) {
        return Json{{"xhsUserId", r.account_id},       {"nickname", r.nickname},
                    {"avatarUrl", opt_json(r.avatar_url)}, {"desc", opt_json(pt(r, "desc"))},
                    {"ipLocation", opt_json(pt(r, "ipLocation"))}, {"isManaged", false},
                    {"connectionStatus", status_of(r)}, {"latestSnapshotAt", nullptr},
                    {"source", "xhs-vorizevovid"},     {"instanceId", nullptr},
                    {"instanceName", nullptr},         {"fansCount", nullptr},
                    {"followsCount", nullptr},         {"likesCount", nullptr}};
    };
    p.stored_detail = detail(
        &TaskDatabase::get_xhs_account_by_id, &TaskDatabase::get_latest_xhs_account_trend,
        [](const db::XhsAccountRecord& r) {
            return Json{{"xhsUserId", r.xhs_user_id},   {"nickname", r.nickname.value_or("")},
                        {"avatarUrl", opt_json(r.avatar_url)}, {"desc", opt_json(r.desc)},
                        {"ipLocation", opt_json(r.ip_location)}, {"redId", opt_json(r.red_id)},
                        {"isManaged", r.is_managed},     {"managedAt", opt_json(r.managed_at)},
                        {"instanceId", nullptr},         {"instanceName", nullptr},
                        {"createdAt", r.created_at},     {"updatedAt", r.updated_at},
                        {"source", "xhs-vorizevovid"}};
        },
        [](const db::XhsAccountTrendRecord& t) {
            return Json{{"nickname", t.nickname.value_or("")}, {"avatarUrl", opt_json(t.avatar_url)},
                        {"desc", opt_json(t.desc)},             {"fansCount", opt_json(t.fans_count)},
                        {"followsCount", opt_json(t.follows_count)}, {"likesCount", opt_json(t.likes_count)},
                        {"ipLocation", opt_json(t.ip_location)}, {"lastOnlineTime", opt_json(t.last_online_time)},
                        {"createdAt", t.created_at}};
        });
    p.memory_detail = [](const Record& r) {
        Json account{{"xhsUserId", r.account_id},   {"nickname", r.nickname},
                     {"avatarUrl", opt_json(r.avatar_url)}, {"desc", opt_json(pt(r, "desc"))},
                     {"ipLocation", opt_json(pt(r, "ipLocation"))}, {"redId", opt_json(pt(r, "redId"))},
                     {"isManaged", false},           {"managedAt", nullptr},
                     {"instanceId", r.instance_id},  {"instanceName", r.instance_name},
                     {"createdAt", nullptr},         {"updatedAt", r.last_online_time},
                     {"source", "unmanaged-memory"}};
        Json trend{{"nickname", r.nickname},       {"avatarUrl", opt_json(r.avatar_url)},
                   {"desc", opt_json(pt(r, "desc"))}, {"fansCount", opt_json(pi(r, "fansCount"))},
                   {"followsCount", opt_json(pi(r, "followsCount"))}, {"likesCount", opt_json(pi(r, "likesCount"))},
                   {"ipLocation", opt_json(pt(r, "ipLocation"))}, {"lastOnlineTime", r.last_online_time},
                   {"createdAt", nullptr}};
        return Json{{"account", std::move(account)}, {"latestTrend", std::move(trend)}};
    };
    p.trend = trend_rows(&TaskDatabase::get_xhs_account_trend_snapshots, [](const db::XhsAccountTrendRecord& t) {
        return Json{{"id", t.id},
                    {"xhsUserId", t.xhs_user_id},
                    {"nickname", t.nickname.value_or("")},
                    {"fansCount", opt_json(t.fans_count)},
                    {"followsCount", opt_json(t.follows_count)},
                    {"likesCount", opt_json(t.likes_count)},
                    {"createdAt", t.created_at}};
    });
    p.add = [](TaskDatabase& d, const std::string& id, const std::optional<Record>& r) {
        db::XhsAccountAdd add;
        if (r) {
            add.nickname = r->nickname;
            add.avatar_url = r->avatar_url;
            add.desc = pt(*r, "desc");
            add.ip_location = pt(*r, "ipLocation");
            add.red_id = pt(*r, "redId");
            add.fans_count = pi(*r, "fansCount");
            add.follows_count = pi(*r, "followsCount");
            add.likes_count = pi(*r, "likesCount");
        }
        return d.add_xhs_account_to_management(id, add);
    };
    p.remove = by_id(&TaskDatabase::remove_xhs_account_from_management);
    p.erase = by_id(&TaskDatabase::delete_xhs_account_completely);
    return p;
}

Platform ig() {
    Platform p{PostSyncPlatform::Ig, "ig", "igUserId", "instagram", "ig-vorizevovid", "IG"};
    p.has_trend_command = false;
    p.resolves_avatar = true;
    p.managed_items = listing(&TaskDatabase::get_ig_accounts_with_latest_trend, [](const db::IgAccountWithLatestTrend& r) {
        return Json{{"igUserId", r.ig_user_id},       {"username", r.username.value_or("")},
                    {"fullName", opt_json(r.full_name)}, {"avatarUrl", opt_json(r.avatar_url)},
                    {"bio", opt_json(r.bio)},          {"isManaged", r.is_managed},
                    {"connectionStatus", "offline"},   {"latestSnapshotAt", opt_json(r.trend_at)},
                    {"source", "ig-vorizevovid"},      {"instanceId", opt_json(r.instance_id)},
                    {"instanceName", opt_json(r.instance_name)}, {"followersCount", opt_json(r.followers_count)},
                    {"followingCount", opt_json(r.following_count)}, {"mediaCount", opt_json(r.media_count)}};
    });
    p.unmanaged_item = [](const Record& r) {
        return Json{{"igUserId", r.account_id},
                    {"username", pt(r, "username").value_or(r.nickname)},
                    {"fullName", opt_json(pt(r, "fullName"))},
                    {"avatarUrl", opt_json(r.avatar_url)},
                    {"bio", opt_json(pt(r, "bio"))},
                    {"isManaged", false},
                    {"connectionStatus", status_of(r)},
                    {"latestSnapshotAt", nullptr},
                    {"source", "ig-vorizevovid"},
                    {"instanceId", nullptr},
                    {"instanceName", nullptr},
                    {"followersCount", nullptr},
                    {"followingCount", nullptr},
                    {"mediaCount", nullptr}};
    };
    p.stored_detail = detail(
        &TaskDatabase::get_ig_account_by_id, &TaskDatabase::get_latest_ig_account_trend,
        [](const db::IgAccountRecord& r) {
            return Json{{"igUserId", r.ig_user_id},      {"username", r.username.value_or("")},
                        {"fullName", opt_json(r.full_name)}, {"avatarUrl", opt_json(r.avatar_url)},
                        {"bio", opt_json(r.bio)},         {"isManaged", r.is_managed},
                        {"managedAt", opt_json(r.managed_at)}, {"instanceId", nullptr},
                        {"instanceName", nullptr},        {"createdAt", r.created_at},
                        {"updatedAt", r.updated_at},      {"source", "ig-vorizevovid"}};
        },
        [](const db::IgAccountTrendRecord& t) {
            return Json{{"username", t.username.value_or("")}, {"fullName", opt_json(t.full_name)},
                        {"avatarUrl", nullptr},                 {"followersCount", opt_json(t.followers_count)},
                        {"followingCount", opt_json(t.following_count)}, {"mediaCount", opt_json(t.media_count)},
                        {"lastOnlineTime", opt_json(t.last_online_time)}, {"createdAt", t.created_at}};
        });
    p.memory_detail = [](const Record& r) {
        const auto username = pt(r, "username").value_or(r.nickname);
        Json account{{"igUserId", r.account_id},      {"username", username},
                     {"fullName", opt_json(pt(r, "fullName"))}, {"avatarUrl", opt_json(r.avatar_url)},
                     {"bio", opt_json(pt(r, "bio"))},  {"isManaged", false},
                     {"managedAt", nullptr},           {"instanceId", r.instance_id},
                     {"instanceName", r.instance_name}, {"createdAt", nullptr},
                     {"updatedAt", r.last_online_time}, {"source", "unmanaged-memory"}};
        Json trend{{"username", username},
                   {"fullName", opt_json(pt(r, "fullName"))},
                   {"avatarUrl", opt_json(r.avatar_url)},
                   {"followersCount", opt_json(pi(r, "followersCount"))},
                   {"followingCount", opt_json(pi(r, "followingCount"))},
                   {"mediaCount", opt_json(pi(r, "mediaCount"))},
                   {"lastOnlineTime", r.last_online_time},
                   {"createdAt", nullptr}};
        return Json{{"account", std::move(account)}, {"latestTrend", std::move(trend)}};
    };
    p.add = [](TaskDatabase& d, const std::string& id, const std::optional<Record>&) {
        return d.add_ig_account_to_management(id);
    };
    p.remove = by_id(&TaskDatabase::remove_ig_account_from_management);
    p.erase = by_id(&TaskDatabase::delete_ig_account_completely);
    return p;
}

Platform douyin() {
    Platform p{PostSyncPlatform::Douyin, "douyin", "douyinUserId", "douyin", "douyin-vorizevovid", "douyin"};
    p.managed_items =
        listing(&TaskDatabase::get_douyin_accounts_with_latest_trend, [](const db::DouyinAccountWithLatestTrend& r) {
            return Json{{"douyinUserId", r.douyin_user_id}, {"nickname", r.nickname.value_or("")},
                        {"avatarUrl", opt_json(r.avatar_url)}, {"desc", opt_json(r.desc)},
                        {"ipLocation", opt_json(r.ip_location)}, {"isManaged", r.is_managed},
                        {"connectionStatus", "offline"},     {"latestSnapshotAt", opt_json(r.trend_at)},
                        {"source", "douyin-vorizevovid"},    {"instanceId", opt_json(r.instance_id)},
                        {"instanceName", opt_json(r.instance_name)}, {"fansCount", opt_json(r.fans_count)},
                        {"followsCount", opt_json(r.follows_count)}, {"likeCount", opt_json(r.like_count)}};
        });
    p.unmanaged_item = [](const Record& r) {
        return Json{{"douyinUserId", r.account_id},   {"nickname", r.nickname},
                    {"avatarUrl", opt_json(r.avatar_url)}, {"desc", opt_json(pt(r, "desc"))},
                    {"ipLocation", opt_json(pt(r, "ipLocation"))}, {"isManaged", false},
                    {"connectionStatus", status_of(r)}, {"latestSnapshotAt", nullptr},
                    {"source", "douyin-vorizevovid"},  {"instanceId", nullptr},
                    {"instanceName", nullptr},         {"fansCount", nullptr},
                    {"followsCount", nullptr},         {"likeCount", nullptr}};
    };
    p.stored_detail = detail(
        &TaskDatabase::get_douyin_account_by_id, &TaskDatabase::get_latest_douyin_account_trend,
        [](const db::DouyinAccountRecord& r) {
            return Json{{"douyinUserId", r.douyin_user_id}, {"nickname", r.nickname.value_or("")},
                        {"avatarUrl", opt_json(r.avatar_url)}, {"secUid", opt_json(r.sec_uid)},
                        {"shortId", opt_json(r.short_id)},   {"desc", opt_json(r.desc)},
                        {"ipLocation", opt_json(r.ip_location)}, {"isManaged", r.is_managed},
                        {"managedAt", opt_json(r.managed_at)}, {"instanceId", nullptr},
                        {"instanceName", nullptr},          {"createdAt", r.created_at},
                        {"updatedAt", r.updated_at},        {"source", "douyin-vorizevovid"}};
        },
        [](const db::DouyinAccountTrendRecord& t) {
            return Json{{"nickname", t.nickname.value_or("")}, {"avatarUrl", opt_json(t.avatar_url)},
                        {"desc", opt_json(t.desc)},             {"fansCount", opt_json(t.fans_count)},
                        {"followsCount", opt_json(t.follows_count)}, {"likeCount", opt_json(t.like_count)},
                        {"ipLocation", opt_json(t.ip_location)}, {"lastOnlineTime", opt_json(t.last_online_time)},
                        {"createdAt", t.created_at}};
        });
    p.memory_detail = [](const Record& r) {
        Json account{{"douyinUserId", r.account_id}, {"nickname", r.nickname},
                     {"avatarUrl", opt_json(r.avatar_url)}, {"secUid", opt_json(pt(r, "secUid"))},
                     {"shortId", opt_json(pt(r, "shortId"))}, {"desc", opt_json(pt(r, "desc"))},
                     {"ipLocation", opt_json(pt(r, "ipLocation"))}, {"isManaged", false},
                     {"managedAt", nullptr},          {"instanceId", r.instance_id},
                     {"instanceName", r.instance_name}, {"createdAt", nullptr},
                     {"updatedAt", r.last_online_time}, {"source", "unmanaged-memory"}};
        Json trend{{"nickname", r.nickname},        {"avatarUrl", opt_json(r.avatar_url)},
                   {"desc", opt_json(pt(r, "desc"))}, {"fansCount", opt_json(pi(r, "fansCount"))},
                   {"followsCount", opt_json(pi(r, "followsCount"))}, {"likeCount", opt_json(pi(r, "likeCount"))},
                   {"ipLocation", opt_json(pt(r, "ipLocation"))}, {"lastOnlineTime", r.last_online_time},
                   {"createdAt", nullptr}};
        return Json{{"account", std::move(account)}, {"latestTrend", std::move(trend)}};
    };
    p.trend = trend_rows(&TaskDatabase::get_douyin_account_trend_snapshots, [](const db::DouyinAccountTrendRecord& t) {
        return Json{{"id", t.id},
                    {"douyinUserId", t.douyin_user_id},
                    {"nickname", t.nickname.value_or("")},
                    {"fansCount", opt_json(t.fans_count)},
                    {"followsCount", opt_json(t.follows_count)},
                    {"likeCount", opt_json(t.like_count)},
                    {"createdAt", t.created_at}};
    });
    p.add = [](TaskDatabase& d, const std::string& id, const std::optional<Record>& r) {
        db::DouyinAccountAdd add;
        if (r) {
            add.nickname = r->nickname;
            add.avatar_url = r->avatar_url;
            add.sec_uid = pt(*r, "secUid");
            add.short_id = pt(*r, "shortId");
            add.desc = pt(*r, "desc");
            add.ip_location = pt(*r, "ipLocation");
            add.instance_id = r->instance_id;
            add.instance_name = r->instance_name;
            add.fans_count = pi(*r, "fansCount");
            add.follows_count = pi(*r, "followsCount");
            add.like_count = pi(*r, "likeCount");
        }
        return d.add_douyin_account_to_management(id, add);
    };
    p.remove = by_id(&TaskDatabase::remove_douyin_account_from_management);
    p.erase = by_id(&TaskDatabase::delete_douyin_account_completely);
    return p;
}

Platform tiktok() {
    Platform p{PostSyncPlatform::Tiktok, "tiktok", "tiktokUserId", "tiktok", "tiktok-vorizevovid", "tiktok"};
    p.managed_items =
        listing(&TaskDatabase::get_tiktok_accounts_with_latest_trend, [](const db::TikTokAccountWithLatestTrend& r) {
            return Json{{"tiktokUserId", r.tiktok_user_id}, {"nickname", r.nickname.value_or("")},
                        {"avatarUrl", opt_json(r.avatar_url)}, {"uniqueId", opt_json(r.unique_id)},
                        {"signature", opt_json(r.signature)}, {"verified", r.verified},
                        {"privateAccount", r.private_account}, {"isManaged", r.is_managed},
                        {"connectionStatus", "offline"},     {"latestSnapshotAt", opt_json(r.trend_at)},
                        {"source", "tiktok-vorizevovid"},    {"instanceId", opt_json(r.instance_id)},
                        {"instanceName", opt_json(r.instance_name)}, {"followerCount", opt_json(r.follower_count)},
                        {"followingCount", opt_json(r.following_count)}, {"diggCount", opt_json(r.digg_count)},
                        {"videoCount", opt_json(r.video_count)}, {"friendCount", opt_json(r.friend_count)}};
        });
    p.unmanaged_item = [](const Record& r) {
        return Json{{"tiktokUserId", r.account_id},   {"nickname", r.nickname},
                    {"avatarUrl", opt_json(r.avatar_url)}, {"uniqueId", opt_json(pt(r, "uniqueId"))},
                    {"signature", opt_json(pt(r, "signature"))}, {"verified", pb(r, "verified")},
                    {"privateAccount", pb(r, "privateAccount")}, {"isManaged", false},
                    {"connectionStatus", status_of(r)}, {"latestSnapshotAt", nullptr},
                    {"source", "tiktok-vorizevovid"},  {"instanceId", nullptr},
                    {"instanceName", nullptr},         {"followerCount", nullptr},
                    {"followingCount", nullptr},       {"diggCount", nullptr},
                    {"videoCount", nullptr},           {"friendCount", nullptr}};
    };
    p.stored_detail = detail(
        &TaskDatabase::get_tiktok_account_by_id, &TaskDatabase::get_latest_tiktok_account_trend,
        [](const db::TikTokAccountRecord& r) {
            return Json{{"tiktokUserId", r.tiktok_user_id}, {"nickname", r.nickname.value_or("")},
                        {"avatarUrl", opt_json(r.avatar_url)}, {"secUid", opt_json(r.sec_uid)},
                        {"uniqueId", opt_json(r.unique_id)}, {"signature", opt_json(r.signature)},
                        {"verified", r.verified},            {"privateAccount", r.private_account},
                        {"isManaged", r.is_managed},         {"managedAt", opt_json(r.managed_at)},
                        {"instanceId", nullptr},             {"instanceName", nullptr},
                        {"createdAt", r.created_at},         {"updatedAt", r.updated_at},
                        {"source", "tiktok-vorizevovid"}};
        },
        [](const db::TikTokAccountTrendRecord& t) {
            return Json{{"nickname", t.nickname.value_or("")}, {"avatarUrl", opt_json(t.avatar_url)},
                        {"signature", opt_json(t.signature)},   {"followerCount", opt_json(t.follower_count)},
                        {"followingCount", opt_json(t.following_count)}, {"diggCount", opt_json(t.digg_count)},
                        {"videoCount", opt_json(t.video_count)}, {"friendCount", opt_json(t.friend_count)},
                        {"lastOnlineTime", opt_json(t.last_online_time)}, {"createdAt", t.created_at}};
        });
    p.memory_detail = [](const Record& r) {
        Json account{{"tiktokUserId", r.account_id}, {"nickname", r.nickname},
                     {"avatarUrl", opt_json(r.avatar_url)}, {"secUid", opt_json(pt(r, "secUid"))},
                     {"uniqueId", opt_json(pt(r, "uniqueId"))}, {"signature", opt_json(pt(r, "signature"))},
                     {"verified", pb(r, "verified")}, {"privateAccount", pb(r, "privateAccount")},
                     {"isManaged", false},            {"managedAt", nullptr},
                     {"instanceId", r.instance_id},   {"instanceName", r.instance_name},
                     {"createdAt", nullptr},          {"updatedAt", r.last_online_time},
                     {"source", "unmanaged-memory"}};
        Json trend{{"nickname", r.nickname},
                   {"avatarUrl", opt_json(r.avatar_url)},
                   {"signature", opt_json(pt(r, "signature"))},
                   {"followerCount", opt_json(pi(r, "followerCount"))},
                   {"followingCount", opt_json(pi(r, "followingCount"))},
                   {"diggCount", opt_json(pi(r, "diggCount"))},
                   {"videoCount", opt_json(pi(r, "videoCount"))},
                   {"friendCount", opt_json(pi(r, "friendCount"))},
                   {"lastOnlineTime", r.last_online_time},
                   {"createdAt", nullptr}};
        return Json{{"account", std::move(account)}, {"latestTrend", std::move(trend)}};
    };
    p.trend = trend_rows(&TaskDatabase::get_tiktok_account_trend_snapshots, [](const db::TikTokAccountTrendRecord& t) {
        return Json{{"id", t.id},
                    {"tiktokUserId", t.tiktok_user_id},
                    {"nickname", t.nickname.value_or("")},
                    {"followerCount", opt_json(t.follower_count)},
                    {"followingCount", opt_json(t.following_count)},
                    {"diggCount", opt_json(t.digg_count)},
                    {"videoCount", opt_json(t.video_count)},
                    {"friendCount", opt_json(t.friend_count)},
                    {"createdAt", t.created_at}};
    });
    p.add = [](TaskDatabase& d, const std::string& id, const std::optional<Record>& r) {
        db::TikTokAccountAdd add;
        if (r) {
            add.nickname = r->nickname;
            add.avatar_url = r->avatar_url;
            add.sec_uid = pt(*r, "secUid");
            add.unique_id = pt(*r, "uniqueId");
            add.signature = pt(*r, "signature");
            add.verified = pb(*r, "verified");
            add.private_account = pb(*r, "privateAccount");
            add.instance_id = r->instance_id;
            add.instance_name = r->instance_name;
            add.follower_count = pi(*r, "followerCount");
            add.following_count = pi(*r, "followingCount");
            add.digg_count = pi(*r, "diggCount");
            add.video_count = pi(*r, "videoCount");
            add.friend_count = pi(*r, "friendCount");
        }
        return d.add_tiktok_account_to_management(id, add);
    };
    p.remove = by_id(&TaskDatabase::remove_tiktok_account_from_management);
    p.erase = by_id(&TaskDatabase::delete_tiktok_account_completely);
    return p;
}

Platform facebook() {
    Platform p{PostSyncPlatform::Facebook, "facebook", "facebookUserId", "facebook", "facebook-vorizevovid", "facebook"};
    p.managed_items = listing(&TaskDatabase::get_facebook_accounts_with_latest_trend,
                              [](const db::FacebookAccountWithLatestTrend& r) {
                                  return Json{{"facebookUserId", r.facebook_user_id},
                                              {"displayName", r.display_name.value_or("")},
                                              {"avatarUrl", opt_json(r.avatar_url)},
                                              {"bio", opt_json(r.bio)},
                                              {"isManaged", r.is_managed},
                                              {"connectionStatus", "offline"},
                                              {"latestSnapshotAt", opt_json(r.trend_at)},
                                              {"source", "facebook-vorizevovid"},
                                              {"instanceId", opt_json(r.instance_id)},
                                              {"instanceName", opt_json(r.instance_name)},
                                              {"followerCount", opt_json(r.follower_count)},
                                              {"followingCount", opt_json(r.following_count)}};
                              });
    p.unmanaged_item = [](const Record& r) {
        return Json{{"facebookUserId", r.account_id}, {"displayName", r.nickname},
                    {"avatarUrl", opt_json(r.avatar_url)}, {"bio", opt_json(pt(r, "bio"))},
                    {"isManaged", false},             {"connectionStatus", status_of(r)},
                    {"latestSnapshotAt", nullptr},    {"source", "facebook-vorizevovid"},
                    {"instanceId", nullptr},          {"instanceName", nullptr},
                    {"followerCount", nullptr},       {"followingCount", nullptr}};
    };
    p.stored_detail = detail(
        &TaskDatabase::get_facebook_account_by_id, &TaskDatabase::get_latest_facebook_account_trend,
        [](const db::FacebookAccountRecord& r) {
            return Json{{"facebookUserId", r.facebook_user_id}, {"displayName", r.display_name.value_or("")},
                        {"avatarUrl", opt_json(r.avatar_url)},   {"bio", opt_json(r.bio)},
                        {"isManaged", r.is_managed},             {"managedAt", opt_json(r.managed_at)},
                        {"instanceId", nullptr},                 {"instanceName", nullptr},
                        {"createdAt", r.created_at},             {"updatedAt", r.updated_at},
                        {"source", "facebook-vorizevovid"}};
        },
        [](const db::FacebookAccountTrendRecord& t) {
            return Json{{"displayName", t.display_name.value_or("")}, {"avatarUrl", opt_json(t.avatar_url)},
                        {"bio", opt_json(t.bio)},                      {"followerCount", opt_json(t.follower_count)},
                        {"followingCount", opt_json(t.following_count)}, {"lastOnlineTime", opt_json(t.last_online_time)},
                        {"createdAt", t.created_at}};
        });
    p.memory_detail = [](const Record& r) {
        Json account{{"facebookUserId", r.account_id}, {"displayName", r.nickname},
                     {"avatarUrl", opt_json(r.avatar_url)}, {"bio", opt_json(pt(r, "bio"))},
                     {"isManaged", false},              {"managedAt", nullptr},
                     {"instanceId", r.instance_id},     {"instanceName", r.instance_name},
                     {"createdAt", nullptr},            {"updatedAt", r.last_online_time},
                     {"source", "unmanaged-memory"}};
        Json trend{{"displayName", r.nickname},       {"avatarUrl", opt_json(r.avatar_url)},
                   {"bio", opt_json(pt(r, "bio"))},    {"followerCount", opt_json(pi(r, "followerCount"))},
                   {"followingCount", opt_json(pi(r, "followingCount"))}, {"lastOnlineTime", r.last_online_time},
                   {"createdAt", nullptr}};
        return Json{{"account", std::move(account)}, {"latestTrend", std::move(trend)}};
    };
    p.trend = trend_rows(&TaskDatabase::get_facebook_account_trend_snapshots, [](const db::FacebookAccountTrendRecord& t) {
        return Json{{"id", t.id},
                    {"facebookUserId", t.facebook_user_id},
                    {"displayName", t.display_name.value_or("")},
                    {"avatarUrl", opt_json(t.avatar_url)},
                    {"bio", opt_json(t.bio)},
                    {"followerCount", opt_json(t.follower_count)},
                    {"followingCount", opt_json(t.following_count)},
                    {"createdAt", t.created_at}};
    });
    p.add = [](TaskDatabase& d, const std::string& id, const std::optional<Record>& r) {
        db::FacebookAccountAdd add;
        if (r) {
            add.display_name = r->nickname;
            add.avatar_url = r->avatar_url;
            add.bio = pt(*r, "bio");
            add.instance_id = r->instance_id;
            add.instance_name = r->instance_name;
        }
        return d.add_facebook_account_to_management(id, add);
    };
    p.remove = by_id(&TaskDatabase::remove_facebook_account_from_management);
    p.erase = by_id(&TaskDatabase::delete_facebook_account_completely);
    return p;
}

Json wechat_trend_item(const db::WechatChannelsAccountTrendRecord& t) {
    return Json{{"id", t.id},
                {"sphUserId", t.sph_user_id},
                {"nickname", opt_json(t.nickname)},
                {"avatarUrl", opt_json(t.avatar_url)},
                {"signature", opt_json(t.signature)},
                {"feedsCount", opt_json(t.feeds_count)},
                {"fansCount", opt_json(t.fans_count)},
                {"createdAt", t.created_at}};
}

Platform wechat_channels() {
    Platform p{PostSyncPlatform::WechatChannels, "wechat_channels", "sphUserId", "wechat_channels",
               "wechat-channels-vorizevovid", "wechat channels"};
    p.has_sync_command = false;
    p.unmanaged_through_index = false;
    p.managed_items = listing(&TaskDatabase::get_wechat_channels_accounts_with_latest_trend,
                              [](const db::WechatChannelsAccountWithLatestTrend& r) {
                                  return Json{{"sphUserId", r.sph_user_id},
                                              {"finderUsername", opt_json(r.finder_username)},
                                              {"nickname", opt_json(r.nickname)},
                                              {"avatarUrl", opt_json(r.avatar_url)},
                                              {"coverUrl", opt_json(r.cover_url)},
                                              {"signature", opt_json(r.signature)},
                                              {"adminNickname", opt_json(r.admin_nickname)},
                                              {"isManaged", r.is_managed},
                                              {"connectionStatus", "offline"},
                                              {"canManage", true},
                                              {"managedAt", opt_json(r.managed_at)},
                                              {"lastOnlineTime", opt_json(r.last_online_time)},
                                              {"instanceId", opt_json(r.instance_id)},
                                              {"instanceName", opt_json(r.instance_name)},
                                              {"latestSnapshotAt", opt_json(r.trend_at)},
                                              {"feedsCount", opt_json(r.feeds_count)},
                                              {"fansCount", opt_json(r.fans_count)},
                                              {"source", "wechat-channels-vorizevovid"}};
                              });
    p.unmanaged_item = [](const Record& r) {
        return Json{{"sphUserId", r.account_id},
                    {"finderUsername", opt_json(pt(r, "finderUsername"))},
                    {"nickname", r.nickname},
                    {"avatarUrl", opt_json(r.avatar_url)},
                    {"coverUrl", opt_json(pt(r, "coverUrl"))},
                    {"signature", opt_json(pt(r, "signature"))},
                    {"adminNickname", nullptr},
                    {"isManaged", false},
                    {"connectionStatus", status_of(r)},
                    {"canManage", r.can_manage},
                    {"managedAt", nullptr},
                    {"lastOnlineTime", r.last_online_time},
                    {"instanceId", r.instance_id},
                    {"instanceName", r.instance_name},
                    {"latestSnapshotAt", nullptr},
                    {"feedsCount", opt_json(pi(r, "feedsCount"))},
                    {"fansCount", opt_json(pi(r, "fansCount"))},
                    {"source", "wechat-channels-vorizevovid"}};
    };
    p.stored_detail = detail(
        &TaskDatabase::get_wechat_channels_account_by_id, &TaskDatabase::get_latest_wechat_channels_account_trend,
        [](const db::WechatChannelsAccountRecord& r) {
            return Json{{"sphUserId", r.sph_user_id},
                        {"finderUsername", opt_json(r.finder_username)},
                        {"nickname", opt_json(r.nickname)},
                        {"avatarUrl", opt_json(r.avatar_url)},
                        {"coverUrl", opt_json(r.cover_url)},
                        {"signature", opt_json(r.signature)},
                        {"adminNickname", opt_json(r.admin_nickname)},
                        {"isManaged", r.is_managed},
                        {"connectionStatus", "offline"},
                        {"canManage", true},
                        {"managedAt", opt_json(r.managed_at)},
                        {"unmanagedAt", opt_json(r.unmanaged_at)},
                        {"instanceId", nullptr},
                        {"instanceName", nullptr},
                        {"createdAt", r.created_at},
                        {"updatedAt", r.updated_at},
                        {"source", "wechat-channels-vorizevovid"}};
        },
        [](const db::WechatChannelsAccountTrendRecord& t) {
            return Json{{"nickname", opt_json(t.nickname)},       {"avatarUrl", opt_json(t.avatar_url)},
                        {"signature", opt_json(t.signature)},     {"feedsCount", opt_json(t.feeds_count)},
                        {"fansCount", opt_json(t.fans_count)},    {"lastOnlineTime", opt_json(t.last_online_time)},
                        {"createdAt", t.created_at}};
        });
    p.memory_detail = [](const Record& r) {
        Json account{{"sphUserId", r.account_id},
                     {"finderUsername", opt_json(pt(r, "finderUsername"))},
                     {"nickname", r.nickname},
                     {"avatarUrl", opt_json(r.avatar_url)},
                     {"coverUrl", opt_json(pt(r, "coverUrl"))},
                     {"signature", opt_json(pt(r, "signature"))},
                     {"adminNickname", nullptr},
                     {"isManaged", false},
                     {"connectionStatus", status_of(r)},
                     {"canManage", r.can_manage},
                     {"managedAt", nullptr},
                     {"unmanagedAt", nullptr},
                     {"instanceId", r.instance_id},
                     {"instanceName", r.instance_name},
                     {"createdAt", nullptr},
                     {"updatedAt", r.last_online_time},
                     {"source", "unmanaged-memory"}};
        Json trend{{"nickname", r.nickname},       {"avatarUrl", opt_json(r.avatar_url)},
                   {"signature", opt_json(pt(r, "signature"))}, {"feedsCount", opt_json(pi(r, "feedsCount"))},
                   {"fansCount", opt_json(pi(r, "fansCount"))}, {"lastOnlineTime", r.last_online_time},
                   {"createdAt", nullptr}};
        return Json{{"account", std::move(account)}, {"latestTrend", std::move(trend)}};
    };
    p.trend = trend_rows(&TaskDatabase::get_wechat_channels_account_trend_snapshots, wechat_trend_item);
    p.add = [](TaskDatabase& d, const std::string& id, const std::optional<Record>& r) {
        db::WechatChannelsAccountAdd add;
        if (r) {
            add.nickname = r->nickname;
            add.avatar_url = r->avatar_url;
            add.finder_username = pt(*r, "finderUsername");
            add.cover_url = pt(*r, "coverUrl");
            add.signature = pt(*r, "signature");
            add.instance_id = r->instance_id;
            add.instance_name = r->instance_name;
            add.feeds_count = pi(*r, "feedsCount");
            add.fans_count = pi(*r, "fansCount");
        }
        return d.add_wechat_channels_account_to_management(id, add);
    };
    p.remove = by_id(&TaskDatabase::remove_wechat_channels_account_from_management);
    p.erase = by_id(&TaskDatabase::delete_wechat_channels_account_completely);
    return p;
}

const std::vector<Platform>& platforms() {
    static const std::vector<Platform> all = {xhs(), ig(), douyin(), tiktok(), facebook(), wechat_channels()};
    return all;
}

// ---- the shared command bodies ----

std::string status_text(const ut::ExecutorMap& executors, PostSyncPlatform platform, const std::string& id) {
    return ut::get_account_connection_status(executors, platform, id) == ut::AccountConnectionStatus::Online
               ? "online"
               : "offline";
}

void resolve_avatar_in(Json& object, const std::filesystem::path& workspace, const std::string& id) {
    auto stored = object["avatarUrl"].is_string() ? OptText(object["avatarUrl"].get<std::string>()) : std::nullopt;
    object["avatarUrl"] = opt_json(resolve_avatar_url(stored, workspace, id));
}

asio::awaitable<util::Result<Json>> list_accounts(const Platform& p) {
    const auto name = p.command("list");
    const auto target = p.log_target();
    logging::info(target, "[{}] Loading {} accounts", name, p.label);
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto rows_call = opened->database().run(name, p.managed_items);
    auto rows = co_await std::move(rows_call);
    if (!rows) {
        logging::error(target, "[{}] DB query failed: {}", name, rows.error());
        co_return util::fail(rows.error());
    }
    auto executors = opened->executors();
    Json out = Json::array();
    std::set<std::string> managed_ids;
    const auto id_key = p.id_key;
    for (auto& item : *rows) {
        const auto id = item[id_key].get<std::string>();
        managed_ids.insert(id);
        item["connectionStatus"] = status_text(*executors, p.platform, id);
        if (p.resolves_avatar)
            resolve_avatar_in(item, opened->path(), id);
        out.push_back(std::move(item));
    }
    const auto managed_count = out.size();
    for (const auto& record : ut::get_unmanaged_online_accounts(*executors, p.platform)) {
        auto item = p.unmanaged_item(record);
        if (p.unmanaged_through_index) {
            auto entry = index::get_by_account(p.index_name, record.account_id);
            if (!entry)
                continue;
            item["instanceId"] = entry->instance_id;
            item["instanceName"] = entry->extension_name;
        } else if (managed_ids.contains(record.account_id)) {
            continue;
        }
        if (p.resolves_avatar)
            resolve_avatar_in(item, opened->path(), record.account_id);
        out.push_back(std::move(item));
    }
    logging::info(target, "[{}] Returned {} {} accounts ({} managed + unmanaged-online)", name, out.size(), p.label,
                  managed_count);
    co_return out;
}

asio::awaitable<util::Result<Json>> account_detail(const Platform& p, CommandArgs args) {
    auto id = RDZ_CO_TRY(args.required<std::string>(p.id_key));
    const auto name = p.command("detail");
    const auto target = p.log_target();
    logging::info(target, "[{}] Loading {} account detail: {}", name, p.label, id);
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto read = [&p, id](TaskDatabase& d) { return p.stored_detail(d, id); };
    auto stored_call = opened->database().run(name, std::move(read));
    auto stored = co_await std::move(stored_call);
    if (!stored) {
        logging::error(target, "[{}] reading {} failed: {}", name, id, stored.error());
        co_return util::fail(stored.error());
    }
    auto executors = opened->executors();
    if (*stored) {
        Json out = std::move(**stored);
        auto& account = out["account"];
        auto entry = index::get_by_account(p.index_name, id);
        account["instanceId"] = entry ? Json(entry->instance_id) : Json(nullptr);
        account["instanceName"] = entry ? Json(entry->extension_name) : Json(nullptr);
        if (account.contains("connectionStatus"))
            account["connectionStatus"] =
                account["isManaged"].get<bool>() ? status_text(*executors, p.platform, id) : "offline";
        if (p.resolves_avatar)
            resolve_avatar_in(account, opened->path(), id);
        logging::info(target, "[{}] Found in DB: is_managed={}, has_trend={}", name,
                      account["isManaged"].get<bool>(), !out["latestTrend"].is_null());
        co_return out;
    }
    auto record = ut::get_unmanaged_online_account(*executors, p.platform, id);
    if (!record) {
        logging::warn(target, "[{}] Account not found in DB or memory: {}", name, id);
        co_return util::fail(services::session_constraints::process_msg(fmt::format("账号不存在: {}", id),
                                                                        fmt::format("Account not found: {}", id)));
    }
    logging::info(target, "[{}] Found in unmanaged memory: {}", name, record->nickname);
    Json out = p.memory_detail(*record);
    if (p.resolves_avatar)
        resolve_avatar_in(out["account"], opened->path(), id);
    co_return out;
}

asio::awaitable<util::Result<Json>> trend_snapshots(const Platform& p, CommandArgs args) {
    auto id = RDZ_CO_TRY(args.required<std::string>(p.id_key));
    auto hours = RDZ_CO_TRY(args.optional<std::int32_t>("hours"));
    const auto name = p.command("trend");
    const auto target = p.log_target();
    logging::info(target, "[{}] Loading trend snapshots for: {}", name, id);
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    const std::int32_t window = hours.value_or(720);
    auto read = [&p, id, window](TaskDatabase& d) { return p.trend(d, id, window); };
    auto rows_call = opened->database().run(name, std::move(read));
    auto rows = co_await std::move(rows_call);
    if (!rows)
        co_return util::fail(rows.error());
    logging::info(target, "[{}] Returned {} snapshots", name, rows->size());
    co_return Json(*rows);
}

asio::awaitable<util::Result<Json>> add_to_management(const Platform& p, CommandArgs args) {
    auto id = RDZ_CO_TRY(args.required<std::string>(p.id_key));
    const auto name = p.command("add");
    const auto target = p.log_target();
    logging::info(target, "[{}] Adding {} account to management: {}", name, p.label, id);
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto executors = opened->executors();
    auto record = ut::get_unmanaged_online_account(*executors, p.platform, id);
    auto write = [&p, id, record](TaskDatabase& d) { return p.add(d, id, record); };
    auto written_call = opened->database().run(name, std::move(write));
    auto written = co_await std::move(written_call);
    if (!written) {
        logging::error(target, "[{}] DB update failed for {}: {}", name, id, written.error());
        co_return util::fail(written.error());
    }
    ut::remove_unmanaged_online_account(*executors, p.platform, id);
    // Online only when an instance reports the account; otherwise the next ping or sync decides.
    if (record) {
        ut::set_managed_account_online(*executors, p.platform, id);
        ut::set_managed_account_binding(*executors, p.platform, id, {record->instance_id, record->instance_name});
        logging::info(target, "[{}] Wrote binding from memory: instance_id={} instance_name={}", name,
                      record->instance_id, record->instance_name);
    } else {
        logging::info(target, "[{}] No unmanaged memory record for {}, binding will be set by next ping/sync", name, id);
    }
    logging::info(target, "[{}] Successfully added: {}", name, id);
    account::start_background_sync(*opened, p.platform, name, "background sync done", "background sync failed: ");
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> remove_from_management(const Platform& p, CommandArgs args) {
    auto id = RDZ_CO_TRY(args.required<std::string>(p.id_key));
    const auto name = p.command("remove");
    const auto target = p.log_target();
    logging::info(target, "[{}] Removing {} account from management: {}", name, p.label, id);
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto write = [&p, id](TaskDatabase& d) { return p.remove(d, id); };
    auto written_call = opened->database().run(name, std::move(write));
    auto written = co_await std::move(written_call);
    if (!written) {
        logging::error(target, "[{}] DB update failed for {}: {}", name, id, written.error());
        co_return util::fail(written.error());
    }
    auto cascade_call = account::cascade_pause_post_sync(*opened, p.platform, id);
    co_await std::move(cascade_call);
    logging::info(target, "[{}] Successfully removed: {}", name, id);
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> delete_account(const Platform& p, CommandArgs args) {
    auto id = RDZ_CO_TRY(args.required<std::string>(p.id_key));
    const auto name = p.command("delete");
    const auto target = p.log_target();
    logging::info(target, "[{}] Deleting {} account: {}", name, p.label, id);
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto write = [&p, id](TaskDatabase& d) { return p.erase(d, id); };
    auto written_call = opened->database().run(name, std::move(write));
    auto written = co_await std::move(written_call);
    if (!written) {
        logging::error(target, "[{}] DB delete failed for {}: {}", name, id, written.error());
        co_return util::fail(written.error());
    }
    auto pause_call = account::pause_post_sync_for_account(*opened, p.platform, id);
    co_await std::move(pause_call);
    logging::info(target, "[{}] Clearing managed account caches", name);
    ut::clear_managed_account(*opened->executors(), p.platform, id);
    index::remove_account(p.index_name, id);
    logging::info(target, "[{}] Successfully deleted: {}", name, id);
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> sync_now(const Platform& p) {
    const auto name = p.command("sync");
    const auto target = p.log_target();
    logging::info(target, "[{}] Triggering immediate {} accounts sync", name, p.label);
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto run_call = ut::run_sync_now(opened->executors(), p.platform);
    auto run = co_await std::move(run_call);
    if (!run)
        co_return util::fail(run.error());
    logging::info(target, "[{}] {} sync completed successfully", name, p.label);
    co_return Json(nullptr);
}

// A local avatar path is read only when it lies inside the workspace's avatar folders.
bool inside_avatar_folders(const std::filesystem::path& path, const std::filesystem::path& workspace) {
    std::error_code error;
    auto root = std::filesystem::weakly_canonical(workspace / ".rudevezivi" / "avatars", error);
    if (error)
        return false;
    auto resolved = std::filesystem::weakly_canonical(path, error);
    if (error)
        return false;
    auto relative = resolved.lexically_relative(root);
    return !relative.empty() && *relative.begin() != ".." && relative.is_relative();
}

}  // namespace

std::optional<std::string> local_path_to_data_url(const std::filesystem::path& path) {
    auto bytes = util::read_file(path);
    if (!bytes)
        return std::nullopt;
    return "data:image/jpeg;base64," + util::base64_encode(*bytes);
}

std::optional<std::string> resolve_avatar_url(const std::optional<std::string>& avatar_url,
                                              const std::filesystem::path& workspace, const std::string& ig_user_id) {
    // A user id with separators or dots names no file of the folder.
    if (!ig_user_id.empty() && ig_user_id.find_first_of("/\\") == std::string::npos &&
        ig_user_id.find_first_not_of('.') != std::string::npos && ig_user_id.find('\0') == std::string::npos) {
        auto cached = workspace / ".rudevezivi" / "avatars" / "ig" / (ig_user_id + ".jpg");
        std::error_code error;
        if (std::filesystem::is_regular_file(cached, error))
            if (auto url = local_path_to_data_url(cached))
                return url;
    }
    if (!avatar_url)
        return std::nullopt;
    const auto& stored = *avatar_url;
    const bool local = stored.starts_with('/') || stored.starts_with('\\') || stored.find(":\\") != std::string::npos;
    if (local && inside_avatar_folders(stored, workspace)) {
        std::error_code error;
        if (std::filesystem::is_regular_file(stored, error))
            if (auto url = local_path_to_data_url(stored))
                return url;
    }
    return stored;
}

void register_account_platform_commands(CommandRegistry& registry) {
    for (const auto& p : platforms()) {
        const Platform* platform = &p;
        registry.add_async(p.command("list"), [platform](CommandArgs) { return list_accounts(*platform); });
        registry.add_async(p.command("detail"),
                           [platform](CommandArgs args) { return account_detail(*platform, std::move(args)); });
        if (p.has_trend_command)
            registry.add_async(p.command("trend"),
                               [platform](CommandArgs args) { return trend_snapshots(*platform, std::move(args)); });
        registry.add_async(p.command("add"),
                           [platform](CommandArgs args) { return add_to_management(*platform, std::move(args)); });
        registry.add_async(p.command("remove"),
                           [platform](CommandArgs args) { return remove_from_management(*platform, std::move(args)); });
        registry.add_async(p.command("delete"),
                           [platform](CommandArgs args) { return delete_account(*platform, std::move(args)); });
        if (p.has_sync_command)
            registry.add_async(p.command("sync"), [platform](CommandArgs) { return sync_now(*platform); });
    }
}

}  // namespace rudevezivi::commands
