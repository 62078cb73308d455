// X accounts seen through the browser extension: `x_accounts` and `x_account_trend`.

#include "task_database/account_sql.hpp"

namespace rudevezivi::task_database {
namespace {

using namespace detail;

constexpr const char* kSnapshotColumns =
    "id, twitter_id, screen_name, display_name, avatar_url, description, is_verified, followers_count, "
    "following_count, tweet_count, favourites_count, listed_count, media_count, account_created_at, "
    "last_online_time, created_at";

AccountTrendSnapshot read_snapshot(const Row& r) {
    return AccountTrendSnapshot{r.integer(0),      r.text(1),         r.text(2),         r.text(3),
                                r.opt_text(4),     r.opt_text(5),     flag(r, 6),        r.opt_integer(7),
                                r.opt_integer(8),  r.opt_integer(9),  r.opt_integer(10), r.opt_integer(11),
                                r.opt_integer(12), r.opt_text(13),    r.opt_text(14),    r.text(15)};
}

constexpr const char* kRowColumns =
    "twitter_id, is_managed, managed_at, unmanaged_at, instance_id, extension_name, created_at, updated_at";

XAccountRow read_row(const Row& r) {
    return XAccountRow{r.text(0),     flag(r, 1),    r.opt_text(2), r.opt_text(3),
                       r.opt_text(4), r.opt_text(5), r.text(6),     r.text(7)};
}

std::string sql(std::string_view a, std::string_view b, std::string_view c = {}) {
    std::string out(a);
    out += b;
    out += c;
    return out;
}

void insert_snapshot(StatementCache& db, const TwitterBasicAccount& a) {
    const auto now = now_rfc3339();
    const auto seen = format_rfc3339(a.last_seen);
    exec_sql(db,
             "INSERT INTO x_account_trend (twitter_id, screen_name, display_name, avatar_url, description, "
             "is_verified, followers_count, following_count, tweet_count, favourites_count, listed_count, "
             "media_count, account_created_at, last_online_time, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
             "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?15)",
             {a.twitter_id, a.screen_name, a.display_name, a.avatar_url, a.description, a.is_verified,
              a.followers_count, a.following_count, a.tweet_count, a.favourites_count, a.listed_count, a.media_count,
              a.account_created_at, seen, now});
}

}  // namespace

std::string trend_window_cutoff(std::int64_t hours, Clock::time_point now) {
    // About 9,000 years either way stays inside the four-digit years of the timestamp text.
    constexpr std::int64_t kLimit = 9000LL * 366 * 24;
    if (hours > kLimit)
        return "";
    if (hours < -kLimit)
        return "~";
    return format_rfc3339(now - std::chrono::hours(hours));
}

DbResult<std::vector<XAccountRow>> TaskDatabase::get_managed_accounts() {
    return guarded([&] {
        static const auto q =
            sql("SELECT ", kRowColumns,
                " FROM x_accounts WHERE is_managed = 1 ORDER BY COALESCE(managed_at, created_at) DESC");
        return DbResult<std::vector<XAccountRow>>(query_all<XAccountRow>(impl_->statements, q.c_str(), {}, read_row));
    });
}

DbResult<std::optional<XAccountRow>> TaskDatabase::get_account_management_detail(std::string_view twitter_id) {
    return guarded([&] {
        static const auto q = sql("SELECT ", kRowColumns, " FROM x_accounts WHERE twitter_id = ?1");
        return DbResult<std::optional<XAccountRow>>(
            query_one<XAccountRow>(impl_->statements, q.c_str(), {twitter_id}, read_row));
    });
}

DbResult<void> TaskDatabase::add_account_to_management(const TwitterBasicAccount& account) {
    spdlog::info("[DB] add_account_to_management START for twitter_id: {}", account.twitter_id);
    const auto now = now_rfc3339();
    spdlog::info("[DB] Inserting into x_accounts table");
    RDZ_TRY_VOID(guarded([&]() -> DbResult<void> {
        exec_sql(impl_->statements,
                 "INSERT INTO x_accounts (twitter_id, is_managed, managed_at, unmanaged_at, created_at, updated_at) "
                 "VALUES (?1, 1, ?2, NULL, ?2, ?2) ON CONFLICT(twitter_id) DO UPDATE SET is_managed = 1, managed_at = "
                 "excluded.managed_at, unmanaged_at = NULL, updated_at = excluded.updated_at",
                 {account.twitter_id, now});
        return {};
    }));
    spdlog::info("[DB] x_accounts insert successful");
    spdlog::info("[DB] Inserting initial snapshot into x_account_trend table");
    RDZ_TRY_VOID(insert_account_snapshot(account));
    spdlog::info("[DB] x_account_trend insert successful");
    spdlog::info("[DB] add_account_to_management SUCCESS");
    return {};
}

DbResult<void> TaskDatabase::remove_account_from_management(std::string_view twitter_id) {
    return guarded([&]() -> DbResult<void> {
        const auto now = now_rfc3339();
        exec_sql(impl_->statements,
                 "UPDATE x_accounts SET is_managed = 0, unmanaged_at = ?2, updated_at = ?2 WHERE twitter_id = ?1",
                 {twitter_id, now});
        return {};
    });
}

DbResult<void> TaskDatabase::delete_account_completely(std::string_view twitter_id) {
    spdlog::info("[DB] delete_account_completely: twitter_id={}", twitter_id);
    return guarded([&]() -> DbResult<void> {
        auto accounts = exec_sql(impl_->statements, "DELETE FROM x_accounts WHERE twitter_id = ?1", {twitter_id});
        spdlog::info("[DB] Deleted {} rows from x_accounts", accounts);
        auto trend = exec_sql(impl_->statements, "DELETE FROM x_account_trend WHERE twitter_id = ?1", {twitter_id});
        spdlog::info("[DB] Deleted {} rows from x_account_trend", trend);
        spdlog::info("[DB] delete_account_completely: success");
        return {};
    });
}

DbResult<void> TaskDatabase::insert_account_snapshot(const TwitterBasicAccount& account) {
    return guarded([&]() -> DbResult<void> {
        insert_snapshot(impl_->statements, account);
        return {};
    });
}

DbResult<void> TaskDatabase::update_account_snapshot(const TwitterBasicAccount& a) {
    return guarded([&]() -> DbResult<void> {
        const auto now = now_rfc3339();
        const auto seen = format_rfc3339(a.last_seen);
        exec_sql(impl_->statements,
                 "UPDATE x_account_trend SET screen_name = ?2, display_name = ?3, avatar_url = ?4, description = ?5, "
                 "is_verified = ?6, followers_count = ?7, following_count = ?8, tweet_count = ?9, favourites_count = "
                 "?10, listed_count = ?11, media_count = ?12, account_created_at = ?13, last_online_time = ?14, "
                 "updated_at = ?15 WHERE id = (SELECT id FROM x_account_trend WHERE twitter_id = ?1 ORDER BY "
                 "created_at DESC LIMIT 1)",
                 {a.twitter_id, a.screen_name, a.display_name, a.avatar_url, a.description, a.is_verified,
                  a.followers_count, a.following_count, a.tweet_count, a.favourites_count, a.listed_count,
                  a.media_count, a.account_created_at, seen, now});
        return {};
    });
}

DbResult<void> TaskDatabase::refresh_twitter_account_display_from_ping(std::string_view twitter_id,
                                                                       std::string_view screen_name,
                                                                       std::string_view display_name,
                                                                       const OptText& avatar_url) {
    return guarded([&]() -> DbResult<void> {
        const auto now = now_rfc3339();
        exec_sql(impl_->statements,
                 "UPDATE x_account_trend SET screen_name = ?2, display_name = ?3, avatar_url = COALESCE(?4, "
                 "avatar_url), last_online_time = ?5, updated_at = ?5 WHERE id = (SELECT id FROM x_account_trend "
                 "WHERE twitter_id = ?1 ORDER BY created_at DESC, id DESC LIMIT 1) AND (screen_name <> ?2 OR "
                 "display_name <> ?3 OR (?4 IS NOT NULL AND COALESCE(avatar_url, '') <> ?4))",
                 {twitter_id, screen_name, display_name, avatar_url, now});
        return {};
    });
}

DbResult<std::optional<AccountTrendSnapshot>> TaskDatabase::get_latest_account_snapshot(std::string_view twitter_id) {
    spdlog::info("[DB] get_latest_account_snapshot START for twitter_id: {}", twitter_id);
    return guarded([&]() -> DbResult<std::optional<AccountTrendSnapshot>> {
        static const auto q = sql("SELECT ", kSnapshotColumns,
                                  " FROM x_account_trend WHERE twitter_id = ?1 ORDER BY created_at DESC, id DESC "
                                  "LIMIT 1");
        AccountStatement statement(impl_->statements, q.c_str(), {twitter_id});
        spdlog::info("[DB] Executing query for twitter_id: {}", twitter_id);
        if (!statement.step())
            return std::optional<AccountTrendSnapshot>{};
        spdlog::info("[DB] Found row in x_account_trend");
        return std::optional<AccountTrendSnapshot>{read_snapshot(statement.row())};
    });
}

DbResult<std::vector<AccountTrendSnapshot>> TaskDatabase::get_account_snapshots(std::string_view twitter_id,
                                                                                OptInt hours) {
    return guarded([&] {
        if (!hours) {
            static const auto q = sql("SELECT ", kSnapshotColumns,
                                      " FROM x_account_trend WHERE twitter_id = ?1 ORDER BY created_at DESC, id DESC "
                                      "LIMIT 50");
            return DbResult<std::vector<AccountTrendSnapshot>>(
                query_all<AccountTrendSnapshot>(impl_->statements, q.c_str(), {twitter_id}, read_snapshot));
        }
        static const auto q = sql("SELECT ", kSnapshotColumns,
                                  " FROM x_account_trend WHERE twitter_id = ?1 AND created_at >= ?2 ORDER BY "
                                  "created_at DESC, id DESC");
        const auto cutoff = trend_window_cutoff(*hours);
        return DbResult<std::vector<AccountTrendSnapshot>>(
            query_all<AccountTrendSnapshot>(impl_->statements, q.c_str(), {twitter_id, cutoff}, read_snapshot));
    });
}

DbResult<std::vector<AccountTrendSnapshot>> TaskDatabase::get_account_snapshots_before(std::string_view twitter_id,
                                                                                       std::string_view before) {
    return guarded([&] {
        static const auto q = sql("SELECT ", kSnapshotColumns,
                                  " FROM x_account_trend WHERE twitter_id = ?1 AND created_at < ?2 ORDER BY "
                                  "created_at DESC, id DESC LIMIT 1");
        return DbResult<std::vector<AccountTrendSnapshot>>(
            query_all<AccountTrendSnapshot>(impl_->statements, q.c_str(), {twitter_id, before}, read_snapshot));
    });
}

DbResult<OptText> TaskDatabase::get_account_last_snapshot_time(std::string_view twitter_id) {
    return guarded([&] {
        return DbResult<OptText>(query_one<std::string>(
            impl_->statements,
            "SELECT created_at FROM x_account_trend WHERE twitter_id = ?1 ORDER BY created_at DESC, id DESC LIMIT 1",
            {twitter_id}, [](const Row& r) { return r.text(0); }));
    });
}

DbResult<std::uint64_t> TaskDatabase::prune_x_account_trend_older_than(std::string_view cutoff) {
    return guarded([&] {
        auto deleted = exec_sql(impl_->statements, "DELETE FROM x_account_trend WHERE created_at < ?1", {cutoff});
        if (deleted > 0)
            spdlog::info("[DB] pruned {} x_account_trend rows older than {}", deleted, cutoff);
        return DbResult<std::uint64_t>(static_cast<std::uint64_t>(deleted));
    });
}

DbResult<std::vector<AccountWithLatestSnapshot>> TaskDatabase::get_managed_accounts_with_latest_snapshot() {
    return guarded([&] {
        return DbResult<std::vector<AccountWithLatestSnapshot>>(query_all<AccountWithLatestSnapshot>(
            impl_->statements,
            "SELECT a.twitter_id, a.is_managed, a.managed_at, a.unmanaged_at, a.instance_id, a.extension_name, "
            "a.created_at, a.updated_at, t.screen_name, t.display_name, t.avatar_url, t.description, t.is_verified, "
            "t.followers_count, t.following_count, t.tweet_count, t.favourites_count, t.listed_count, t.media_count, "
            "t.account_created_at, t.last_online_time, t.created_at FROM x_accounts a LEFT JOIN x_account_trend t ON "
            "t.id = (SELECT id FROM x_account_trend WHERE twitter_id = a.twitter_id ORDER BY created_at DESC, id DESC "
            "LIMIT 1) WHERE a.is_managed = 1 ORDER BY COALESCE(t.created_at, a.updated_at) DESC",
            {}, [](const Row& r) {
                return AccountWithLatestSnapshot{
                    r.text(0),         flag(r, 1),        r.opt_text(2),     r.opt_text(3),     r.opt_text(4),
                    r.opt_text(5),     r.text(6),         r.text(7),         r.opt_text(8),     r.opt_text(9),
                    r.opt_text(10),    r.opt_text(11),    opt_flag(r, 12),   r.opt_integer(13), r.opt_integer(14),
                    r.opt_integer(15), r.opt_integer(16), r.opt_integer(17), r.opt_integer(18), r.opt_text(19),
                    r.opt_text(20),    r.opt_text(21)};
            }));
    });
}

}  // namespace rudevezivi::task_database
