#include "services/vorizevovid/managed_account_guard.hpp"

#include "services/session_constraints.hpp"
#include "services/vorizevovid/account_instance_index.hpp"
#include "services/vorizevovid/instance_resolver.hpp"
#include "task_database/platform.hpp"
#include "task_database/account_tables.hpp"
#include "task_database/task_database.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <system_error>

namespace rudevezivi::services::vorizevovid::managed_account_guard {

using session_constraints::process_msg;
using task_database::PostSyncPlatform;

namespace {

template <class Row>
util::Result<bool> managed_flag(task_database::DbResult<std::optional<Row>> row) {
    if (!row)
        return util::fail(std::move(row.error().message));
    return row->has_value() && (*row)->is_managed;
}

// The platform's account row: managed, not managed (or no row), or the database error text.
util::Result<bool> lookup_is_managed(task_database::TaskDatabase& db, PostSyncPlatform platform,
                                     std::string_view account_id) {
    switch (platform) {
    case PostSyncPlatform::Twitter: return managed_flag(db.get_account_management_detail(account_id));
    case PostSyncPlatform::Xhs: return managed_flag(db.get_xhs_account_by_id(account_id));
    case PostSyncPlatform::Ig: return managed_flag(db.get_ig_account_by_id(account_id));
    case PostSyncPlatform::Douyin: return managed_flag(db.get_douyin_account_by_id(account_id));
    case PostSyncPlatform::Tiktok: return managed_flag(db.get_tiktok_account_by_id(account_id));
    case PostSyncPlatform::Facebook: return managed_flag(db.get_facebook_account_by_id(account_id));
    case PostSyncPlatform::WechatChannels: return managed_flag(db.get_wechat_channels_account_by_id(account_id));
    }
    return false;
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
    auto db = std::filesystem::exists(db_file, ec) ? task_database::TaskDatabase::open_for_lookup(db_file)
                                                   : task_database::TaskDatabase::open(db_file);
    if (!db)
        return open_failed(db.error().message);
    auto parsed = task_database::platform_from_full_name(canonical);
    auto managed = lookup_is_managed(*db, *parsed, account_id);
    if (!managed)
        return util::fail(std::move(managed.error()));
    if (!*managed) {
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
