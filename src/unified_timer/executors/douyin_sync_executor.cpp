#include "unified_timer/executors/douyin_sync_executor.hpp"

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
constexpr std::string_view log_target = "rudevezivi::unified_timer::executors::douyin_sync_executor";

AccountRowView view(const task_database::DouyinAccountRecord& row) {
    return {row.douyin_user_id, row.is_managed, row.instance_id, row.instance_name, row.nickname, row.avatar_url};
}

std::string opt_count(const std::optional<std::int64_t>& n) {
    return n ? fmt::format("Some({})", *n) : std::string("None");
}

std::optional<std::string> handle_of(const PingAccountInfo* info) {
    if (info && info->username && !info->username->empty())
        return info->username;
    return std::nullopt;
}

// The extension's answer as a profile; an answer that does not read is an error text.
util::Result<vz::DyUser> read_dy_user(const util::Result<util::Json>& reply) {
    if (!reply)
        return util::fail(reply.error());
    auto record = vz::records::read_record<vz::DyUser>(*reply);
    if (!record)
        return util::fail(vz::parse_failure(record.error()));
    return std::move(*record);
}

bool due(const task_database::DbResult<std::optional<task_database::DouyinAccountTrendRecord>>& latest) {
    if (!latest || !*latest)
        return true;
    auto at = util::parse_rfc3339((*latest)->created_at);
    if (!at)
        return true;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(util::Clock::now() - *at).count();
    const auto& row = **latest;
    const bool incomplete = !row.fans_count || !row.follows_count || !row.like_count;
    return age >= 3600 || (incomplete && age >= 1800);
}
}  // namespace

PlatformTraits douyin_traits() {
    PlatformTraits traits;
    traits.type_name = "DouyinSyncExecutor";
    traits.id_name = "douyin_user_id";
    traits.index_key = "douyin";
    traits.synced_event = "douyin-account-synced";
    traits.synced_id_key = "douyinUserId";
    traits.all_rows = [](TaskDatabase& db) -> task_database::DbResult<std::vector<AccountRowView>> {
        auto rows = db.get_all_douyin_accounts();
        if (!rows)
            return std::unexpected(rows.error());
        std::vector<AccountRowView> views;
        for (const auto& row : *rows)
            views.push_back(view(row));
        return views;
    };
    traits.row = [](TaskDatabase& db, std::string_view id) -> task_database::DbResult<std::optional<AccountRowView>> {
        auto row = db.get_douyin_account_by_id(id);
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
        task_database::DouyinPingProfile profile{std::string(nickname), avatar,
                                                 info ? info->sec_uid : std::nullopt, handle_of(info),
                                                 std::string(instance_id), std::string(instance_name)};
        return db.refresh_douyin_account_profile_from_ping(id, profile);
    };
    traits.on_managed_link = [](TaskDatabase& db, std::string_view id, std::string_view nickname,
                                const std::optional<std::string>& avatar, const PingAccountInfo* info,
                                std::string_view instance_id, std::string_view instance_name) {
        task_database::DouyinAccountSighting seen{std::string(nickname), avatar, info ? info->sec_uid : std::nullopt,
                                                  handle_of(info), std::nullopt, std::nullopt,
                                                  std::string(instance_id), std::string(instance_name)};
        return db.upsert_douyin_account_with_instance(id, seen);
    };
    return traits;
}

DouyinSyncExecutor::DouyinSyncExecutor(std::shared_ptr<SharedTaskDatabase> database, std::optional<EventSink> events)
    : AccountStateRegistry(douyin_traits(), std::move(database), std::move(events)) {}

