// Account and trend tables of the extension-only platforms: Xiaohongshu, Instagram, Douyin,
// TikTok, Facebook and WeChat Channels. `desc` is an SQL keyword and is always quoted.

#include "task_database/account_sql.hpp"

#include <fmt/format.h>

namespace rudevezivi::task_database {
namespace {

using namespace detail;

// "a, b" with each name prefixed: "t.a, t.b".
std::string prefixed(std::string_view prefix, std::string_view columns) {
    std::string out;
    while (!columns.empty()) {
        auto comma = columns.find(", ");
        if (!out.empty())
            out += ", ";
        out += prefix;
        out += columns.substr(0, comma);
        columns = comma == std::string_view::npos ? std::string_view() : columns.substr(comma + 2);
    }
    return out;
}

// The statements every platform shares, built once from its table and column names.
struct PlatformSql {
    std::string all, by_id, latest, window, with_latest, remove, delete_trend, delete_account, prune;
    std::string log_name;

    // `account_cols`: the record's columns; `trend_cols`: the trend record's columns;
    // `listed_cols` / `figures`: the account and trend columns of the listing.
    PlatformSql(std::string_view platform, std::string_view key, std::string_view account_cols,
                std::string_view trend_cols, std::string_view listed_cols, std::string_view figures,
                std::string_view all_order = "is_managed DESC, created_at DESC") {
        const auto accounts = fmt::format("{}_accounts", platform);
        const auto trend = fmt::format("{}_account_trend", platform);
        all = fmt::format("SELECT {} FROM {} ORDER BY {}", account_cols, accounts, all_order);
        by_id = fmt::format("SELECT {} FROM {} WHERE {} = ?1", account_cols, accounts, key);
        latest = fmt::format("SELECT {} FROM {} WHERE {} = ?1 ORDER BY created_at DESC, id DESC LIMIT 1", trend_cols,
                             trend, key);
        window = fmt::format("SELECT {} FROM {} WHERE {} = ?1 AND created_at >= ?2 ORDER BY created_at DESC, id DESC",
                             trend_cols, trend, key);
        const auto prefixed_figures = prefixed("t.", fmt::format("{}, created_at", figures));
        const auto prefixed_listed = prefixed("a.", listed_cols);
        // The newest snapshot: greatest created_at, then greatest id, so each account is listed once.
        with_latest = fmt::format(
            "SELECT {0}, {1} FROM {2} a LEFT JOIN (SELECT {3}, {4}, created_at, ROW_NUMBER() OVER (PARTITION BY {3} "
            "ORDER BY created_at DESC, id DESC) AS rn FROM {5}) t ON t.{3} = a.{3} AND t.rn = 1 WHERE a.is_managed = "
            "1 ORDER BY COALESCE(a.managed_at, a.created_at) DESC",
            prefixed_listed, prefixed_figures, accounts, key, figures, trend);
        remove = fmt::format("UPDATE {} SET is_managed = 0, unmanaged_at = ?2, updated_at = ?2 WHERE {} = ?1",
                             accounts, key);
        delete_trend = fmt::format("DELETE FROM {} WHERE {} = ?1", trend, key);
        delete_account = fmt::format("DELETE FROM {} WHERE {} = ?1", accounts, key);
        prune = fmt::format("DELETE FROM {} WHERE created_at < ?1", trend);
        log_name = trend;
    }
};

constexpr const char* kTail = "is_managed, managed_at, unmanaged_at, last_online_time, instance_id, instance_name, "
                              "created_at, updated_at";
constexpr const char* kListedTail =
    "is_managed, managed_at, last_online_time, instance_id, instance_name, created_at, updated_at";

template <class Read>
auto list(StatementCache& db, const std::string& sql, std::initializer_list<SqlValue> params, Read read) {
    using T = std::invoke_result_t<Read, const Row&>;
    return guarded([&] { return DbResult<std::vector<T>>(query_all<T>(db, sql.c_str(), params, read)); });
}

template <class Read>
auto one(StatementCache& db, const std::string& sql, std::initializer_list<SqlValue> params, Read read) {
    using T = std::invoke_result_t<Read, const Row&>;
    return guarded([&] { return DbResult<std::optional<T>>(query_one<T>(db, sql.c_str(), params, read)); });
}

template <class Read>
auto window(StatementCache& db, const PlatformSql& s, std::string_view id, std::int32_t hours, Read read) {
    const auto cutoff = trend_window_cutoff(hours);
    return list(db, s.window, {id, cutoff}, read);
}

DbResult<void> remove_managed(StatementCache& db, const PlatformSql& s, std::string_view id) {
    return guarded([&]() -> DbResult<void> {
        const auto now = now_rfc3339();
        exec_one(db, s.remove.c_str(), {id, now});
        return {};
    });
}

// Snapshots first, then the account; no transaction, so a failing second step leaves the first.
DbResult<void> delete_completely(StatementCache& db, const PlatformSql& s, std::string_view id) {
    return guarded([&]() -> DbResult<void> {
        exec_sql(db, s.delete_trend.c_str(), {id});
        exec_one(db, s.delete_account.c_str(), {id});
        return {};
    });
}

DbResult<std::uint64_t> prune(StatementCache& db, const PlatformSql& s, std::string_view cutoff) {
    return guarded([&] {
        auto deleted = exec_sql(db, s.prune.c_str(), {cutoff});
        if (deleted > 0)
            spdlog::info("[DB] pruned {} {} rows older than {}", deleted, s.log_name, cutoff);
        return DbResult<std::uint64_t>(static_cast<std::uint64_t>(deleted));
    });
}

DbResult<void> exec_void(StatementCache& db, const char* sql, std::initializer_list<SqlValue> params) {
    return guarded([&]() -> DbResult<void> {
        exec_sql(db, sql, params);
        return {};
    });
}

// A first snapshot of an add; its failure is logged and the add still succeeds.
void initial_trend(DbResult<void> inserted, std::string_view operation) {
    if (!inserted)
        spdlog::warn("[DB] {}: initial trend insert failed: {}", operation, inserted.error().message);
}

// ---------------------------------------------------------------- Xiaohongshu

const PlatformSql& xhs() {
    static const PlatformSql s(
        "xhs", "xhs_user_id", fmt::format("xhs_user_id, nickname, avatar_url, \"desc\", ip_location, red_id, {}", kTail),
        "id, xhs_user_id, nickname, avatar_url, \"desc\", ip_location, fans_count, follows_count, likes_count, "
        "last_online_time, created_at",
        fmt::format("xhs_user_id, nickname, avatar_url, \"desc\", ip_location, {}", kListedTail),
        "fans_count, follows_count, likes_count");
    return s;
}

XhsAccountRecord read_xhs(const Row& r) {
    return {r.text(0),     r.opt_text(1), r.opt_text(2),  r.opt_text(3),  r.opt_text(4), r.opt_text(5), flag(r, 6),
            r.opt_text(7), r.opt_text(8), r.opt_text(9), r.opt_text(10), r.opt_text(11), r.text(12),   r.text(13)};
}
XhsAccountTrendRecord read_xhs_trend(const Row& r) {
    return {r.integer(0),     r.text(1),        r.opt_text(2),     r.opt_text(3), r.opt_text(4), r.opt_text(5),
            r.opt_integer(6), r.opt_integer(7), r.opt_integer(8), r.opt_text(9), r.text(10)};
}
XhsAccountWithLatestTrend read_xhs_listed(const Row& r) {
    return {r.text(0),      r.opt_text(1),     r.opt_text(2),     r.opt_text(3),     r.opt_text(4), flag(r, 5),
            r.opt_text(6),  r.opt_text(7),     r.opt_text(8),     r.opt_text(9),     r.text(10),    r.text(11),
            r.opt_integer(12), r.opt_integer(13), r.opt_integer(14), r.opt_text(15)};
}

// ---------------------------------------------------------------- Instagram

const PlatformSql& ig() {
    static const PlatformSql s(
        "ig", "ig_user_id", fmt::format("ig_user_id, username, full_name, avatar_url, bio, website, {}", kTail),
        "id, ig_user_id, username, full_name, avatar_url, followers_count, following_count, media_count, is_private, "
        "is_verified, last_online_time, created_at",
        fmt::format("ig_user_id, username, full_name, avatar_url, bio, {}", kListedTail),
        "followers_count, following_count, media_count");
    return s;
}

IgAccountRecord read_ig(const Row& r) {
    return {r.text(0),     r.opt_text(1), r.opt_text(2),  r.opt_text(3),  r.opt_text(4), r.opt_text(5), flag(r, 6),
            r.opt_text(7), r.opt_text(8), r.opt_text(9), r.opt_text(10), r.opt_text(11), r.text(12),   r.text(13)};
}
IgAccountTrendRecord read_ig_trend(const Row& r) {
    return {r.integer(0),     r.text(1),        r.opt_text(2),   r.opt_text(3),   r.opt_text(4),  r.opt_integer(5),
            r.opt_integer(6), r.opt_integer(7), opt_flag(r, 8), opt_flag(r, 9), r.opt_text(10), r.text(11)};
}
IgAccountWithLatestTrend read_ig_listed(const Row& r) {
    return {r.text(0),         r.opt_text(1),     r.opt_text(2),     r.opt_text(3),  r.opt_text(4), flag(r, 5),
            r.opt_text(6),     r.opt_text(7),     r.opt_text(8),     r.opt_text(9),  r.text(10),    r.text(11),
            r.opt_integer(12), r.opt_integer(13), r.opt_integer(14), r.opt_text(15)};
}

// ---------------------------------------------------------------- Douyin

const PlatformSql& douyin() {
    static const PlatformSql s(
        "douyin", "douyin_user_id",
        fmt::format("douyin_user_id, nickname, avatar_url, sec_uid, short_id, \"desc\", ip_location, {}", kTail),
        "id, douyin_user_id, nickname, avatar_url, \"desc\", ip_location, fans_count, follows_count, like_count, "
        "last_online_time, created_at",
        fmt::format("douyin_user_id, nickname, avatar_url, sec_uid, short_id, \"desc\", ip_location, {}", kListedTail),
        "fans_count, follows_count, like_count");
    return s;
}

DouyinAccountRecord read_douyin(const Row& r) {
    return {r.text(0),     r.opt_text(1),  r.opt_text(2),  r.opt_text(3),  r.opt_text(4),
            r.opt_text(5), r.opt_text(6),  flag(r, 7),     r.opt_text(8),  r.opt_text(9),
            r.opt_text(10), r.opt_text(11), r.opt_text(12), r.text(13),     r.text(14)};
}
DouyinAccountTrendRecord read_douyin_trend(const Row& r) {
    return {r.integer(0),     r.text(1),        r.opt_text(2),     r.opt_text(3), r.opt_text(4), r.opt_text(5),
            r.opt_integer(6), r.opt_integer(7), r.opt_integer(8), r.opt_text(9), r.text(10)};
}
DouyinAccountWithLatestTrend read_douyin_listed(const Row& r) {
    return {r.text(0),      r.opt_text(1),  r.opt_text(2),     r.opt_text(3),     r.opt_text(4),     r.opt_text(5),
            r.opt_text(6),  flag(r, 7),     r.opt_text(8),     r.opt_text(9),     r.opt_text(10),    r.opt_text(11),
            r.text(12),     r.text(13),     r.opt_integer(14), r.opt_integer(15), r.opt_integer(16), r.opt_text(17)};
}

// ---------------------------------------------------------------- TikTok

const PlatformSql& tiktok() {
    static const PlatformSql s(
        "tiktok", "tiktok_user_id",
        fmt::format("tiktok_user_id, nickname, avatar_url, sec_uid, unique_id, signature, verified, private_account, {}",
                    kTail),
        "id, tiktok_user_id, nickname, avatar_url, signature, follower_count, following_count, digg_count, "
        "video_count, friend_count, last_online_time, created_at",
        fmt::format("tiktok_user_id, nickname, avatar_url, sec_uid, unique_id, signature, verified, private_account, {}",
                    kListedTail),
        "follower_count, following_count, digg_count, video_count, friend_count");
    return s;
}

TikTokAccountRecord read_tiktok(const Row& r) {
    return {r.text(0),      r.opt_text(1),  r.opt_text(2),  r.opt_text(3),  r.opt_text(4),  r.opt_text(5),
            flag(r, 6),     flag(r, 7),     flag(r, 8),     r.opt_text(9),  r.opt_text(10), r.opt_text(11),
            r.opt_text(12), r.opt_text(13), r.text(14),     r.text(15)};
}
TikTokAccountTrendRecord read_tiktok_trend(const Row& r) {
    return {r.integer(0),     r.text(1),        r.opt_text(2),    r.opt_text(3),  r.opt_text(4),  r.opt_integer(5),
            r.opt_integer(6), r.opt_integer(7), r.opt_integer(8), r.opt_integer(9), r.opt_text(10), r.text(11)};
}
TikTokAccountWithLatestTrend read_tiktok_listed(const Row& r) {
    return {r.text(0),         r.opt_text(1),     r.opt_text(2),     r.opt_text(3),     r.opt_text(4),
            r.opt_text(5),     flag(r, 6),        flag(r, 7),        flag(r, 8),        r.opt_text(9),
            r.opt_text(10),    r.opt_text(11),    r.opt_text(12),    r.text(13),        r.text(14),
            r.opt_integer(15), r.opt_integer(16), r.opt_integer(17), r.opt_integer(18), r.opt_integer(19),
            r.opt_text(20)};
}

// ---------------------------------------------------------------- Facebook

const PlatformSql& facebook() {
    static const PlatformSql s(
        "facebook", "facebook_user_id", fmt::format("facebook_user_id, display_name, avatar_url, bio, {}", kTail),
        "id, facebook_user_id, display_name, avatar_url, bio, follower_count, following_count, last_online_time, "
        "created_at",
        fmt::format("facebook_user_id, display_name, avatar_url, bio, {}", kListedTail),
        "follower_count, following_count", "is_managed DESC, COALESCE(managed_at, created_at) DESC");
    return s;
}

FacebookAccountRecord read_facebook(const Row& r) {
    return {r.text(0),     r.opt_text(1), r.opt_text(2), r.opt_text(3), flag(r, 4), r.opt_text(5),
            r.opt_text(6), r.opt_text(7), r.opt_text(8), r.opt_text(9), r.text(10), r.text(11)};
}
FacebookAccountTrendRecord read_facebook_trend(const Row& r) {
    return {r.integer(0),     r.text(1),        r.opt_text(2), r.opt_text(3), r.opt_text(4),
            r.opt_integer(5), r.opt_integer(6), r.opt_text(7), r.text(8)};
}
FacebookAccountWithLatestTrend read_facebook_listed(const Row& r) {
    return {r.text(0),     r.opt_text(1), r.opt_text(2), r.opt_text(3),     flag(r, 4),        r.opt_text(5),
            r.opt_text(6), r.opt_text(7), r.opt_text(8), r.text(9),         r.text(10),        r.opt_integer(11),
            r.opt_integer(12), r.opt_text(13)};
}

// ---------------------------------------------------------------- WeChat Channels

const PlatformSql& wechat() {
    static const PlatformSql s(
        "wechat_channels", "sph_user_id",
        fmt::format("sph_user_id, finder_username, nickname, avatar_url, cover_url, signature, admin_nickname, {}",
                    kTail),
        "id, sph_user_id, nickname, avatar_url, signature, feeds_count, fans_count, raw_json, last_online_time, "
        "created_at",
        fmt::format("sph_user_id, finder_username, nickname, avatar_url, cover_url, signature, admin_nickname, {}",
                    kListedTail),
        "feeds_count, fans_count");
    return s;
}

WechatChannelsAccountRecord read_wechat(const Row& r) {
    return {r.text(0),     r.opt_text(1),  r.opt_text(2),  r.opt_text(3),  r.opt_text(4),
            r.opt_text(5), r.opt_text(6),  flag(r, 7),     r.opt_text(8),  r.opt_text(9),
            r.opt_text(10), r.opt_text(11), r.opt_text(12), r.text(13),     r.text(14)};
}
WechatChannelsAccountTrendRecord read_wechat_trend(const Row& r) {
    return {r.integer(0),     r.text(1),        r.opt_text(2), r.opt_text(3), r.opt_text(4),
            r.opt_integer(5), r.opt_integer(6), r.opt_text(7), r.opt_text(8), r.text(9)};
}
WechatChannelsAccountWithLatestTrend read_wechat_listed(const Row& r) {
    return {r.text(0),      r.opt_text(1),  r.opt_text(2),  r.opt_text(3),     r.opt_text(4),     r.opt_text(5),
            r.opt_text(6),  flag(r, 7),     r.opt_text(8),  r.opt_text(9),     r.opt_text(10),    r.opt_text(11),
            r.text(12),     r.text(13),     r.opt_integer(14), r.opt_integer(15), r.opt_text(16)};
}

// Compact JSON with every object's keys in byte order; absent when it cannot be written.
OptText sorted_compact_json(const std::optional<util::Json>& raw) {
    if (!raw)
        return std::nullopt;
    try {
        return nlohmann::json::parse(raw->dump()).dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// ================================================================ Xiaohongshu

DbResult<std::vector<XhsAccountRecord>> TaskDatabase::get_all_xhs_accounts() {
    return list(impl_->statements, xhs().all, {}, read_xhs);
}
DbResult<std::optional<XhsAccountRecord>> TaskDatabase::get_xhs_account_by_id(std::string_view id) {
    return one(impl_->statements, xhs().by_id, {id}, read_xhs);
}
DbResult<std::optional<XhsAccountTrendRecord>> TaskDatabase::get_latest_xhs_account_trend(std::string_view id) {
    return one(impl_->statements, xhs().latest, {id}, read_xhs_trend);
}
DbResult<std::vector<XhsAccountTrendRecord>> TaskDatabase::get_xhs_account_trend_snapshots(std::string_view id,
                                                                                          std::int32_t hours) {
    return window(impl_->statements, xhs(), id, hours, read_xhs_trend);
}
DbResult<std::vector<XhsAccountWithLatestTrend>> TaskDatabase::get_xhs_accounts_with_latest_trend() {
    return list(impl_->statements, xhs().with_latest, {}, read_xhs_listed);
}

DbResult<void> TaskDatabase::add_xhs_account_to_management(std::string_view id, const XhsAccountAdd& a) {
    const auto now = now_rfc3339();
    RDZ_TRY_VOID(exec_void(
        impl_->statements,
        "INSERT INTO xhs_accounts (xhs_user_id, nickname, avatar_url, \"desc\", ip_location, red_id, is_managed, "
        "managed_at, unmanaged_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, NULL, ?7, ?7) ON "
        "CONFLICT(xhs_user_id) DO UPDATE SET nickname = COALESCE(excluded.nickname, nickname), avatar_url = "
        "COALESCE(excluded.avatar_url, avatar_url), \"desc\" = COALESCE(excluded.\"desc\", \"desc\"), ip_location = "
        "COALESCE(excluded.ip_location, ip_location), red_id = COALESCE(excluded.red_id, red_id), is_managed = 1, "
        "managed_at = excluded.managed_at, unmanaged_at = NULL, updated_at = excluded.updated_at",
        {id, a.nickname, a.avatar_url, a.desc, a.ip_location, a.red_id, now}));
    if (a.fans_count || a.follows_count || a.likes_count) {
        XhsAccountTrendRecord first{0,           std::string(id), a.nickname,      a.avatar_url,
                                    a.desc,      a.ip_location,   a.fans_count,    a.follows_count,
                                    a.likes_count, now,           now};
        initial_trend(insert_xhs_account_trend(first), "add_xhs_account_to_management");
    }
    return {};
}

DbResult<void> TaskDatabase::upsert_xhs_account_with_instance(std::string_view id, const XhsAccountSighting& s) {
    const auto now = now_rfc3339();
    return exec_void(
        impl_->statements,
        "INSERT INTO xhs_accounts (xhs_user_id, nickname, avatar_url, \"desc\", ip_location, red_id, "
        "last_online_time, instance_id, instance_name, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
        "NULLIF(?8, ''), NULLIF(?9, ''), ?7, ?7) ON CONFLICT(xhs_user_id) DO UPDATE SET nickname = "
        "excluded.nickname, avatar_url = excluded.avatar_url, \"desc\" = excluded.\"desc\", ip_location = "
        "excluded.ip_location, red_id = excluded.red_id, instance_id = COALESCE(excluded.instance_id, instance_id), "
        "instance_name = CASE WHEN excluded.instance_id IS NULL THEN instance_name ELSE excluded.instance_name END, "
        "last_online_time = excluded.last_online_time, updated_at = excluded.updated_at",
        {id, s.nickname, s.avatar_url, s.desc, s.ip_location, s.red_id, now, s.instance_id, s.instance_name});
}

DbResult<void> TaskDatabase::refresh_xhs_account_profile_from_ping(std::string_view id, std::string_view nickname,
                                                                   const OptText& avatar_url) {
    const auto now = now_rfc3339();
    return exec_void(impl_->statements,
                     "UPDATE xhs_accounts SET nickname = ?2, avatar_url = COALESCE(?3, avatar_url), last_online_time "
                     "= ?4, updated_at = ?4 WHERE xhs_user_id = ?1 AND (COALESCE(nickname, '') <> ?2 OR (?3 IS NOT "
                     "NULL AND COALESCE(avatar_url, '') <> ?3))",
                     {id, nickname, avatar_url, now});
}

DbResult<void> TaskDatabase::remove_xhs_account_from_management(std::string_view id) {
    return remove_managed(impl_->statements, xhs(), id);
}
DbResult<void> TaskDatabase::delete_xhs_account_completely(std::string_view id) {
    return delete_completely(impl_->statements, xhs(), id);
}

DbResult<void> TaskDatabase::insert_xhs_account_trend(const XhsAccountTrendRecord& t) {
    return exec_void(impl_->statements,
                     "INSERT INTO xhs_account_trend (xhs_user_id, nickname, avatar_url, \"desc\", ip_location, "
                     "fans_count, follows_count, likes_count, last_online_time, created_at) VALUES (?1, ?2, ?3, ?4, "
                     "?5, ?6, ?7, ?8, ?9, ?10)",
                     {t.xhs_user_id, t.nickname, t.avatar_url, t.desc, t.ip_location, t.fans_count, t.follows_count,
                      t.likes_count, t.last_online_time, t.created_at});
}

DbResult<std::uint64_t> TaskDatabase::prune_xhs_account_trend(std::string_view cutoff) {
    return prune(impl_->statements, xhs(), cutoff);
}

// ================================================================ Instagram

DbResult<std::vector<IgAccountRecord>> TaskDatabase::get_all_ig_accounts() {
    return list(impl_->statements, ig().all, {}, read_ig);
}
DbResult<std::optional<IgAccountRecord>> TaskDatabase::get_ig_account_by_id(std::string_view id) {
    return one(impl_->statements, ig().by_id, {id}, read_ig);
}
DbResult<std::optional<IgAccountTrendRecord>> TaskDatabase::get_latest_ig_account_trend(std::string_view id) {
    return one(impl_->statements, ig().latest, {id}, read_ig_trend);
}
DbResult<std::vector<IgAccountTrendRecord>> TaskDatabase::get_ig_account_trend_snapshots(std::string_view id,
                                                                                        std::int32_t hours) {
    return window(impl_->statements, ig(), id, hours, read_ig_trend);
}
DbResult<std::vector<IgAccountWithLatestTrend>> TaskDatabase::get_ig_accounts_with_latest_trend() {
    return list(impl_->statements, ig().with_latest, {}, read_ig_listed);
}

DbResult<void> TaskDatabase::add_ig_account_to_management(std::string_view id) {
    const auto now = now_rfc3339();
    return guarded([&]() -> DbResult<void> {
        AccountStatement exists(impl_->statements, "SELECT 1 FROM ig_accounts WHERE ig_user_id = ?1", {id});
        if (exists.step())
            exec_sql(impl_->statements,
                     "UPDATE ig_accounts SET is_managed = 1, managed_at = ?2, unmanaged_at = NULL, updated_at = ?2 "
                     "WHERE ig_user_id = ?1",
                     {id, now});
        else
            exec_sql(impl_->statements,
                     "INSERT INTO ig_accounts (ig_user_id, is_managed, managed_at, created_at, updated_at) VALUES "
                     "(?1, 1, ?2, ?2, ?2)",
                     {id, now});
        return {};
    });
}

DbResult<void> TaskDatabase::upsert_ig_account_with_instance(std::string_view id, const IgAccountSighting& s) {
    const auto now = now_rfc3339();
    return exec_void(impl_->statements,
                     "INSERT INTO ig_accounts (ig_user_id, username, full_name, avatar_url, bio, last_online_time, "
                     "instance_id, instance_name, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULLIF(?7, "
                     "''), NULLIF(?8, ''), ?6, ?6) ON CONFLICT(ig_user_id) DO UPDATE SET username = "
                     "excluded.username, full_name = excluded.full_name, avatar_url = excluded.avatar_url, bio = "
                     "excluded.bio, instance_id = COALESCE(excluded.instance_id, instance_id), instance_name = CASE "
                     "WHEN excluded.instance_id IS NULL THEN instance_name ELSE excluded.instance_name END, "
                     "last_online_time = excluded.last_online_time, updated_at = excluded.updated_at",
                     {id, s.username, s.full_name, s.avatar_url, s.bio, now, s.instance_id, s.instance_name});
}

DbResult<void> TaskDatabase::refresh_ig_account_profile_from_ping(std::string_view id, const IgPingProfile& p) {
    const auto now = now_rfc3339();
    return exec_void(
        impl_->statements,
        "UPDATE ig_accounts SET username = ?2, full_name = COALESCE(?3, full_name), avatar_url = COALESCE(?4, "
        "avatar_url), last_online_time = ?5, updated_at = ?5 WHERE ig_user_id = ?1 AND (COALESCE(username, '') <> ?2 "
        "OR (?3 IS NOT NULL AND COALESCE(full_name, '') <> ?3) OR (?4 IS NOT NULL AND COALESCE(avatar_url, '') <> "
        "?4))",
        {id, p.username, p.full_name, p.avatar_url, now});
}

DbResult<void> TaskDatabase::remove_ig_account_from_management(std::string_view id) {
    return remove_managed(impl_->statements, ig(), id);
}
DbResult<void> TaskDatabase::delete_ig_account_completely(std::string_view id) {
    return delete_completely(impl_->statements, ig(), id);
}

DbResult<void> TaskDatabase::insert_ig_account_trend(const IgAccountTrendRecord& t) {
    return exec_void(impl_->statements,
                     "INSERT INTO ig_account_trend (ig_user_id, username, full_name, avatar_url, followers_count, "
                     "following_count, media_count, is_private, is_verified, last_online_time, created_at) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                     {t.ig_user_id, t.username, t.full_name, t.avatar_url, t.followers_count, t.following_count,
                      t.media_count, t.is_private, t.is_verified, t.last_online_time, t.created_at});
}

DbResult<std::uint64_t> TaskDatabase::prune_ig_account_trend(std::string_view cutoff) {
    return prune(impl_->statements, ig(), cutoff);
}

// ================================================================ Douyin

DbResult<std::vector<DouyinAccountRecord>> TaskDatabase::get_all_douyin_accounts() {
    return list(impl_->statements, douyin().all, {}, read_douyin);
}
DbResult<std::optional<DouyinAccountRecord>> TaskDatabase::get_douyin_account_by_id(std::string_view id) {
    return one(impl_->statements, douyin().by_id, {id}, read_douyin);
}
DbResult<std::optional<DouyinAccountTrendRecord>> TaskDatabase::get_latest_douyin_account_trend(std::string_view id) {
    return one(impl_->statements, douyin().latest, {id}, read_douyin_trend);
}
DbResult<std::vector<DouyinAccountTrendRecord>> TaskDatabase::get_douyin_account_trend_snapshots(std::string_view id,
                                                                                                std::int32_t hours) {
    return window(impl_->statements, douyin(), id, hours, read_douyin_trend);
}
DbResult<std::vector<DouyinAccountWithLatestTrend>> TaskDatabase::get_douyin_accounts_with_latest_trend() {
    return list(impl_->statements, douyin().with_latest, {}, read_douyin_listed);
}

DbResult<void> TaskDatabase::add_douyin_account_to_management(std::string_view id, const DouyinAccountAdd& a) {
    const auto now = now_rfc3339();
    RDZ_TRY_VOID(exec_void(
        impl_->statements,
        "INSERT INTO douyin_accounts (douyin_user_id, nickname, avatar_url, sec_uid, short_id, \"desc\", ip_location, "
        "instance_id, instance_name, is_managed, managed_at, unmanaged_at, created_at, updated_at) VALUES (?1, ?2, "
        "?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, ?10, NULL, ?10, ?10) ON CONFLICT(douyin_user_id) DO UPDATE SET nickname = "
        "COALESCE(excluded.nickname, nickname), avatar_url = COALESCE(excluded.avatar_url, avatar_url), sec_uid = "
        "COALESCE(excluded.sec_uid, sec_uid), short_id = COALESCE(excluded.short_id, short_id), \"desc\" = "
        "COALESCE(excluded.\"desc\", \"desc\"), ip_location = COALESCE(excluded.ip_location, ip_location), "
        "instance_id = COALESCE(excluded.instance_id, instance_id), instance_name = COALESCE(excluded.instance_name, "
        "instance_name), is_managed = 1, managed_at = excluded.managed_at, unmanaged_at = NULL, updated_at = "
        "excluded.updated_at",
        {id, a.nickname, a.avatar_url, a.sec_uid, a.short_id, a.desc, a.ip_location, a.instance_id, a.instance_name,
         now}));
    if (a.fans_count || a.follows_count || a.like_count) {
        DouyinAccountTrendRecord first{0,           std::string(id), a.nickname,   a.avatar_url,
                                       a.desc,      a.ip_location,   a.fans_count, a.follows_count,
                                       a.like_count, now,            now};
        initial_trend(insert_douyin_account_trend(first), "add_douyin_account_to_management");
    }
    return {};
}

DbResult<void> TaskDatabase::upsert_douyin_account_with_instance(std::string_view id, const DouyinAccountSighting& s) {
    const auto now = now_rfc3339();
    return exec_void(
        impl_->statements,
        "INSERT INTO douyin_accounts (douyin_user_id, nickname, avatar_url, sec_uid, short_id, \"desc\", ip_location, "
        "instance_id, instance_name, last_online_time, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
        "?8, ?9, ?10, ?10, ?10) ON CONFLICT(douyin_user_id) DO UPDATE SET nickname = excluded.nickname, avatar_url = "
        "COALESCE(excluded.avatar_url, avatar_url), sec_uid = COALESCE(excluded.sec_uid, sec_uid), short_id = "
        "COALESCE(excluded.short_id, short_id), \"desc\" = COALESCE(excluded.\"desc\", \"desc\"), ip_location = "
        "COALESCE(excluded.ip_location, ip_location), instance_id = excluded.instance_id, instance_name = "
        "excluded.instance_name, last_online_time = excluded.last_online_time, updated_at = excluded.updated_at",
        {id, s.nickname, s.avatar_url, s.sec_uid, s.short_id, s.desc, s.ip_location, s.instance_id, s.instance_name,
         now});
}

DbResult<void> TaskDatabase::refresh_douyin_account_profile_from_ping(std::string_view id, const DouyinPingProfile& p) {
    const auto now = now_rfc3339();
    return exec_void(
        impl_->statements,
        "UPDATE douyin_accounts SET nickname = ?2, avatar_url = COALESCE(?3, avatar_url), sec_uid = COALESCE(?4, "
        "sec_uid), short_id = COALESCE(?5, short_id), instance_id = ?6, instance_name = ?7, last_online_time = ?8, "
        "updated_at = ?8 WHERE douyin_user_id = ?1 AND (COALESCE(nickname, '') <> ?2 OR (?3 IS NOT NULL AND "
        "COALESCE(avatar_url, '') <> ?3) OR (?4 IS NOT NULL AND COALESCE(sec_uid, '') <> ?4) OR (?5 IS NOT NULL AND "
        "COALESCE(short_id, '') <> ?5) OR COALESCE(instance_id, '') <> ?6 OR COALESCE(instance_name, '') <> ?7)",
        {id, p.nickname, p.avatar_url, p.sec_uid, p.short_id, p.instance_id, p.instance_name, now});
}

DbResult<void> TaskDatabase::remove_douyin_account_from_management(std::string_view id) {
    return remove_managed(impl_->statements, douyin(), id);
}
DbResult<void> TaskDatabase::delete_douyin_account_completely(std::string_view id) {
    return delete_completely(impl_->statements, douyin(), id);
}

DbResult<void> TaskDatabase::insert_douyin_account_trend(const DouyinAccountTrendRecord& t) {
    return exec_void(impl_->statements,
                     "INSERT INTO douyin_account_trend (douyin_user_id, nickname, avatar_url, \"desc\", ip_location, "
                     "fans_count, follows_count, like_count, last_online_time, created_at) VALUES (?1, ?2, ?3, ?4, "
                     "?5, ?6, ?7, ?8, ?9, ?10)",
                     {t.douyin_user_id, t.nickname, t.avatar_url, t.desc, t.ip_location, t.fans_count,
                      t.follows_count, t.like_count, t.last_online_time, t.created_at});
}

DbResult<std::uint64_t> TaskDatabase::prune_douyin_account_trend(std::string_view cutoff) {
    return prune(impl_->statements, douyin(), cutoff);
}

// ================================================================ TikTok

DbResult<std::vector<TikTokAccountRecord>> TaskDatabase::get_all_tiktok_accounts() {
    return list(impl_->statements, tiktok().all, {}, read_tiktok);
}
DbResult<std::optional<TikTokAccountRecord>> TaskDatabase::get_tiktok_account_by_id(std::string_view id) {
    return one(impl_->statements, tiktok().by_id, {id}, read_tiktok);
}
DbResult<std::optional<TikTokAccountTrendRecord>> TaskDatabase::get_latest_tiktok_account_trend(std::string_view id) {
    return one(impl_->statements, tiktok().latest, {id}, read_tiktok_trend);
}
DbResult<std::vector<TikTokAccountTrendRecord>> TaskDatabase::get_tiktok_account_trend_snapshots(std::string_view id,
                                                                                                std::int32_t hours) {
    return window(impl_->statements, tiktok(), id, hours, read_tiktok_trend);
}
DbResult<std::vector<TikTokAccountWithLatestTrend>> TaskDatabase::get_tiktok_accounts_with_latest_trend() {
    return list(impl_->statements, tiktok().with_latest, {}, read_tiktok_listed);
}

DbResult<void> TaskDatabase::add_tiktok_account_to_management(std::string_view id, const TikTokAccountAdd& a) {
    const auto now = now_rfc3339();
    RDZ_TRY_VOID(exec_void(
        impl_->statements,
        "INSERT INTO tiktok_accounts (tiktok_user_id, nickname, avatar_url, sec_uid, unique_id, signature, verified, "
        "private_account, instance_id, instance_name, is_managed, managed_at, unmanaged_at, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1, ?11, NULL, ?11, ?11) ON CONFLICT(tiktok_user_id) DO "
        "UPDATE SET nickname = COALESCE(excluded.nickname, nickname), avatar_url = COALESCE(excluded.avatar_url, "
        "avatar_url), sec_uid = COALESCE(excluded.sec_uid, sec_uid), unique_id = COALESCE(excluded.unique_id, "
        "unique_id), signature = COALESCE(excluded.signature, signature), verified = excluded.verified, "
        "private_account = excluded.private_account, instance_id = COALESCE(excluded.instance_id, instance_id), "
        "instance_name = COALESCE(excluded.instance_name, instance_name), is_managed = 1, managed_at = "
        "excluded.managed_at, unmanaged_at = NULL, updated_at = excluded.updated_at",
        {id, a.nickname, a.avatar_url, a.sec_uid, a.unique_id, a.signature, a.verified, a.private_account,
         a.instance_id, a.instance_name, now}));
    if (a.follower_count || a.following_count || a.digg_count || a.video_count || a.friend_count) {
        TikTokAccountTrendRecord first{0,
                                       std::string(id),
                                       a.nickname,
                                       a.avatar_url,
                                       a.signature,
                                       a.follower_count,
                                       a.following_count,
                                       a.digg_count,
                                       a.video_count,
                                       a.friend_count,
                                       now,
                                       now};
        initial_trend(insert_tiktok_account_trend(first), "add_tiktok_account_to_management");
    }
    return {};
}

DbResult<void> TaskDatabase::upsert_tiktok_account_with_instance(std::string_view id, const TikTokAccountSighting& s) {
    const auto now = now_rfc3339();
    return exec_void(
        impl_->statements,
        "INSERT INTO tiktok_accounts (tiktok_user_id, nickname, avatar_url, sec_uid, unique_id, signature, verified, "
        "private_account, instance_id, instance_name, last_online_time, created_at, updated_at) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11, ?11) ON CONFLICT(tiktok_user_id) DO UPDATE SET nickname = "
        "excluded.nickname, avatar_url = COALESCE(excluded.avatar_url, avatar_url), sec_uid = "
        "COALESCE(excluded.sec_uid, sec_uid), unique_id = COALESCE(excluded.unique_id, unique_id), signature = "
        "COALESCE(excluded.signature, signature), verified = excluded.verified, private_account = "
        "excluded.private_account, instance_id = excluded.instance_id, instance_name = excluded.instance_name, "
        "last_online_time = excluded.last_online_time, updated_at = excluded.updated_at",
        {id, s.nickname, s.avatar_url, s.sec_uid, s.unique_id, s.signature, s.verified, s.private_account,
         s.instance_id, s.instance_name, now});
}

DbResult<void> TaskDatabase::refresh_tiktok_account_profile_from_ping(std::string_view id, const TikTokPingProfile& p) {
    const auto now = now_rfc3339();
    return exec_void(
        impl_->statements,
        "UPDATE tiktok_accounts SET nickname = ?2, avatar_url = COALESCE(?3, avatar_url), sec_uid = COALESCE(?4, "
        "sec_uid), unique_id = COALESCE(?5, unique_id), instance_id = ?6, instance_name = ?7, last_online_time = ?8, "
        "updated_at = ?8 WHERE tiktok_user_id = ?1 AND (COALESCE(nickname, '') <> ?2 OR (?3 IS NOT NULL AND "
        "COALESCE(avatar_url, '') <> ?3) OR (?4 IS NOT NULL AND COALESCE(sec_uid, '') <> ?4) OR (?5 IS NOT NULL AND "
        "COALESCE(unique_id, '') <> ?5) OR COALESCE(instance_id, '') <> ?6 OR COALESCE(instance_name, '') <> ?7)",
        {id, p.nickname, p.avatar_url, p.sec_uid, p.unique_id, p.instance_id, p.instance_name, now});
}

DbResult<void> TaskDatabase::remove_tiktok_account_from_management(std::string_view id) {
    return remove_managed(impl_->statements, tiktok(), id);
}
DbResult<void> TaskDatabase::delete_tiktok_account_completely(std::string_view id) {
    return delete_completely(impl_->statements, tiktok(), id);
}

DbResult<void> TaskDatabase::insert_tiktok_account_trend(const TikTokAccountTrendRecord& t) {
    return exec_void(impl_->statements,
                     "INSERT INTO tiktok_account_trend (tiktok_user_id, nickname, avatar_url, signature, "
                     "follower_count, following_count, digg_count, video_count, friend_count, last_online_time, "
                     "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                     {t.tiktok_user_id, t.nickname, t.avatar_url, t.signature, t.follower_count, t.following_count,
                      t.digg_count, t.video_count, t.friend_count, t.last_online_time, t.created_at});
}

DbResult<std::uint64_t> TaskDatabase::prune_tiktok_account_trend(Clock::time_point cutoff) {
    return prune(impl_->statements, tiktok(), format_rfc3339(cutoff));
}

// ================================================================ Facebook

DbResult<std::vector<FacebookAccountRecord>> TaskDatabase::get_all_facebook_accounts() {
    return list(impl_->statements, facebook().all, {}, read_facebook);
}
DbResult<std::optional<FacebookAccountRecord>> TaskDatabase::get_facebook_account_by_id(std::string_view id) {
    return one(impl_->statements, facebook().by_id, {id}, read_facebook);
}
DbResult<std::optional<FacebookAccountTrendRecord>> TaskDatabase::get_latest_facebook_account_trend(
    std::string_view id) {
    return one(impl_->statements, facebook().latest, {id}, read_facebook_trend);
}
DbResult<std::vector<FacebookAccountTrendRecord>> TaskDatabase::get_facebook_account_trend_snapshots(
    std::string_view id, std::int32_t hours) {
    return window(impl_->statements, facebook(), id, hours, read_facebook_trend);
}
DbResult<std::vector<FacebookAccountWithLatestTrend>> TaskDatabase::get_facebook_accounts_with_latest_trend() {
    return list(impl_->statements, facebook().with_latest, {}, read_facebook_listed);
}

DbResult<void> TaskDatabase::add_facebook_account_to_management(std::string_view id, const FacebookAccountAdd& a) {
    const auto now = now_rfc3339();
    return exec_void(
        impl_->statements,
        "INSERT INTO facebook_accounts (facebook_user_id, display_name, avatar_url, bio, instance_id, instance_name, "
        "is_managed, managed_at, unmanaged_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, NULL, "
        "?7, ?7) ON CONFLICT(facebook_user_id) DO UPDATE SET display_name = COALESCE(excluded.display_name, "
        "display_name), avatar_url = COALESCE(excluded.avatar_url, avatar_url), bio = COALESCE(excluded.bio, bio), "
        "instance_id = COALESCE(excluded.instance_id, instance_id), instance_name = COALESCE(excluded.instance_name, "
        "instance_name), is_managed = 1, managed_at = excluded.managed_at, unmanaged_at = NULL, updated_at = "
        "excluded.updated_at",
        {id, a.display_name, a.avatar_url, a.bio, a.instance_id, a.instance_name, now});
}

DbResult<void> TaskDatabase::upsert_facebook_account_with_instance(std::string_view id,
                                                                   const FacebookAccountSighting& s) {
    const auto now = now_rfc3339();
    return exec_void(
        impl_->statements,
        "INSERT INTO facebook_accounts (facebook_user_id, display_name, avatar_url, bio, instance_id, instance_name, "
        "last_online_time, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?7) ON "
        "CONFLICT(facebook_user_id) DO UPDATE SET display_name = excluded.display_name, avatar_url = "
        "COALESCE(excluded.avatar_url, avatar_url), bio = COALESCE(excluded.bio, bio), instance_id = "
        "excluded.instance_id, instance_name = excluded.instance_name, last_online_time = excluded.last_online_time, "
        "updated_at = excluded.updated_at",
        {id, s.display_name, s.avatar_url, s.bio, s.instance_id, s.instance_name, now});
}

DbResult<void> TaskDatabase::refresh_facebook_account_profile_from_ping(std::string_view id,
                                                                        const FacebookPingProfile& p) {
    const auto now = now_rfc3339();
    return exec_void(
        impl_->statements,
        "UPDATE facebook_accounts SET display_name = ?2, avatar_url = COALESCE(?3, avatar_url), instance_id = ?4, "
        "instance_name = ?5, last_online_time = ?6, updated_at = ?6 WHERE facebook_user_id = ?1 AND "
        "(COALESCE(display_name, '') <> ?2 OR (?3 IS NOT NULL AND COALESCE(avatar_url, '') <> ?3) OR "
        "COALESCE(instance_id, '') <> ?4 OR COALESCE(instance_name, '') <> ?5)",
        {id, p.display_name, p.avatar_url, p.instance_id, p.instance_name, now});
}

DbResult<void> TaskDatabase::remove_facebook_account_from_management(std::string_view id) {
    return remove_managed(impl_->statements, facebook(), id);
}
DbResult<void> TaskDatabase::delete_facebook_account_completely(std::string_view id) {
    return delete_completely(impl_->statements, facebook(), id);
}

DbResult<void> TaskDatabase::insert_facebook_account_trend(const FacebookAccountTrendRecord& t) {
    return exec_void(impl_->statements,
                     "INSERT INTO facebook_account_trend (facebook_user_id, display_name, avatar_url, bio, "
                     "follower_count, following_count, last_online_time, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                     "?7, ?8)",
                     {t.facebook_user_id, t.display_name, t.avatar_url, t.bio, t.follower_count, t.following_count,
                      t.last_online_time, t.created_at});
}

DbResult<std::uint64_t> TaskDatabase::prune_facebook_account_trend(std::string_view cutoff) {
    return prune(impl_->statements, facebook(), cutoff);
}

// ================================================================ WeChat Channels

DbResult<std::vector<WechatChannelsAccountRecord>> TaskDatabase::get_all_wechat_channels_accounts() {
    return list(impl_->statements, wechat().all, {}, read_wechat);
}
DbResult<std::optional<WechatChannelsAccountRecord>> TaskDatabase::get_wechat_channels_account_by_id(
    std::string_view id) {
    return one(impl_->statements, wechat().by_id, {id}, read_wechat);
}
DbResult<std::optional<WechatChannelsAccountTrendRecord>> TaskDatabase::get_latest_wechat_channels_account_trend(
    std::string_view id) {
    return one(impl_->statements, wechat().latest, {id}, read_wechat_trend);
}
DbResult<std::vector<WechatChannelsAccountTrendRecord>> TaskDatabase::get_wechat_channels_account_trend_snapshots(
    std::string_view id, std::int32_t hours) {
    return window(impl_->statements, wechat(), id, hours, read_wechat_trend);
}
DbResult<std::vector<WechatChannelsAccountWithLatestTrend>> TaskDatabase::get_wechat_channels_accounts_with_latest_trend() {
    return list(impl_->statements, wechat().with_latest, {}, read_wechat_listed);
}

DbResult<void> TaskDatabase::add_wechat_channels_account_to_management(std::string_view id,
                                                                       const WechatChannelsAccountAdd& a) {
    const auto now = now_rfc3339();
    RDZ_TRY_VOID(exec_void(
        impl_->statements,
        "INSERT INTO wechat_channels_accounts (sph_user_id, nickname, avatar_url, finder_username, cover_url, "
        "signature, admin_nickname, instance_id, instance_name, is_managed, managed_at, unmanaged_at, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, ?10, NULL, ?10, ?10) ON CONFLICT(sph_user_id) DO "
        "UPDATE SET nickname = COALESCE(excluded.nickname, nickname), avatar_url = COALESCE(excluded.avatar_url, "
        "avatar_url), finder_username = COALESCE(excluded.finder_username, finder_username), cover_url = "
        "COALESCE(excluded.cover_url, cover_url), signature = COALESCE(excluded.signature, signature), "
        "admin_nickname = COALESCE(excluded.admin_nickname, admin_nickname), instance_id = "
        "COALESCE(excluded.instance_id, instance_id), instance_name = COALESCE(excluded.instance_name, "
        "instance_name), is_managed = 1, managed_at = excluded.managed_at, unmanaged_at = NULL, updated_at = "
        "excluded.updated_at",
        {id, a.nickname, a.avatar_url, a.finder_username, a.cover_url, a.signature, a.admin_nickname, a.instance_id,
         a.instance_name, now}));
    if (a.feeds_count || a.fans_count) {
        auto inserted = exec_void(impl_->statements,
                                  "INSERT INTO wechat_channels_account_trend (sph_user_id, nickname, avatar_url, "
                                  "signature, feeds_count, fans_count, raw_json, last_online_time, created_at) VALUES "
                                  "(?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7, ?7)",
                                  {id, a.nickname, a.avatar_url, a.signature, a.feeds_count, a.fans_count, now});
        initial_trend(std::move(inserted), "add_wechat_channels_account_to_management");
    }
    return {};
}

DbResult<void> TaskDatabase::upsert_wechat_channels_account_with_instance(std::string_view id,
                                                                          const WechatChannelsAccountSighting& s) {
    const auto now = now_rfc3339();
    return exec_void(
        impl_->statements,
        "INSERT INTO wechat_channels_accounts (sph_user_id, finder_username, nickname, avatar_url, cover_url, "
        "signature, admin_nickname, instance_id, instance_name, last_online_time, created_at, updated_at) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?10) ON CONFLICT(sph_user_id) DO UPDATE SET nickname = "
        "excluded.nickname, instance_id = excluded.instance_id, instance_name = excluded.instance_name, "
        "finder_username = COALESCE(excluded.finder_username, finder_username), avatar_url = "
        "COALESCE(excluded.avatar_url, avatar_url), cover_url = COALESCE(excluded.cover_url, cover_url), signature = "
        "COALESCE(excluded.signature, signature), admin_nickname = COALESCE(excluded.admin_nickname, admin_nickname), "
        "last_online_time = excluded.last_online_time, updated_at = excluded.updated_at",
        {id, s.finder_username, s.nickname, s.avatar_url, s.cover_url, s.signature, s.admin_nickname, s.instance_id,
         s.instance_name, now});
}

DbResult<void> TaskDatabase::refresh_wechat_channels_account_profile_from_ping(std::string_view id,
                                                                               const WechatChannelsPingProfile& p) {
    const auto now = now_rfc3339();
    return exec_void(
        impl_->statements,
        "UPDATE wechat_channels_accounts SET nickname = ?2, avatar_url = COALESCE(?3, avatar_url), finder_username = "
        "COALESCE(?4, finder_username), instance_id = ?5, instance_name = ?6, last_online_time = ?7, updated_at = ?7 "
        "WHERE sph_user_id = ?1 AND (COALESCE(nickname, '') <> ?2 OR (?3 IS NOT NULL AND COALESCE(avatar_url, '') <> "
        "?3) OR (?4 IS NOT NULL AND COALESCE(finder_username, '') <> ?4) OR COALESCE(instance_id, '') <> ?5 OR "
        "COALESCE(instance_name, '') <> ?6)",
        {id, p.nickname, p.avatar_url, p.finder_username, p.instance_id, p.instance_name, now});
}

DbResult<void> TaskDatabase::remove_wechat_channels_account_from_management(std::string_view id) {
    return remove_managed(impl_->statements, wechat(), id);
}

// One statement: the trend rows go with the account through the cascade.
DbResult<void> TaskDatabase::delete_wechat_channels_account_completely(std::string_view id) {
    return guarded([&]() -> DbResult<void> {
        exec_one(impl_->statements, wechat().delete_account.c_str(), {id});
        return {};
    });
}

DbResult<void> TaskDatabase::insert_wechat_channels_account_trend(std::string_view id,
                                                                  const WechatChannelsTrendInput& t) {
    const auto now = now_rfc3339();
    const auto raw = sorted_compact_json(t.raw);
    return exec_void(impl_->statements,
                     "INSERT INTO wechat_channels_account_trend (sph_user_id, nickname, avatar_url, signature, "
                     "feeds_count, fans_count, raw_json, last_online_time, created_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                     "?6, ?7, ?8, ?8)",
                     {id, t.nickname, t.avatar_url, t.signature, t.feeds_count, t.fans_count, raw, now});
}

DbResult<std::uint64_t> TaskDatabase::prune_wechat_channels_account_trend(std::string_view cutoff) {
    return prune(impl_->statements, wechat(), cutoff);
}

}  // namespace rudevezivi::task_database
