#include "unified_timer/executors/facebook_sync_executor.hpp"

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
constexpr std::string_view log_target = "rudevezivi::unified_timer::executors::facebook_sync_executor";

AccountRowView view(const task_database::FacebookAccountRecord& row) {
    return {row.facebook_user_id, row.is_managed, row.instance_id, row.instance_name, row.display_name, row.avatar_url};
}

bool needs_query(const task_database::DbResult<std::optional<task_database::FacebookAccountTrendRecord>>& latest) {
    return trend_due(latest, [](const task_database::FacebookAccountTrendRecord& row) {
        return !row.follower_count || !row.following_count;
    });
}
}  // namespace

PlatformTraits facebook_traits() {
    PlatformTraits traits;
    traits.type_name = "FacebookSyncExecutor";
    traits.id_name = "facebook_user_id";
    traits.index_key = "facebook";
    traits.synced_event = "facebook-account-synced";
    traits.synced_id_key = "facebookUserId";
    set_row_readers(
        traits, [](TaskDatabase& db) { return db.get_all_facebook_accounts(); },
        [](TaskDatabase& db, std::string_view id) { return db.get_facebook_account_by_id(id); }, view);
    // The display name, else the user id; the username is not used.
    traits.nickname_of = display_name_or_user_id;
    traits.refresh_profile = [](TaskDatabase& db, std::string_view id, std::string_view name,
                                const std::optional<std::string>& avatar,
                                const services::local_bridge::types::PingAccountInfo*, std::string_view instance_id,
                                std::string_view instance_name) {
        task_database::FacebookPingProfile profile{std::string(name), avatar, std::string(instance_id),
                                                   std::string(instance_name)};
        return db.refresh_facebook_account_profile_from_ping(id, profile);
    };
    traits.on_managed_link = [](TaskDatabase& db, std::string_view id, std::string_view name,
                                const std::optional<std::string>& avatar,
                                const services::local_bridge::types::PingAccountInfo*, std::string_view instance_id,
                                std::string_view instance_name) {
        task_database::FacebookAccountSighting seen{std::string(name), avatar, std::nullopt, std::string(instance_id),
                                                    std::string(instance_name)};
        return db.upsert_facebook_account_with_instance(id, seen);
    };
    return traits;
}

FacebookSyncExecutor::FacebookSyncExecutor(std::shared_ptr<SharedTaskDatabase> database, std::optional<EventSink> events)
    : AccountStateRegistry(facebook_traits(), std::move(database), std::move(events)) {}

boost::asio::awaitable<util::Result<ExecutionResult>> FacebookSyncExecutor::execute(ExecutionContext context) {
    const BoundSyncNames names{log_target, "FacebookSyncExecutor", "facebook"};
    const auto started_at = Clock::now();
    logging::info(log_target, "[FacebookSyncExecutor] Starting facebook sync, timer={}", context.timer_id);
    auto config = read_bridge_config(names);
    if (!config)
        co_return util::fail(config.error());
    const vz::VorizEvovidClient client(bridge_timeout_ms(*config));
    auto read_rows = [](TaskDatabase& db) { return db.get_all_facebook_accounts(); };
    auto keep = [](const auto& row) { return row.is_managed; };
    auto rows_call = rows_to_query(*database_, names, read_rows, keep);
    const auto managed = co_await std::move(rows_call);

    std::size_t fetched = 0;
    for (const auto& row : managed) {
        const auto& id = row.facebook_user_id;
        auto read_trend = [id](TaskDatabase& db) -> task_database::DbResult<bool> {
            return needs_query(db.get_latest_facebook_account_trend(id));
        };
        auto binding_call = queryable_binding(*this, *database_, names, id, read_trend);
        auto binding = co_await std::move(binding_call);
        if (!binding)
            continue;
        auto profile_call = client.get_fb_user_profile(std::string(), binding->instance_id);
        auto profile = co_await std::move(profile_call);
        if (!profile) {
            logging::warn(log_target, "[FacebookSyncExecutor] get_fb_user_profile failed for {}: {}", id,
                          profile.error());
            continue;
        }
        if (profile->userId != id)
            continue;  // the instance now serves another account; the next ping moves the binding
        const auto p = *profile;
        const auto instance_id = binding->instance_id;
        const auto instance_name = row.instance_name.value_or("");
        auto write = [&](TaskDatabase& db) -> task_database::DbResult<bool> {
            task_database::FacebookAccountSighting seen{p.name.value_or(""), p.avatarUrl, p.bio, instance_id,
                                                        instance_name};
            if (auto upserted = db.upsert_facebook_account_with_instance(id, seen); !upserted)
                logging::warn(log_target, "[FacebookSyncExecutor] upsert account (profile backfill) failed for {}: {}",
                              id, upserted.error().message);
            const auto now = task_database::now_rfc3339();
            task_database::FacebookAccountTrendRecord trend;
            trend.facebook_user_id = id;
            trend.display_name = p.name;
            trend.avatar_url = p.avatarUrl;
            trend.bio = p.bio;
            trend.follower_count = p.followerCount;
            trend.following_count = p.followingCount;
            trend.last_online_time = now;
            trend.created_at = now;
            if (auto inserted = db.insert_facebook_account_trend(trend); !inserted) {
                logging::warn(log_target, "[FacebookSyncExecutor] insert_facebook_account_trend failed for {}: {}", id,
                              inserted.error().message);
                return false;
            }
            return true;
        };
        auto written_call = database_->run("facebook write", write);
        auto written = co_await std::move(written_call);
        if (written && *written) {
            ++fetched;
            logging::info(log_target, "[FacebookSyncExecutor] fetched profile for {}: follower={}, following={}, bio={}",
                          id, opt_count(p.followerCount), opt_count(p.followingCount), p.bio.has_value());
        }
    }
    auto prune = [](TaskDatabase& db) { return db.prune_facebook_account_trend(trend_cutoff()); };
    auto finish_call =
        finish_bound_sync(*database_, names, prune, "prune_facebook_account_trend", started_at, context.timer_id, fetched);
    auto result = co_await std::move(finish_call);
    publish_account_list_changed();
    co_return result;
}

}  // namespace rudevezivi::unified_timer
