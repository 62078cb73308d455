#include "services/vorizevovid/managed_account_guard.hpp"

#include "services/session_constraints.hpp"
#include "services/vorizevovid/account_instance_index.hpp"
#include "services/vorizevovid/instance_resolver.hpp"
#include "task_database/platform.hpp"
#include "task_database/task_database.hpp"
#include "util/text.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <system_error>

namespace rudevezivi::services::vorizevovid::managed_account_guard {

using session_constraints::process_msg;
using task_database::PostSyncPlatform;

namespace {

struct AccountTable {
    const char* query;  // fixed text: the id is always bound
};

// One SELECT per platform account table, by its key column.
constexpr AccountTable account_tables[] = {
    {"SELECT is_managed FROM x_accounts WHERE twitter_id = ?1"},
    {"SELECT is_managed FROM xhs_accounts WHERE xhs_user_id = ?1"},
    {"SELECT is_managed FROM ig_accounts WHERE ig_user_id = ?1"},
    {"SELECT is_managed FROM douyin_accounts WHERE douyin_user_id = ?1"},
    {"SELECT is_managed FROM tiktok_accounts WHERE tiktok_user_id = ?1"},
    {"SELECT is_managed FROM facebook_accounts WHERE facebook_user_id = ?1"},
    {"SELECT is_managed FROM wechat_channels_accounts WHERE sph_user_id = ?1"},
};

// The row's `is_managed`, none without a row, or the SQLite error text.
util::Result<std::optional<bool>> lookup_is_managed(SQLite::Database& db, PostSyncPlatform platform,
                                                    std::string_view account_id) {
    try {
        SQLite::Statement statement(db, account_tables[static_cast<std::size_t>(platform)].query);
        statement.bind(1, std::string(account_id));
        if (!statement.executeStep())
            return std::optional<bool>{};
        auto column = statement.getColumn(0);
        if (!column.isInteger())
            return util::fail(fmt::format("Invalid column type at index 0: is_managed is not a boolean"));
        return std::optional<bool>(column.getInt64() != 0);
    } catch (const std::exception& error) {
        return util::fail(std::string(error.what()));
    }
}

}  // namespace

util::Result<void> ensure_managed_account(const std::filesystem::path& workspace_root, std::string_view platform,
                                          std::string_view account_id) {
    const auto canonical = account_instance_index::canonical_platform(platform);
    if (canonical == "unknown")
        return util::fail(
            process_msg(fmt::format("不支持的平台：{}", platform), fmt::format("Unsupported platform: {}", platform)));
    if (util::trim(account_id).empty())
        return util::fail(process_msg("account_id 不能为空", "account_id must not be empty"));

    const auto db_file = task_database::TaskDatabase::database_path(workspace_root);
    auto open_failed = [&](const std::string& error) {
        spdlog::warn("[managed_account_guard] open db failed: platform={} account_id={} err={}", canonical, account_id,
                     error);
        return util::fail(process_msg(fmt::format("打开任务数据库失败：{}", error),
                                      fmt::format("Failed to open the task database: {}", error)));
    };
    // A new file gets the full schema; an existing one is only read, so tool calls that are
    // running in the open workspace keep their stored state.
    std::error_code ec;
    if (!std::filesystem::exists(db_file, ec)) {
        auto created = task_database::TaskDatabase::open(db_file);
        if (!created)
            return open_failed(created.error().message);
    }
    std::optional<SQLite::Database> db;
    try {
        db.emplace(db_file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX, 5000);
    } catch (const std::exception& error) {
        return open_failed(error.what());
    }
    auto parsed = task_database::platform_from_full_name(canonical);
    auto managed = lookup_is_managed(*db, *parsed, account_id);
    if (!managed)
        return util::fail(std::move(managed.error()));
    if (!*managed || !**managed) {
        const auto label = instance_resolver::platform_display_name(canonical);
        return util::fail(process_msg(fmt::format("{}账号未纳入管理，请先在账号管理中管理该账号", label),
                                      fmt::format("The {} account is not managed. Add it in Account Management first.",
                                                  label)));
    }
    spdlog::debug("[managed_account_guard] account managed check passed: platform={} account_id={}", canonical,
                  account_id);
    return {};
}

}  // namespace rudevezivi::services::vorizevovid::managed_account_guard
