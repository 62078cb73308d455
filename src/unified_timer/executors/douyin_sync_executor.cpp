#include "unified_timer/executors/douyin_sync_executor.hpp"

#include "services/local_bridge/types/payloads.hpp"
#include "services/logging.hpp"
#include "services/vorizevovid/client.hpp"
#include "task_database/task_database.hpp"
#include "task_database/time_text.hpp"
#include "unified_timer/executors/bound_platform_sync.hpp"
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
    return trend_due(latest, [](const task_database::DouyinAccountTrendRecord& row) {
        return !row.fans_count || !row.follows_count || !row.like_count;
    });
}
}  // namespace

PlatformTraits douyin_traits() {
    PlatformTraits traits;
    traits.type_name = "DouyinSyncExecutor";
    traits.id_name = "douyin_user_id";
    traits.index_key = "douyin";
    traits.synced_event = "douyin-account-synced";
    traits.synced_id_key = "douyinUserId";
    set_row_readers(
        traits, [](TaskDatabase& db) { return db.get_all_douyin_accounts(); },
        [](TaskDatabase& db, std::string_view id) { return db.get_douyin_account_by_id(id); }, view);
    traits.nickname_of = display_name_or_user_id;
    traits.refresh_profile = [](TaskDatabase& db, std::string_view id, std::string_view nickname,
                                const std::optional<std::string>& avatar, const PingAccountInfo* info,
                                std::string_view instance_id, std::string_view instance_name) {
        task_database::DouyinPingProfile profile{std::string(nickname), avatar,
                                                 info ? info->sec_uid : std::nullopt, ping_username(info),
                                                 std::string(instance_id), std::string(instance_name)};
        return db.refresh_douyin_account_profile_from_ping(id, profile);
    };
    traits.on_managed_link = [](TaskDatabase& db, std::string_view id, std::string_view nickname,
                                const std::optional<std::string>& avatar, const PingAccountInfo* info,
                                std::string_view instance_id, std::string_view instance_name) {
        task_database::DouyinAccountSighting seen{std::string(nickname), avatar, info ? info->sec_uid : std::nullopt,
                                                  ping_username(info), std::nullopt, std::nullopt,
                                                  std::string(instance_id), std::string(instance_name)};
        return db.upsert_douyin_account_with_instance(id, seen);
    };
    return traits;
}

DouyinSyncExecutor::DouyinSyncExecutor(std::shared_ptr<SharedTaskDatabase> database, std::optional<EventSink> events)
    : AccountStateRegistry(douyin_traits(), std::move(database), std::move(events)) {}

boost::asio::awaitable<util::Result<ExecutionResult>> DouyinSyncExecutor::execute(ExecutionContext context) {
    const BoundSyncNames names{log_target, "DouyinSyncExecutor", "douyin"};
    const auto started_at = Clock::now();
    logging::info(log_target, "[DouyinSyncExecutor] Starting douyin sync, timer={}", context.timer_id);
    auto config = read_bridge_config(names);
    if (!config)
        co_return util::fail(config.error());
    const vz::VorizEvovidClient client(bridge_timeout_ms(*config));
    auto read_rows = [](TaskDatabase& db) { return db.get_all_douyin_accounts(); };
    auto keep = [](const auto& row) { return row.is_managed && row.sec_uid; };
    auto rows_call = rows_to_query(*database_, names, read_rows, keep);
    const auto candidates = co_await std::move(rows_call);

    std::size_t fetched = 0;
    for (const auto& row : candidates) {
        const auto& id = row.douyin_user_id;
        auto read_trend = [id](TaskDatabase& db) -> task_database::DbResult<bool> {
            return due(db.get_latest_douyin_account_trend(id));
        };
        auto binding_call = queryable_binding(*this, *database_, names, id, read_trend);
        auto binding = co_await std::move(binding_call);
        if (!binding)
            continue;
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
    auto finish_call =
        finish_bound_sync(*database_, names, prune, "prune_douyin_account_trend", started_at, context.timer_id, fetched);
    auto result = co_await std::move(finish_call);
    publish_account_list_changed();
    co_return result;
}

}  // namespace rudevezivi::unified_timer
