// X accounts connected through OAuth (`x_oauth_accounts`, `x_oauth_account_trend`) and the
// directory of managed accounts of every source.

#include "task_database/account_sql.hpp"

namespace rudevezivi::task_database {
namespace {

using namespace detail;

constexpr const char* kAccountColumns =
    "id, x_user_id, x_username, x_display_name, x_avatar_url, access_token, refresh_token, token_type, expires_at, "
    "scope, authorized_at, last_used_at, is_managed, managed_at, unmanaged_at, connection_status, "
    "last_profile_sync_at, source, created_at, updated_at";

// Oldest use or authorisation last; ties by the later change first.
constexpr const char* kAccountOrder = " ORDER BY COALESCE(last_used_at, authorized_at) DESC, updated_at DESC";

EncryptedXOAuthAccountRow read_account(const Row& r) {
    EncryptedXOAuthAccountRow row;
    row.id = r.text(0);
    row.x_user_id = r.text(1);
    row.x_username = r.text(2);
    row.x_display_name = r.text(3);
    row.x_avatar_url = r.opt_text(4);
    row.access_token = r.text(5);
    row.refresh_token = r.opt_text(6);
    row.token_type = r.text(7);
    row.expires_at = r.opt_integer(8);
    row.scope = r.text(9);
    row.authorized_at = r.text(10);
    row.last_used_at = r.opt_text(11);
    row.is_managed = flag(r, 12);
    row.managed_at = r.opt_text(13);
    row.unmanaged_at = r.opt_text(14);
    row.connection_status = r.text(15);
    row.last_profile_sync_at = r.opt_text(16);
    row.source = r.text(17);
    row.created_at = r.text(18);
    row.updated_at = r.text(19);
    return row;
}

constexpr const char* kTrendColumns =
    "id, x_user_id, x_username, x_display_name, x_avatar_url, followers_count, following_count, tweet_count, "
    "listed_count, created_at";

XOAuthAccountTrendSnapshot read_trend(const Row& r) {
    return XOAuthAccountTrendSnapshot{r.integer(0),     r.text(1),        r.text(2),        r.text(3),
                                      r.opt_text(4),    r.opt_integer(5), r.opt_integer(6), r.opt_integer(7),
                                      r.opt_integer(8), r.text(9)};
}

std::string sql(std::string_view a, std::string_view b, std::string_view c = {}) {
    std::string out(a);
    out += b;
    out += c;
    return out;
}

// Cipher failures travel as database errors carrying the cipher's message.
DbError cipher_error(const std::string& message) {
    return DbError::conversion("Invalid parameter name: " + message);
}

}  // namespace

DbResult<void> TaskDatabase::add_x_oauth_account(const XOAuthAccount& a, const SecretCipher& cipher) {
    auto access = cipher.encrypt(a.access_token);
    if (!access)
        return std::unexpected(cipher_error(access.error()));
    OptText refresh;
    if (a.refresh_token) {
        auto encrypted = cipher.encrypt(*a.refresh_token);
        if (!encrypted)
            return std::unexpected(cipher_error(encrypted.error()));
        refresh = std::move(*encrypted);
    }
    spdlog::info("[DB] add_x_oauth_account x_user_id={} username=@{}", a.x_user_id, a.x_username);
    return guarded([&]() -> DbResult<void> {
        auto changed = exec_sql(
            impl_->statements,
            "UPDATE x_oauth_accounts SET x_username = ?2, x_display_name = ?3, x_avatar_url = ?4, access_token = ?5, "
            "refresh_token = ?6, token_type = ?7, expires_at = ?8, scope = ?9, authorized_at = ?10, last_used_at = "
            "?11, is_managed = ?12, managed_at = ?13, unmanaged_at = ?14, connection_status = ?15, "
            "last_profile_sync_at = ?16, source = ?17, updated_at = ?18 WHERE x_user_id = ?1",
            {a.x_user_id, a.x_username, a.x_display_name, a.x_avatar_url, *access, refresh, a.token_type, a.expires_at,
             a.scope, a.authorized_at, a.last_used_at, a.is_managed, a.managed_at, a.unmanaged_at,
             a.connection_status, a.last_profile_sync_at, a.source, a.updated_at});
        if (changed > 0)
            return {};
        static const auto q = sql("INSERT INTO x_oauth_accounts (", kAccountColumns,
                                  ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
                                  "?17, ?18, ?19, ?20)");
        exec_sql(impl_->statements, q.c_str(),
                 {a.id, a.x_user_id, a.x_username, a.x_display_name, a.x_avatar_url, *access, refresh, a.token_type,
                  a.expires_at, a.scope, a.authorized_at, a.last_used_at, a.is_managed, a.managed_at, a.unmanaged_at,
                  a.connection_status, a.last_profile_sync_at, a.source, a.created_at, a.updated_at});
        return {};
    });
}

DbResult<XOAuthAccount> TaskDatabase::decrypt_x_oauth_row(EncryptedXOAuthAccountRow row, const SecretCipher& cipher) {
    auto access = cipher.decrypt(row.access_token);
    if (!access)
        return std::unexpected(cipher_error(access.error()));
    OptText refresh;
    if (row.refresh_token) {
        auto plain = cipher.decrypt(*row.refresh_token);
        if (!plain)
            return std::unexpected(cipher_error(plain.error()));
        refresh = std::move(*plain);
    }
    XOAuthAccount account;
    static_cast<XOAuthAccountFields&>(account) = std::move(row);
    account.access_token = std::move(*access);
    account.refresh_token = std::move(refresh);
    return account;
}

DbResult<std::vector<EncryptedXOAuthAccountRow>> TaskDatabase::get_all_x_oauth_accounts_encrypted() {
    return guarded([&] {
        static const auto q = sql("SELECT ", kAccountColumns, sql(" FROM x_oauth_accounts", kAccountOrder));
        return DbResult<std::vector<EncryptedXOAuthAccountRow>>(
            query_all<EncryptedXOAuthAccountRow>(impl_->statements, q.c_str(), {}, read_account));
    });
}

DbResult<std::vector<XOAuthAccount>> TaskDatabase::get_all_x_oauth_accounts(const SecretCipher& cipher) {
    auto rows = RDZ_TRY(get_all_x_oauth_accounts_encrypted());
    std::vector<XOAuthAccount> out;
    out.reserve(rows.size());
    for (auto& row : rows)
        out.push_back(RDZ_TRY(decrypt_x_oauth_row(std::move(row), cipher)));
    return out;
}

DbResult<std::optional<EncryptedXOAuthAccountRow>> TaskDatabase::get_x_oauth_account_encrypted_by_x_user_id(
    std::string_view x_user_id) {
    return guarded([&] {
        static const auto q = sql("SELECT ", kAccountColumns, " FROM x_oauth_accounts WHERE x_user_id = ?1");
        return DbResult<std::optional<EncryptedXOAuthAccountRow>>(
            query_one<EncryptedXOAuthAccountRow>(impl_->statements, q.c_str(), {x_user_id}, read_account));
    });
}

DbResult<std::optional<XOAuthAccount>> TaskDatabase::get_x_oauth_account_by_x_user_id(std::string_view x_user_id,
                                                                                      const SecretCipher& cipher) {
    auto row = RDZ_TRY(get_x_oauth_account_encrypted_by_x_user_id(x_user_id));
    if (!row)
        return std::optional<XOAuthAccount>{};
    return std::optional<XOAuthAccount>{RDZ_TRY(decrypt_x_oauth_row(std::move(*row), cipher))};
}

DbResult<std::vector<XOAuthAccountListItem>> TaskDatabase::get_all_x_oauth_accounts_for_list() {
    return guarded([&] {
        static const auto q =
            sql("SELECT x_user_id, x_username, x_display_name, x_avatar_url, connection_status, is_managed, "
                "authorized_at, last_used_at, last_profile_sync_at, updated_at, source FROM x_oauth_accounts",
                kAccountOrder);
        return DbResult<std::vector<XOAuthAccountListItem>>(
            query_all<XOAuthAccountListItem>(impl_->statements, q.c_str(), {}, [](const Row& r) {
                return XOAuthAccountListItem{r.text(0),     r.text(1),     r.text(2),     r.opt_text(3),
                                             r.text(4),     flag(r, 5),    r.text(6),     r.opt_text(7),
                                             r.opt_text(8), r.text(9),     r.text(10)};
            }));
    });
}

DbResult<void> TaskDatabase::update_x_oauth_tokens(std::string_view row_id, std::string_view access_token,
                                                   const OptText& refresh_token, OptInt expires_at,
                                                   const SecretCipher& cipher) {
    auto access = cipher.encrypt(access_token);
    if (!access)
        return std::unexpected(cipher_error(access.error()));
    OptText refresh;
    if (refresh_token) {
        auto encrypted = cipher.encrypt(*refresh_token);
        if (!encrypted)
            return std::unexpected(cipher_error(encrypted.error()));
        refresh = std::move(*encrypted);
    }
    return guarded([&]() -> DbResult<void> {
        const auto now = now_rfc3339();
        exec_one(impl_->statements,
                 "UPDATE x_oauth_accounts SET access_token = ?2, refresh_token = ?3, expires_at = ?4, updated_at = ?5 "
                 "WHERE id = ?1",
                 {row_id, *access, refresh, expires_at, now});
        return {};
    });
}

DbResult<void> TaskDatabase::update_x_oauth_last_used_at(std::string_view row_id) {
    return guarded([&]() -> DbResult<void> {
        const auto now = now_rfc3339();
        exec_one(impl_->statements, "UPDATE x_oauth_accounts SET last_used_at = ?2, updated_at = ?2 WHERE id = ?1",
                 {row_id, now});
        return {};
    });
}

DbResult<void> TaskDatabase::update_x_oauth_account_status(std::string_view x_user_id, std::string_view status) {
    return guarded([&]() -> DbResult<void> {
        const auto now = now_rfc3339();
        exec_one(impl_->statements,
                 "UPDATE x_oauth_accounts SET connection_status = ?2, updated_at = ?3 WHERE x_user_id = ?1",
                 {x_user_id, status, now});
        return {};
    });
}

DbResult<void> TaskDatabase::update_x_oauth_account_profile_sync(std::string_view x_user_id,
                                                                 std::string_view username,
                                                                 std::string_view display_name,
                                                                 const OptText& avatar_url, std::string_view status) {
    return guarded([&]() -> DbResult<void> {
        const auto now = now_rfc3339();
        exec_one(impl_->statements,
                 "UPDATE x_oauth_accounts SET x_username = ?2, x_display_name = ?3, x_avatar_url = ?4, "
                 "connection_status = ?5, last_profile_sync_at = ?6, updated_at = ?6 WHERE x_user_id = ?1",
                 {x_user_id, username, display_name, avatar_url, status, now});
        return {};
    });
}

DbResult<void> TaskDatabase::add_x_oauth_account_to_management(std::string_view x_user_id) {
    return guarded([&]() -> DbResult<void> {
        const auto now = now_rfc3339();
        exec_one(impl_->statements,
                 "UPDATE x_oauth_accounts SET is_managed = 1, managed_at = ?2, unmanaged_at = NULL, updated_at = ?2 "
                 "WHERE x_user_id = ?1",
                 {x_user_id, now});
        return {};
    });
}

DbResult<void> TaskDatabase::remove_x_oauth_account_from_management(std::string_view x_user_id) {
    return guarded([&]() -> DbResult<void> {
        const auto now = now_rfc3339();
        exec_one(impl_->statements,
                 "UPDATE x_oauth_accounts SET is_managed = 0, unmanaged_at = ?2, updated_at = ?2 WHERE x_user_id = ?1",
                 {x_user_id, now});
        return {};
    });
}

DbResult<void> TaskDatabase::delete_x_oauth_account(std::string_view row_id) {
    return guarded([&]() -> DbResult<void> {
        exec_sql(impl_->statements, "DELETE FROM x_oauth_accounts WHERE id = ?1", {row_id});
        return {};
    });
}

DbResult<void> TaskDatabase::insert_x_oauth_account_trend(std::string_view x_user_id, const XOAuthProfile& p) {
    return guarded([&]() -> DbResult<void> {
        const auto now = now_rfc3339();
        exec_sql(impl_->statements,
                 "INSERT INTO x_oauth_account_trend (x_user_id, x_username, x_display_name, x_avatar_url, "
                 "followers_count, following_count, tweet_count, listed_count, created_at, updated_at) VALUES (?1, ?2, "
                 "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)",
                 {x_user_id, p.username, p.display_name, p.avatar_url, p.followers_count, p.following_count,
                  p.tweet_count, p.listed_count, now});
        return {};
    });
}

DbResult<void> TaskDatabase::update_x_oauth_account_trend(std::string_view x_user_id, const XOAuthProfile& p) {
    return guarded([&]() -> DbResult<void> {
        const auto now = now_rfc3339();
        auto changed = exec_sql(
            impl_->statements,
            "UPDATE x_oauth_account_trend SET x_username = ?2, x_display_name = ?3, x_avatar_url = ?4, "
            "followers_count = ?5, following_count = ?6, tweet_count = ?7, listed_count = ?8, updated_at = ?9 WHERE "
            "id = (SELECT id FROM x_oauth_account_trend WHERE x_user_id = ?1 ORDER BY created_at DESC LIMIT 1)",
            {x_user_id, p.username, p.display_name, p.avatar_url, p.followers_count, p.following_count, p.tweet_count,
             p.listed_count, now});
        if (changed == 0)
            spdlog::warn(
                "[DB] update_x_oauth_account_trend: no row updated for x_user_id={}, trend table may be empty",
                x_user_id);
        return {};
    });
}

DbResult<std::optional<XOAuthAccountTrendSnapshot>> TaskDatabase::get_latest_x_oauth_account_trend(
    std::string_view x_user_id) {
    return guarded([&] {
        static const auto q = sql("SELECT ", kTrendColumns,
                                  " FROM x_oauth_account_trend WHERE x_user_id = ?1 ORDER BY created_at DESC, id "
                                  "DESC LIMIT 1");
        return DbResult<std::optional<XOAuthAccountTrendSnapshot>>(
            query_one<XOAuthAccountTrendSnapshot>(impl_->statements, q.c_str(), {x_user_id}, read_trend));
    });
}

DbResult<std::vector<XOAuthAccountTrendSnapshot>> TaskDatabase::get_x_oauth_account_trends(std::string_view x_user_id,
                                                                                           OptInt hours) {
    return guarded([&] {
        static const auto q = sql("SELECT ", kTrendColumns,
                                  " FROM x_oauth_account_trend WHERE x_user_id = ?1 AND created_at >= ?2 ORDER BY "
                                  "created_at DESC");
        const auto cutoff = hours ? trend_window_cutoff(*hours) : std::string();
        return DbResult<std::vector<XOAuthAccountTrendSnapshot>>(
            query_all<XOAuthAccountTrendSnapshot>(impl_->statements, q.c_str(), {x_user_id, cutoff}, read_trend));
    });
}

DbResult<std::vector<XOAuthAccountTrendSnapshot>> TaskDatabase::get_x_oauth_account_trends_before(
    std::string_view x_user_id, std::string_view before) {
    return guarded([&] {
        static const auto q = sql("SELECT ", kTrendColumns,
                                  " FROM x_oauth_account_trend WHERE x_user_id = ?1 AND created_at < ?2 ORDER BY "
                                  "created_at DESC LIMIT 1");
        return DbResult<std::vector<XOAuthAccountTrendSnapshot>>(
            query_all<XOAuthAccountTrendSnapshot>(impl_->statements, q.c_str(), {x_user_id, before}, read_trend));
    });
}

DbResult<OptText> TaskDatabase::get_x_oauth_account_last_trend_time(std::string_view x_user_id) {
    return guarded([&] {
        return DbResult<OptText>(query_one<std::string>(
            impl_->statements,
            "SELECT created_at FROM x_oauth_account_trend WHERE x_user_id = ?1 ORDER BY created_at DESC, id DESC "
            "LIMIT 1",
            {x_user_id}, [](const Row& r) { return r.text(0); }));
    });
}

DbResult<std::uint64_t> TaskDatabase::prune_x_oauth_account_trend_older_than(std::string_view cutoff) {
    return guarded([&] {
        auto deleted = exec_sql(impl_->statements, "DELETE FROM x_oauth_account_trend WHERE created_at < ?1", {cutoff});
        if (deleted > 0)
            spdlog::info("[DB] pruned {} x_oauth_account_trend rows older than {}", deleted, cutoff);
        return DbResult<std::uint64_t>(static_cast<std::uint64_t>(deleted));
    });
}

DbResult<std::vector<ManagedAccountForDataBlocks>> TaskDatabase::get_managed_accounts_for_data_blocks() {
    spdlog::info("[DB] get_managed_accounts_for_data_blocks START");
    auto listed = guarded([&] {
        // The X snapshot join takes one newest row (greatest created_at, then id), so an account
        // with tied snapshots is listed once.
        return DbResult<std::vector<ManagedAccountForDataBlocks>>(query_all<ManagedAccountForDataBlocks>(
            impl_->statements,
            "SELECT id, screen_name, display_name, avatar_url, source FROM ("
            "SELECT 0 AS rank, a.twitter_id AS id, t.screen_name, t.display_name, t.avatar_url, 'managed-db' AS "
            "source, a.managed_at FROM x_accounts a LEFT JOIN x_account_trend t ON t.id = (SELECT id FROM "
            "x_account_trend WHERE twitter_id = a.twitter_id ORDER BY created_at DESC, id DESC LIMIT 1) WHERE "
            "a.is_managed = 1 "
            "UNION ALL SELECT 1, x_user_id, x_username, x_display_name, x_avatar_url, 'x-oauth', managed_at FROM "
            "x_oauth_accounts WHERE is_managed = 1 "
            "UNION ALL SELECT 2, xhs_user_id, nickname, nickname, avatar_url, 'xhs-vorizevovid', managed_at FROM "
            "xhs_accounts WHERE is_managed = 1 "
            "UNION ALL SELECT 3, ig_user_id, username, full_name, avatar_url, 'ig-vorizevovid', managed_at FROM "
            "ig_accounts WHERE is_managed = 1 "
            "UNION ALL SELECT 4, douyin_user_id, nickname, nickname, avatar_url, 'douyin-vorizevovid', managed_at "
            "FROM douyin_accounts WHERE is_managed = 1 "
            "UNION ALL SELECT 5, tiktok_user_id, nickname, nickname, avatar_url, 'tiktok-vorizevovid', managed_at "
            "FROM tiktok_accounts WHERE is_managed = 1 "
            "UNION ALL SELECT 6, facebook_user_id, display_name, display_name, avatar_url, 'facebook-vorizevovid', "
            "managed_at FROM facebook_accounts WHERE is_managed = 1 "
            "UNION ALL SELECT 7, sph_user_id, nickname, nickname, avatar_url, 'wechat-channels-vorizevovid', "
            "managed_at FROM wechat_channels_accounts WHERE is_managed = 1"
            ") ORDER BY managed_at DESC NULLS LAST, rank",
            {}, [](const Row& r) {
                return ManagedAccountForDataBlocks{r.text(0), r.opt_text(1), r.opt_text(2), r.opt_text(3),
                                                   r.text(4)};
            }));
    });
    if (!listed)
        return listed;
    static constexpr std::string_view kSources[] = {"managed-db",
                                                    "x-oauth",
                                                    "xhs-vorizevovid",
                                                    "ig-vorizevovid",
                                                    "douyin-vorizevovid",
                                                    "tiktok-vorizevovid",
                                                    "facebook-vorizevovid",
                                                    "wechat-channels-vorizevovid"};
    std::size_t counts[std::size(kSources)] = {};
    for (const auto& account : *listed)
        for (std::size_t i = 0; i < std::size(kSources); ++i)
            if (account.source == kSources[i])
                ++counts[i];
    spdlog::info(
        "[DB] get_managed_accounts_for_data_blocks OK total={} (managed-db={} x-oauth={} xhs-vorizevovid={} "
        "ig-vorizevovid={} douyin-vorizevovid={} tiktok-vorizevovid={} facebook-vorizevovid={} "
        "wechat-channels-vorizevovid={})",
        listed->size(), counts[0], counts[1], counts[2], counts[3], counts[4], counts[5], counts[6], counts[7]);
    return listed;
}

}  // namespace rudevezivi::task_database
