#include "unified_timer/executors/wechat_channels_sync_executor.hpp"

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
constexpr std::string_view log_target = "rudevezivi::unified_timer::executors::wechat_channels_sync_executor";

AccountRowView view(const task_database::WechatChannelsAccountRecord& row) {
    return {row.sph_user_id, row.is_managed, row.instance_id, row.instance_name, row.nickname, row.avatar_url};
}

std::string opt_count(const std::optional<std::int64_t>& n) {
    return n ? fmt::format("Some({})", *n) : std::string("None");
}

std::optional<std::string> finder_name(const PingAccountInfo* info) {
    if (info && info->username && !info->username->empty())
        return info->username;
    return std::nullopt;
}

bool needs_query(
    const task_database::DbResult<std::optional<task_database::WechatChannelsAccountTrendRecord>>& latest) {
    if (!latest || !*latest)
        return true;
    auto at = util::parse_rfc3339((*latest)->created_at);
    if (!at)
        return true;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(util::Clock::now() - *at).count();
    return elapsed >= 3600 || (elapsed >= 1800 && (!(*latest)->feeds_count || !(*latest)->fans_count));
}
}  // namespace

PlatformTraits wechat_channels_traits() {
    PlatformTraits traits;
    traits.type_name = "WechatChannelsSyncExecutor";
    traits.id_name = "sph_user_id";
    traits.index_key = "wechat_channels";
    traits.synced_event = "wechat-channels-account-synced";
    traits.synced_id_key = "sphUserId";
    traits.switch_publishes_offline = false;
    traits.all_rows = [](TaskDatabase& db) -> task_database::DbResult<std::vector<AccountRowView>> {
        auto rows = db.get_all_wechat_channels_accounts();
        if (!rows)
            return std::unexpected(rows.error());
        std::vector<AccountRowView> views;
        for (const auto& row : *rows)
            views.push_back(view(row));
        return views;
    };
    traits.row = [](TaskDatabase& db, std::string_view id) -> task_database::DbResult<std::optional<AccountRowView>> {
        auto row = db.get_wechat_channels_account_by_id(id);
        if (!row)
            return std::unexpected(row.error());
        return *row ? std::optional(view(**row)) : std::nullopt;
    };
    traits.nickname_of = [](const PingAccountInfo& info) {
        if (info.display_name && !info.display_name->empty())
            return *info.display_name;
        return info.user_id.value_or("");
    };
    auto refresh = [](TaskDatabase& db, std::string_view id, std::string_view nickname,
                      const std::optional<std::string>& avatar, const PingAccountInfo* info,
                      std::string_view instance_id, std::string_view instance_name) -> task_database::DbResult<void> {
        task_database::WechatChannelsPingProfile profile{std::string(nickname), avatar, finder_name(info),
                                                         std::string(instance_id), std::string(instance_name)};
        return db.refresh_wechat_channels_account_profile_from_ping(id, profile);
    };
    traits.refresh_profile = refresh;
    traits.on_managed_link = [refresh](TaskDatabase& db, std::string_view id, std::string_view nickname,
                                       const std::optional<std::string>& avatar, const PingAccountInfo* info,
                                       std::string_view instance_id, std::string_view instance_name) {
        return refresh(db, id, nickname, avatar, info, instance_id, instance_name);
    };
    return traits;
}

WechatChannelsSyncExecutor::WechatChannelsSyncExecutor(std::shared_ptr<SharedTaskDatabase> database,
                                                       std::optional<EventSink> events)
    : AccountStateRegistry(wechat_channels_traits(), std::move(database), std::move(events)) {}