boost::asio::awaitable<util::Result<ExecutionResult>> DouyinSyncExecutor::execute(ExecutionContext context) {
    const auto started_at = Clock::now();
    logging::info(log_target, "[DouyinSyncExecutor] Starting douyin sync, timer={}", context.timer_id);
    auto config = services::settings_store::get_local_bridge_config();
    if (!config) {
        logging::error(log_target, "[DouyinSyncExecutor] Failed to get VorizEvovid config: {}", config.error());
        co_return util::fail(fmt::format("Failed to get VorizEvovid config: {}", config.error()));
    }
    const vz::VorizEvovidClient client(config->timeout_ms ? config->timeout_ms : 30000);
    auto read_rows = [](TaskDatabase& db) { return db.get_all_douyin_accounts(); };
    auto rows_call = database_->run("douyin rows", read_rows);
    auto rows = co_await std::move(rows_call);
    std::vector<task_database::DouyinAccountRecord> candidates;
    if (rows)
        for (auto& row : *rows)
            if (row.is_managed && row.sec_uid)
                candidates.push_back(std::move(row));

    std::size_t fetched = 0;
    for (const auto& row : candidates) {
        const auto& id = row.douyin_user_id;
        auto binding = get_binding(id);
        if (!binding) {
            logging::debug(log_target, "[DouyinSyncExecutor] skip {}: no instance binding yet", id);
            continue;
        }
        if (get_managed_account_status(id) != AccountConnectionStatus::Online) {
            logging::debug(log_target, "[DouyinSyncExecutor] skip {}: not online", id);
            continue;
        }
        auto read_trend = [id](TaskDatabase& db) -> task_database::DbResult<bool> {
            return due(db.get_latest_douyin_account_trend(id));
        };
        auto due_call = database_->run("douyin throttle", read_trend);
        auto is_due = co_await std::move(due_call);
        if (is_due && !*is_due) {
            logging::debug(log_target, "[DouyinSyncExecutor] skip {}: trend fresh (<1h)", id);
            continue;
        }
        auto reply_call = client.dispatch_in_process("command.query_dy_account_info", util::Json{{"sec_uid", *row.sec_uid}},
                                                     binding->instance_id, std::string("dy.account_info"));
        auto reply = co_await std::move(reply_call);
        auto user = read_dy_user(reply);
        if (!user) {
            logging::warn(log_target, "[DouyinSyncExecutor] get_dy_account_info failed for {}: {}", id, user.error());
            continue;
        }
        const auto u = *user;
        const auto instance_id = binding->instance_id;
        auto write = [&](TaskDatabase& db) -> task_database::DbResult<bool> {
            task_database::DouyinAccountSighting seen{u.nickname,   u.avatarUrl, row.sec_uid,
                                                      row.short_id, u.desc,      u.ipLocation,
                                                      instance_id,  row.instance_name.value_or("")};
            if (auto upserted = db.upsert_douyin_account_with_instance(id, seen); !upserted)
                logging::warn(log_target, "[DouyinSyncExecutor] upsert account (profile backfill) failed for {}: {}", id,
                              upserted.error().message);
            const auto now = task_database::now_rfc3339();
            task_database::DouyinAccountTrendRecord trend;
            trend.douyin_user_id = id;
            trend.nickname = u.nickname;
            trend.avatar_url = u.avatarUrl;
            trend.desc = u.desc;
            trend.ip_location = u.ipLocation;
            trend.fans_count = u.fansCount;
            trend.follows_count = u.followsCount;
            trend.like_count = u.likeCount;
            trend.last_online_time = now;
            trend.created_at = now;
            if (auto inserted = db.insert_douyin_account_trend(trend); !inserted) {
                logging::warn(log_target, "[DouyinSyncExecutor] insert_douyin_account_trend failed for {}: {}", id,
                              inserted.error().message);
                return false;
            }
            return true;
        };
        auto written_call = database_->run("douyin write", write);
        auto written = co_await std::move(written_call);
        if (written && *written) {
            ++fetched;
            logging::info(log_target, "[DouyinSyncExecutor] fetched profile for {}: fans={}, follows={}, likes={}", id,
                          opt_count(u.fansCount), opt_count(u.followsCount), opt_count(u.likeCount));
        }
    }
    auto prune = [](TaskDatabase& db) { return db.prune_douyin_account_trend(trend_cutoff()); };
    auto prune_call = database_->run("douyin trend prune", prune);
    if (auto pruned = co_await std::move(prune_call); !pruned)
        logging::warn(log_target, "[DouyinSyncExecutor] prune_douyin_account_trend failed: {}", pruned.error());
    const auto finished_at = Clock::now();
    const double duration = elapsed_seconds(started_at, finished_at);
    auto message = fmt::format("douyin sync done, fetched {} profiles", fetched);
    logging::info(log_target, "[DouyinSyncExecutor] {} in {:.3}s", message, duration);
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
