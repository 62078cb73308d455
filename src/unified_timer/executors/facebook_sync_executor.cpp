#include "unified_timer/executors/facebook_sync_executor.hpp"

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
constexpr std::string_view log_target = "rudevezivi::unified_timer::executors::facebook_sync_executor";

AccountRowView view(const task_database::FacebookAccountRecord& row) {
    return {row.facebook_user_id, row.is_managed, row.instance_id, row.instance_name, row.display_name, row.avatar_url};
}

std::string opt_count(const std::optional<std::int64_t>& n) {
    return n ? fmt::format("Some({})", *n) : std::string("None");
}

// Due without a readable row, after an hour, or after half an hour while a count is missing.
bool needs_query(const task_database::DbResult<std::optional<task_database::FacebookAccountTrendRecord>>& latest) {
    if (!latest || !*latest)
        return true;
    auto at = util::parse_rfc3339((*latest)->created_at);
    if (!at)
        return true;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(util::Clock::now() - *at).count();
    return elapsed >= 3600 || (elapsed >= 1800 && (!(*latest)->follower_count || !(*latest)->following_count));
}
}  // namespace

PlatformTraits facebook_traits() {
    PlatformTraits traits;
    traits.type_name = "FacebookSyncExecutor";
    traits.id_name = "facebook_user_id";
    traits.index_key = "facebook";
    traits.synced_event = "facebook-account-synced";
    traits.synced_id_key = "facebookUserId";
    traits.all_rows = [](TaskDatabase& db) -> task_database::DbResult<std::vector<AccountRowView>> {
        auto rows = db.get_all_facebook_accounts();
        if (!rows)
            return std::unexpected(rows.error());
        std::vector<AccountRowView> views;
        for (const auto& row : *rows)
            views.push_back(view(row));
        return views;
    };
    traits.row = [](TaskDatabase& db, std::string_view id) -> task_database::DbResult<std::optional<AccountRowView>> {
        auto row = db.get_facebook_account_by_id(id);
        if (!row)
            return std::unexpected(row.error());
        return *row ? std::optional(view(**row)) : std::nullopt;
    };
    // The display name, else the user id; the username is not used.
    traits.nickname_of = [](const services::local_bridge::types::PingAccountInfo& info) {
        if (info.display_name && !info.display_name->empty())
            return *info.display_name;
        return info.user_id.value_or("");
    };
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
    const auto started_at = Clock::now();
    logging::info(log_target, "[FacebookSyncExecutor] Starting facebook sync, timer={}", context.timer_id);
    auto config = services::settings_store::get_local_bridge_config();
    if (!config) {
        logging::error(log_target, "[FacebookSyncExecutor] Failed to get VorizEvovid config: {}", config.error());
        co_return util::fail(fmt::format("Failed to get VorizEvovid config: {}", config.error()));
    }
    const vz::VorizEvovidClient client(config->timeout_ms ? config->timeout_ms : 30000);
    auto read_rows = [](TaskDatabase& db) { return db.get_all_facebook_accounts(); };
    auto rows_call = database_->run("facebook rows", read_rows);
    auto rows = co_await std::move(rows_call);
    std::vector<task_database::FacebookAccountRecord> managed;
    if (rows)
        for (auto& row : *rows)
            if (row.is_managed)
                managed.push_back(std::move(row));

    std::size_t fetched = 0;
    for (const auto& row : managed) {
        const auto& id = row.facebook_user_id;
        auto binding = get_binding(id);
        if (!binding) {
            logging::debug(log_target, "[FacebookSyncExecutor] skip {}: no instance binding yet", id);
            continue;
        }
        if (get_managed_account_status(id) != AccountConnectionStatus::Online) {
            logging::debug(log_target, "[FacebookSyncExecutor] skip {}: not online", id);
            continue;
        }
        auto read_trend = [id](TaskDatabase& db) -> task_database::DbResult<bool> {
            return needs_query(db.get_latest_facebook_account_trend(id));
        };
        auto due_call = database_->run("facebook throttle", read_trend);
        auto due = co_await std::move(due_call);
        if (due && !*due) {
            logging::debug(log_target, "[FacebookSyncExecutor] skip {}: trend fresh (<1h)", id);
            continue;
        }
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
    auto prune_call = database_->run("facebook trend prune", prune);
    if (auto pruned = co_await std::move(prune_call); !pruned)
        logging::warn(log_target, "[FacebookSyncExecutor] prune_facebook_account_trend failed: {}", pruned.error());
    const auto finished_at = Clock::now();
    const double duration = elapsed_seconds(started_at, finished_at);
    auto message = fmt::format("facebook sync done, fetched {} profiles", fetched);
    logging::info(log_target, "[FacebookSyncExecutor] {} in {:.3}s", message, duration);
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
