#include "unified_timer/executors/tiktok_sync_executor.hpp"

#include "services/local_bridge/types/payloads.hpp"
#include "services/logging.hpp"
#include "services/settings_store.hpp"
#include "services/vorizevovid/client.hpp"
#include "task_database/task_database.hpp"
#include "task_database/time_text.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

namespace rudevezivi::unified_timer {

namespace {
namespace logging = services::logging;
namespace vz = services::vorizevovid;
using task_database::TaskDatabase;
using services::local_bridge::types::PingAccountInfo;
constexpr std::string_view log_target = "rudevezivi::unified_timer::executors::tiktok_sync_executor";

AccountRowView view(const task_database::TikTokAccountRecord& row) {
    return {row.tiktok_user_id, row.is_managed, row.instance_id, row.instance_name, row.nickname, row.avatar_url};
}

std::string opt_count(const std::optional<std::int64_t>& n) {
    return n ? fmt::format("Some({})", *n) : std::string("None");
}

std::optional<std::string> handle_of(const PingAccountInfo* info) {
    if (info && info->username && !info->username->empty())
        return info->username;
    return std::nullopt;
}

bool due(const task_database::DbResult<std::optional<task_database::TikTokAccountTrendRecord>>& latest) {
    if (!latest || !*latest)
        return true;
    auto at = util::parse_rfc3339((*latest)->created_at);
    if (!at)
        return true;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(util::Clock::now() - *at).count();
    const auto& row = **latest;
    const bool incomplete = !row.follower_count || !row.following_count || !row.video_count;
    return age >= 3600 || (incomplete && age >= 1800);
}
}  // namespace

PlatformTraits tiktok_traits() {
    PlatformTraits traits;
    traits.type_name = "TikTokSyncExecutor";
    traits.id_name = "tiktok_user_id";
    traits.index_key = "tiktok";
    traits.synced_event = "tiktok-account-synced";
    traits.synced_id_key = "tiktokUserId";
    traits.all_rows = [](TaskDatabase& db) -> task_database::DbResult<std::vector<AccountRowView>> {
        auto rows = db.get_all_tiktok_accounts();
        if (!rows)
            return std::unexpected(rows.error());
        std::vector<AccountRowView> views;
        for (const auto& row : *rows)
            views.push_back(view(row));
        return views;
    };
    traits.row = [](TaskDatabase& db, std::string_view id) -> task_database::DbResult<std::optional<AccountRowView>> {
        auto row = db.get_tiktok_account_by_id(id);
        if (!row)
            return std::unexpected(row.error());
        return *row ? std::optional(view(**row)) : std::nullopt;
    };
    traits.nickname_of = [](const PingAccountInfo& info) {
        if (info.display_name && !info.display_name->empty())
            return *info.display_name;
        return info.user_id.value_or("");
    };
    traits.refresh_profile = [](TaskDatabase& db, std::string_view id, std::string_view nickname,
                                const std::optional<std::string>& avatar, const PingAccountInfo* info,
                                std::string_view instance_id, std::string_view instance_name) {
        task_database::TikTokPingProfile profile{std::string(nickname), avatar,
                                                 info ? info->sec_uid : std::nullopt, handle_of(info),
                                                 std::string(instance_id), std::string(instance_name)};
        return db.refresh_tiktok_account_profile_from_ping(id, profile);
    };
    traits.on_managed_link = [](TaskDatabase& db, std::string_view id, std::string_view nickname,
                                const std::optional<std::string>& avatar, const PingAccountInfo* info,
                                std::string_view instance_id, std::string_view instance_name) {
        task_database::TikTokAccountSighting seen;
        seen.nickname = std::string(nickname);
        seen.avatar_url = avatar;
        seen.sec_uid = info ? info->sec_uid : std::nullopt;
        seen.unique_id = handle_of(info);
        seen.instance_id = std::string(instance_id);
        seen.instance_name = std::string(instance_name);
        return db.upsert_tiktok_account_with_instance(id, seen);
    };
    return traits;
}

TikTokSyncExecutor::TikTokSyncExecutor(std::shared_ptr<SharedTaskDatabase> database, std::optional<EventSink> events)
    : AccountStateRegistry(tiktok_traits(), std::move(database), std::move(events)) {}

boost::asio::awaitable<util::Result<ExecutionResult>> TikTokSyncExecutor::execute(ExecutionContext context) {
    const auto started_at = Clock::now();
    logging::info(log_target, "[TikTokSyncExecutor] Starting tiktok sync, timer={}", context.timer_id);
    auto config = services::settings_store::get_local_bridge_config();
    if (!config) {
        logging::error(log_target, "[TikTokSyncExecutor] Failed to get VorizEvovid config: {}", config.error());
        co_return util::fail(fmt::format("Failed to get VorizEvovid config: {}", config.error()));
    }
    const vz::VorizEvovidClient client(config->timeout_ms ? config->timeout_ms : 30000);
    auto read_rows = [](TaskDatabase& db) { return db.get_all_tiktok_accounts(); };
    auto rows_call = database_->run("tiktok rows", read_rows);
    auto rows = co_await std::move(rows_call);
    std::vector<task_database::TikTokAccountRecord> candidates;
    if (rows)
        for (auto& row : *rows)
            if (row.is_managed && (row.unique_id || row.sec_uid))
                candidates.push_back(std::move(row));

    std::size_t fetched = 0;
    for (const auto& row : candidates) {
        const auto& id = row.tiktok_user_id;
        auto binding = get_binding(id);
        if (!binding) {
            logging::debug(log_target, "[TikTokSyncExecutor] skip {}: no instance binding yet", id);
            continue;
        }
        if (get_managed_account_status(id) != AccountConnectionStatus::Online) {
            logging::debug(log_target, "[TikTokSyncExecutor] skip {}: not online", id);
            continue;
        }
        auto read_trend = [id](TaskDatabase& db) -> task_database::DbResult<bool> {
            return due(db.get_latest_tiktok_account_trend(id));
        };
        auto due_call = database_->run("tiktok throttle", read_trend);
        auto is_due = co_await std::move(due_call);
        if (is_due && !*is_due) {
            logging::debug(log_target, "[TikTokSyncExecutor] skip {}: trend fresh (<1h)", id);
            continue;
        }
        const bool by_sec_uid = row.sec_uid && !row.sec_uid->empty();
        auto user_call = by_sec_uid ? client.get_tt_user_profile(std::string(), row.sec_uid, binding->instance_id)
                                    : client.get_tt_user_profile(row.unique_id.value_or(""), std::nullopt,
                                                                 binding->instance_id);
        auto user = co_await std::move(user_call);
        if (!user) {
            logging::warn(log_target, "[TikTokSyncExecutor] get_tt_user_profile failed for {}: {}", id, user.error());
            continue;
        }
        const auto u = *user;
        const auto instance_id = binding->instance_id;
        auto write = [&](TaskDatabase& db) -> task_database::DbResult<bool> {
            task_database::TikTokAccountSighting seen;
            seen.nickname = u.nickname;
            seen.avatar_url = u.avatarUrl;
            seen.sec_uid = u.secUid;
            seen.unique_id = u.uniqueId;
            seen.signature = u.signature;
            seen.verified = u.verified;
            seen.private_account = u.privateAccount;
            seen.instance_id = instance_id;
            seen.instance_name = row.instance_name.value_or("");
            if (auto upserted = db.upsert_tiktok_account_with_instance(id, seen); !upserted)
                logging::warn(log_target, "[TikTokSyncExecutor] upsert account (profile backfill) failed for {}: {}", id,
                              upserted.error().message);
            const auto now = task_database::now_rfc3339();
            task_database::TikTokAccountTrendRecord trend;
            trend.tiktok_user_id = id;
            trend.nickname = u.nickname;
            trend.avatar_url = u.avatarUrl;
            trend.signature = u.signature;
            trend.follower_count = u.followerCount;
            trend.following_count = u.followingCount;
            trend.digg_count = u.diggCount;
            trend.video_count = u.videoCount;
            trend.friend_count = u.friendCount;
            trend.last_online_time = now;
            trend.created_at = now;
            if (auto inserted = db.insert_tiktok_account_trend(trend); !inserted) {
                logging::warn(log_target, "[TikTokSyncExecutor] insert_tiktok_account_trend failed for {}: {}", id,
                              inserted.error().message);
                return false;
            }
            return true;
        };
        auto written_call = database_->run("tiktok write", write);
        auto written = co_await std::move(written_call);
        if (written && *written) {
            ++fetched;
            logging::info(log_target,
                          "[TikTokSyncExecutor] fetched profile for {}: follower={}, following={}, digg={}, video={}, "
                          "friend={}",
                          id, opt_count(u.followerCount), opt_count(u.followingCount), opt_count(u.diggCount),
                          opt_count(u.videoCount), opt_count(u.friendCount));
        }
    }
    auto prune = [](TaskDatabase& db) {
        return db.prune_tiktok_account_trend(task_database::Clock::now() - std::chrono::seconds(2592000));
    };
    auto prune_call = database_->run("tiktok trend prune", prune);
    if (auto pruned = co_await std::move(prune_call); !pruned)
        logging::warn(log_target, "[TikTokSyncExecutor] prune_tiktok_account_trend failed: {}", pruned.error());
    const auto finished_at = Clock::now();
    const double duration = elapsed_seconds(started_at, finished_at);
    auto message = fmt::format("tiktok sync done, fetched {} profiles", fetched);
    logging::info(log_target, "[TikTokSyncExecutor] {} in {:.3}s", message, duration);
    publish_account_list_changed();
    ExecutionResult result;
    result.timer_id = context.timer_id;
    result.message = std::move(message);
    result.duration_secs = duration;
    result.started_at = started_at;
    result.finished_at = finished_at;
    result.success = true;
    co_return result;
}

}  // namespace rudevezivi::unified_timer
