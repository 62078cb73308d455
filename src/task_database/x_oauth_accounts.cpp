#include "task_database/database_impl.hpp"

namespace rudevezivi::task_database {
namespace {

using detail::guarded;

}  // namespace

DbResult<void> TaskDatabase::upsert_x_oauth_account(const XOAuthAccountWrite& account, const SecretCipher& cipher) {
    // Tokens are encrypted before any statement runs; a failed encryption writes nothing.
    auto access = cipher.encrypt(account.access_token);
    if (!access)
        return std::unexpected(DbError::conversion(access.error()));
    std::optional<std::string> refresh;
    if (account.refresh_token) {
        auto encrypted = cipher.encrypt(*account.refresh_token);
        if (!encrypted)
            return std::unexpected(DbError::conversion(encrypted.error()));
        refresh = std::move(*encrypted);
    }
    return guarded([&]() -> DbResult<void> {
        const auto now = now_rfc3339();
        SQLite::Statement upsert(
            impl_->db,
            "INSERT INTO x_oauth_accounts (id, x_user_id, x_username, x_display_name, x_avatar_url, access_token, "
            "refresh_token, token_type, expires_at, scope, authorized_at, created_at, updated_at) VALUES (?1, ?2, ?3, "
            "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12) ON CONFLICT(x_user_id) DO UPDATE SET x_username = "
            "excluded.x_username, x_display_name = excluded.x_display_name, x_avatar_url = excluded.x_avatar_url, "
            "access_token = excluded.access_token, refresh_token = excluded.refresh_token, token_type = "
            "excluded.token_type, expires_at = excluded.expires_at, scope = excluded.scope, authorized_at = "
            "excluded.authorized_at, connection_status = 'online', updated_at = excluded.updated_at");
        upsert.bind(1, account.id);
        upsert.bind(2, account.x_user_id);
        upsert.bind(3, account.x_username);
        upsert.bind(4, account.x_display_name);
        detail::bind_opt(upsert, 5, account.x_avatar_url);
        upsert.bind(6, *access);
        detail::bind_opt(upsert, 7, refresh);
        upsert.bind(8, account.token_type);
        detail::bind_opt(upsert, 9, account.expires_at);
        upsert.bind(10, account.scope);
        upsert.bind(11, account.authorized_at);
        upsert.bind(12, now);
        upsert.exec();
        return {};
    });
}

DbResult<std::optional<XOAuthTokens>> TaskDatabase::get_x_oauth_tokens(std::string_view x_user_id,
                                                                       const SecretCipher& cipher) {
    struct Stored {
        std::string access;
        std::optional<std::string> refresh;
        std::string token_type;
        std::optional<std::int64_t> expires_at;
        std::string scope;
    };
    auto stored = RDZ_TRY(guarded([&]() -> DbResult<std::optional<Stored>> {
        SQLite::Statement query(impl_->db,
                                "SELECT access_token, refresh_token, token_type, expires_at, scope FROM "
                                "x_oauth_accounts WHERE x_user_id = ?1");
        detail::bind_text(query, 1, x_user_id);
        if (!query.executeStep())
            return std::optional<Stored>{};
        return std::optional<Stored>{Stored{detail::text(query.getColumn(0)), detail::opt_text(query.getColumn(1)),
                                            detail::text(query.getColumn(2)), detail::opt_integer(query.getColumn(3)),
                                            detail::text(query.getColumn(4))}};
    }));
    if (!stored)
        return std::optional<XOAuthTokens>{};
    auto access = cipher.decrypt(stored->access);
    if (!access)
        return std::unexpected(DbError::conversion(access.error()));
    XOAuthTokens tokens{std::move(*access), std::nullopt, stored->token_type, stored->expires_at, stored->scope};
    if (stored->refresh) {
        auto refresh = cipher.decrypt(*stored->refresh);
        if (!refresh)
            return std::unexpected(DbError::conversion(refresh.error()));
        tokens.refresh_token = std::move(*refresh);
    }
    return std::optional<XOAuthTokens>{std::move(tokens)};
}

DbResult<std::vector<XOAuthAccountListItem>> TaskDatabase::list_x_oauth_accounts() {
    return guarded([&]() -> DbResult<std::vector<XOAuthAccountListItem>> {
        SQLite::Statement query(impl_->db,
                                "SELECT x_user_id, x_username, x_display_name, x_avatar_url, connection_status, "
                                "is_managed, authorized_at, last_used_at, last_profile_sync_at, updated_at, source FROM "
                                "x_oauth_accounts ORDER BY authorized_at DESC");
        std::vector<XOAuthAccountListItem> out;
        while (query.executeStep()) {
            using namespace detail;
            out.push_back(XOAuthAccountListItem{text(query.getColumn(0)), text(query.getColumn(1)),
                                                text(query.getColumn(2)), opt_text(query.getColumn(3)),
                                                text(query.getColumn(4)), integer(query.getColumn(5)) != 0,
                                                text(query.getColumn(6)), opt_text(query.getColumn(7)),
                                                opt_text(query.getColumn(8)), text(query.getColumn(9)),
                                                text(query.getColumn(10))});
        }
        return out;
    });
}

DbResult<std::optional<XOAuthAccountDetail>> TaskDatabase::get_x_oauth_account_detail(std::string_view x_user_id) {
    return guarded([&]() -> DbResult<std::optional<XOAuthAccountDetail>> {
        SQLite::Statement query(
            impl_->db,
            "SELECT a.x_user_id, a.x_username, a.x_display_name, a.x_avatar_url, a.connection_status, a.is_managed, "
            "a.managed_at, a.authorized_at, a.last_profile_sync_at, a.source, t.followers_count, t.following_count, "
            "t.tweet_count, t.listed_count, t.updated_at FROM x_oauth_accounts a LEFT JOIN x_oauth_account_trend t ON "
            "t.id = (SELECT id FROM x_oauth_account_trend WHERE x_user_id = a.x_user_id ORDER BY created_at DESC, id "
            "DESC LIMIT 1) WHERE a.x_user_id = ?1");
        detail::bind_text(query, 1, x_user_id);
        if (!query.executeStep())
            return std::optional<XOAuthAccountDetail>{};
        using namespace detail;
        return std::optional<XOAuthAccountDetail>{XOAuthAccountDetail{
            text(query.getColumn(0)), text(query.getColumn(1)), text(query.getColumn(2)), opt_text(query.getColumn(3)),
            text(query.getColumn(4)), integer(query.getColumn(5)) != 0, opt_text(query.getColumn(6)),
            text(query.getColumn(7)), opt_text(query.getColumn(8)), text(query.getColumn(9)),
            opt_integer(query.getColumn(10)), opt_integer(query.getColumn(11)), opt_integer(query.getColumn(12)),
            opt_integer(query.getColumn(13)), opt_text(query.getColumn(14))}};
    });
}

}  // namespace rudevezivi::task_database