boost::asio::awaitable<util::Result<ExecutionResult>> WechatChannelsSyncExecutor::execute(ExecutionContext context) {
    const auto started_at = Clock::now();
    logging::info(log_target, "[WechatChannelsSyncExecutor] Starting wechat channels sync, timer={}", context.timer_id);
    auto config = services::settings_store::get_local_bridge_config();
    if (!config) {
        logging::error(log_target, "[WechatChannelsSyncExecutor] Failed to get VorizEvovid config: {}", config.error());
        co_return util::fail(fmt::format("Failed to get VorizEvovid config: {}", config.error()));
    }
    const vz::VorizEvovidClient client(config->timeout_ms ? config->timeout_ms : 30000);
    auto read_rows = [](TaskDatabase& db) { return db.get_all_wechat_channels_accounts(); };
    auto rows_call = database_->run("wechat channels rows", read_rows);
    auto rows = co_await std::move(rows_call);
    std::vector<task_database::WechatChannelsAccountRecord> managed;
    if (rows)
        for (auto& row : *rows)
            if (row.is_managed)
                managed.push_back(std::move(row));

    std::size_t fetched = 0;
    for (const auto& row : managed) {
        const auto& id = row.sph_user_id;
        auto binding = get_binding(id);
        if (!binding) {
            logging::debug(log_target, "[WechatChannelsSyncExecutor] skip {}: no instance binding yet", id);
            continue;
        }
        if (get_managed_account_status(id) != AccountConnectionStatus::Online) {
            logging::debug(log_target, "[WechatChannelsSyncExecutor] skip {}: not online", id);
            continue;
        }
        auto read_trend = [id](TaskDatabase& db) -> task_database::DbResult<bool> {
            return needs_query(db.get_latest_wechat_channels_account_trend(id));
        };
        auto due_call = database_->run("wechat channels throttle", read_trend);
        auto due = co_await std::move(due_call);
        if (due && !*due) {
            logging::debug(log_target, "[WechatChannelsSyncExecutor] skip {}: trend fresh (<1h)", id);
            continue;
        }
        auto profile_call = client.get_sph_account_info(binding->instance_id);
        auto profile = co_await std::move(profile_call);
        if (!profile) {
            logging::warn(log_target, "[WechatChannelsSyncExecutor] get_sph_account_info failed for {}: {}", id,
                          profile.error());
            continue;
        }
        if (profile->userId != id) {
            logging::warn(log_target, "[WechatChannelsSyncExecutor] skip {}: instance {} 当前登录的是 {}，绑定已过期", id,
                          binding->instance_id, profile->userId);
            continue;
        }
        const auto p = *profile;
        const auto instance_id = binding->instance_id;
        const std::string nickname = p.displayName ? *p.displayName : row.nickname.value_or("");
        std::optional<std::string> admin_nickname;
        if (p.raw && p.raw->is_object() && p.raw->contains("finderUser") && (*p.raw)["finderUser"].is_object()) {
            const auto& admin = (*p.raw)["finderUser"].value("adminNickname", util::Json());
            if (admin.is_string() && !admin.get<std::string>().empty())
                admin_nickname = admin.get<std::string>();
        }
        auto write = [&](TaskDatabase& db) -> task_database::DbResult<bool> {
            task_database::WechatChannelsAccountSighting seen{p.username,  nickname,       p.avatarUrl,
                                                              p.coverUrl,  p.signature,    admin_nickname,
                                                              instance_id, row.instance_name.value_or("")};
            if (auto upserted = db.upsert_wechat_channels_account_with_instance(id, seen); !upserted)
                logging::warn(log_target,
                              "[WechatChannelsSyncExecutor] upsert account (profile backfill) failed for {}: {}", id,
                              upserted.error().message);
            task_database::WechatChannelsTrendInput trend;
            trend.nickname = nickname;
            trend.avatar_url = p.avatarUrl;
            trend.signature = p.signature;
            trend.feeds_count = p.feedsCount;
            trend.fans_count = p.fansCount;
            trend.raw = p.raw;
            if (auto inserted = db.insert_wechat_channels_account_trend(id, trend); !inserted) {
                logging::warn(log_target, "[WechatChannelsSyncExecutor] insert trend failed for {}: {}", id,
                              inserted.error().message);
                return false;
            }
            return true;
        };
        auto written_call = database_->run("wechat channels write", write);
        auto written = co_await std::move(written_call);
        if (!written || !*written)
            continue;
        ++fetched;
        logging::info(log_target, "[WechatChannelsSyncExecutor] fetched profile for {}: feeds={}, fans={}", id,
                      opt_count(p.feedsCount), opt_count(p.fansCount));
        const auto status = get_managed_account_status(id).value_or(AccountConnectionStatus::Offline);
        publish_synced(id, status, instance_id);
    }
    auto prune = [](TaskDatabase& db) { return db.prune_wechat_channels_account_trend(trend_cutoff()); };
    auto prune_call = database_->run("wechat channels trend prune", prune);
    if (auto pruned = co_await std::move(prune_call); !pruned)
        logging::warn(log_target, "[WechatChannelsSyncExecutor] prune trend failed: {}", pruned.error());
    const auto finished_at = Clock::now();
    const double duration = elapsed_seconds(started_at, finished_at);
    auto message = fmt::format("wechat channels sync done, fetched {} profiles", fetched);
    logging::info(log_target, "[WechatChannelsSyncExecutor] {} in {:.3}s", message, duration);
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
