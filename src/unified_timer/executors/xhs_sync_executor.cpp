#include "unified_timer/executors/xhs_sync_executor.hpp"

#include "runtime/runtime.hpp"
#include "services/logging.hpp"
#include "services/settings_store.hpp"
#include "services/vorizevovid/account_instance_index.hpp"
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
constexpr std::string_view log_target = "rudevezivi::unified_timer::executors::xhs_sync_executor";

AccountRowView view(const task_database::XhsAccountRecord& row) {
    return {row.xhs_user_id, row.is_managed, row.instance_id, row.instance_name, row.nickname, row.avatar_url};
}

bool incomplete(const task_database::XhsAccountTrendRecord& row) {
    return !row.fans_count || !row.likes_count;
}

// Whole seconds since an RFC 3339 time, or none when it does not read.
std::optional<std::int64_t> seconds_since(const std::string& text) {
    auto at = util::parse_rfc3339(text);
    if (!at)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(util::Clock::now() - *at).count();
}

struct Planned {
    std::string instance_id;
    std::string instance_name;
    bool needs_query = true;
};

std::string text_or_unknown(const util::Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string("unknown");
}
}  // namespace

PlatformTraits xhs_traits() {
    PlatformTraits traits;
    traits.type_name = "XhsSyncExecutor";
    traits.id_name = "xhs_user_id";
    traits.index_key = "xhs";
    traits.synced_event = "xhs-account-synced";
    traits.synced_id_key = "xhsUserId";
    traits.enriches = true;
    set_row_readers(
        traits, [](TaskDatabase& db) { return db.get_all_xhs_accounts(); },
        [](TaskDatabase& db, std::string_view id) { return db.get_xhs_account_by_id(id); }, view);
    traits.refresh_profile = [](TaskDatabase& db, std::string_view id, std::string_view nickname,
                                const std::optional<std::string>& avatar, const auto*, std::string_view, std::string_view) {
        return db.refresh_xhs_account_profile_from_ping(id, nickname, avatar);
    };
    return traits;
}

XhsSyncExecutor::XhsSyncExecutor(std::shared_ptr<SharedTaskDatabase> database, std::optional<EventSink> events)
    : AccountStateRegistry(xhs_traits(), std::move(database), std::move(events)) {}

void XhsSyncExecutor::start_enrichment(const std::string& user_id, const std::string& instance_id,
                                       const std::string& instance_name) {
    auto self = weak_from_this().lock();
    if (!self)
        return;
    auto task = [self, user_id, instance_id, instance_name]() -> boost::asio::awaitable<void> {
        logging::info(log_target, "[XhsSyncExecutor] background enrichment: fetching real account info for user_id={} "
                                  "instance_id={}",
                      user_id, instance_id);
        auto config = services::settings_store::get_local_bridge_config();
        if (!config) {
            logging::warn(log_target, "[XhsSyncExecutor] background enrichment: failed to get config: {}", config.error());
            co_return;
        }
        const vz::VorizEvovidClient client(config->timeout_ms ? config->timeout_ms : 30000);
        auto user_call = client.get_xhs_account_info(instance_id);
        auto user = co_await std::move(user_call);
        if (!user) {
            logging::warn(log_target, "[XhsSyncExecutor] background enrichment: fetch failed for user_id={}: {}", user_id,
                          user.error());
            co_return;
        }
        UnmanagedAccountRecord record;
        record.account_id = user->user_id;
        record.nickname = user->nickname;
        record.avatar_url = user->image ? user->image : user->imageb;
        auto opt = [](const auto& value) { return value ? util::Json(*value) : util::Json(nullptr); };
        record.profile = util::Json{{"desc", opt(user->desc)},         {"ipLocation", opt(user->ip_location)},
                                    {"redId", opt(user->red_id)},      {"fansCount", opt(user->fans)},
                                    {"followsCount", opt(user->follows)}, {"likesCount", opt(user->likes)}};
        record.instance_id = instance_id;
        record.instance_name = instance_name;
        record.last_online_time = task_database::now_rfc3339();
        self->remove_unmanaged_online_account(user_id);
        {
            std::lock_guard lock(self->unmanaged_mutex_);
            self->unmanaged_online_accounts_[user->user_id] = std::move(record);
        }
        logging::info(log_target, "[XhsSyncExecutor] background enrichment: fetched real nickname='{}' for user_id={}",
                      user->nickname, user->user_id);
        self->publish_account_list_changed();
    };
    if (auto spawned = runtime::global().spawn("xhs enrichment", std::move(task)); !spawned)
        logging::warn(log_target, "[XhsSyncExecutor] background enrichment not started: {}", spawned.error());
}

boost::asio::awaitable<util::Result<ExecutionResult>> XhsSyncExecutor::execute(ExecutionContext context) {
    const auto started_at = Clock::now();
    const bool force_query_all = context.timer_id == kManualXhsSync;
    auto config = read_bridge_config({log_target, "XhsSyncExecutor", {}});
    if (!config)
        co_return util::fail(config.error());
    const vz::VorizEvovidClient client(config->timeout_ms ? config->timeout_ms : 30000);
    auto listed = co_await client.get_instances();
    if (!listed) {
        logging::error(log_target, "[XhsSyncExecutor] Failed to get instances: {}", listed.error());
        co_return util::fail(fmt::format("Failed to get instances: {}", listed.error()));
    }
    const auto& instances = *listed;

    // Serial phase: which instances need a profile query.
    std::vector<Planned> plan;
    std::unordered_map<std::string, bool> connected;
    for (const auto& instance : instances) {
        Planned entry{text_or_unknown(instance, "instanceId"), text_or_unknown(instance, "instanceName"), true};
        connected[entry.instance_id] = true;
        if (force_query_all) {
            logging::info(log_target, "[XhsSyncExecutor][Throttle] Instance {} force_query_all=true, will query API",
                          entry.instance_id);
            plan.push_back(std::move(entry));
            continue;
        }
        auto decide = [&](TaskDatabase& db) -> task_database::DbResult<bool> {
            auto rows = db.get_all_xhs_accounts();
            const task_database::XhsAccountRecord* bound = nullptr;
            if (rows)
                for (const auto& row : *rows)
                    if (row.instance_id == entry.instance_id) {
                        bound = &row;
                        break;
                    }
            // A managed account linked by a ping whose row names no instance yet is decided by its
            // own trend rows; skipping it for the link alone would leave it unsynced for good.
            std::optional<std::string> account;
            if (bound)
                account = bound->xhs_user_id;
            auto linked = get_linked_account_id(entry.instance_id);
            if (!account && linked && managed_in_memory(*linked))
                account = *linked;
            if (account) {
                auto trend = db.get_latest_xhs_account_trend(*account);
                if (!trend || !*trend) {
                    logging::info(log_target,
                                  "[XhsSyncExecutor][Throttle] Instance {} → account {} | no trend record | "
                                  "needs_query=true (first query)",
                                  entry.instance_id, *account);
                    return true;
                }
                auto elapsed = seconds_since((*trend)->created_at);
                const bool partial = incomplete(**trend);
                const bool needs = !elapsed || *elapsed >= 3600 || (*elapsed >= 1800 && partial);
                logging::info(log_target,
                              "[XhsSyncExecutor][Throttle] Instance {} → account {} | last_trend={} (elapsed={}) | "
                              "incomplete={} | needs_query={}",
                              entry.instance_id, *account, (*trend)->created_at,
                              elapsed ? fmt::format("{}h {}m", *elapsed / 3600, *elapsed % 3600 / 60) : "parse_error",
                              partial, needs);
                return needs;
            }
            if (linked) {
                logging::info(log_target,
                              "[XhsSyncExecutor][Throttle] Instance {} has memory link but no DB binding, needs_query=false",
                              entry.instance_id);
                return false;
            }
            std::lock_guard lock(enrichment_mutex_);
            const auto now = std::chrono::steady_clock::now();
            auto it = enrichment_attempts_.find(entry.instance_id);
            if (it != enrichment_attempts_.end() && now - it->second < std::chrono::seconds(300)) {
                logging::info(log_target,
                              "[XhsSyncExecutor][Throttle] Instance {} unbound but queried <{}s ago, needs_query=false",
                              entry.instance_id, 300);
                return false;
            }
            enrichment_attempts_[entry.instance_id] = now;
            logging::info(log_target,
                          "[XhsSyncExecutor][Throttle] Instance {} has no binding (new instance), needs_query=true",
                          entry.instance_id);
            return true;
        };
        auto decided_call = database_->run("xhs sync throttle", decide);
        auto decided = co_await std::move(decided_call);
        entry.needs_query = decided ? *decided : true;
        plan.push_back(std::move(entry));
    }

    std::size_t synced_count = 0;
    std::size_t failed_count = 0;
    for (const auto& entry : plan) {
        if (!entry.needs_query) {
            logging::info(log_target,
                          "[XhsSyncExecutor][API] ❌ SKIP API call for instance {} (trend throttled: last update < 1h)",
                          entry.instance_name);
            auto apply_skip = [&](TaskDatabase& db) -> task_database::DbResult<bool> {
                auto rows = db.get_all_xhs_accounts();
                if (!rows)
                    return false;
                for (const auto& row : *rows) {
                    if (!row.is_managed || row.instance_id != entry.instance_id)
                        continue;
                    {
                        std::lock_guard lock(links_mutex_);
                        instance_account_links_[entry.instance_id] = row.xhs_user_id;
                    }
                    {
                        std::lock_guard lock(binding_mutex_);
                        account_binding_cache_[row.xhs_user_id] = {entry.instance_id,
                                                                   row.instance_name.value_or(entry.instance_id)};
                    }
                    std::lock_guard lock(status_mutex_);
                    managed_account_status_[row.xhs_user_id] = AccountConnectionStatus::Online;
                }
                return true;
            };
            auto skip_call = database_->run("xhs sync skip", apply_skip);
            (void)co_await std::move(skip_call);
            continue;
        }
        logging::info(log_target,
                      "[XhsSyncExecutor][API] ✅ CALL API for instance: {} ({}) - fetching account info from VorizEvovid",
                      entry.instance_name, entry.instance_id);
        auto user_call = client.get_xhs_account_info(entry.instance_id);
        auto user = co_await std::move(user_call);
        if (!user) {
            if (is_transient_bridge_error(user.error())) {
                logging::warn(log_target,
                              "[XhsSyncExecutor] Instance {} ({}) query unavailable (local limiter/network), account "
                              "state unchanged: {}",
                              entry.instance_name, entry.instance_id, user.error());
            } else {
                logging::warn(log_target, "[XhsSyncExecutor] Instance {} ({}) query failed (account state unchanged): {}",
                              entry.instance_name, entry.instance_id, user.error());
                ++failed_count;
            }
            continue;
        }
        logging::info(log_target, "[XhsSyncExecutor] Got XHS account: user_id={}, nickname={}", user->user_id,
                      user->nickname);
        const auto& u = *user;
        const auto avatar = u.image ? u.image : u.imageb;
        auto apply_query = [&](TaskDatabase& db) -> task_database::DbResult<bool> {
            auto row = db.get_xhs_account_by_id(u.user_id);
            const bool managed = row && *row && (*row)->is_managed;
            {
                std::lock_guard lock(links_mutex_);
                instance_account_links_[entry.instance_id] = u.user_id;
            }
            vz::account_instance_index::set("xhs", u.user_id, entry.instance_id, entry.instance_name);
            if (!managed) {
                UnmanagedAccountRecord record;
                record.account_id = u.user_id;
                record.nickname = u.nickname;
                record.avatar_url = avatar;
                record.profile = util::Json{{"desc", u.desc ? util::Json(*u.desc) : util::Json(nullptr)},
                                            {"ipLocation", u.ip_location ? util::Json(*u.ip_location) : util::Json(nullptr)},
                                            {"redId", u.red_id ? util::Json(*u.red_id) : util::Json(nullptr)},
                                            {"fansCount", u.fans ? util::Json(*u.fans) : util::Json(nullptr)},
                                            {"followsCount", u.follows ? util::Json(*u.follows) : util::Json(nullptr)},
                                            {"likesCount", u.likes ? util::Json(*u.likes) : util::Json(nullptr)}};
                record.instance_id = entry.instance_id;
                record.instance_name = entry.instance_name;
                record.last_online_time = task_database::now_rfc3339();
                {
                    std::lock_guard lock(unmanaged_mutex_);
                    unmanaged_online_accounts_[u.user_id] = std::move(record);
                }
                logging::info(log_target, "[XhsSyncExecutor] Unmanaged account {} tracked as unmanaged-online (memory only)",
                              u.user_id);
                return true;
            }
            {
                std::lock_guard lock(binding_mutex_);
                auto it = account_binding_cache_.find(u.user_id);
                const AccountBindingSnapshot wanted{entry.instance_id, entry.instance_name};
                if (it == account_binding_cache_.end() || it->second != wanted) {
                    account_binding_cache_[u.user_id] = wanted;
                    logging::info(log_target, "[XhsSyncExecutor] Updated binding cache for {} → instance {}", u.user_id,
                                  entry.instance_id);
                }
            }
            task_database::XhsAccountSighting seen{u.nickname,        avatar,           u.desc, u.ip_location,
                                                    u.red_id,          entry.instance_id, entry.instance_name};
            if (auto upserted = db.upsert_xhs_account_with_instance(u.user_id, seen); !upserted) {
                logging::error(log_target, "[XhsSyncExecutor] Failed to upsert XHS account: {}", upserted.error().message);
                return false;
            }
            auto latest = db.get_latest_xhs_account_trend(u.user_id);
            bool insert = true;
            std::string reason = "data_was_incomplete";
            if (latest && *latest) {
                auto elapsed = seconds_since((*latest)->created_at);
                const bool partial = incomplete(**latest);
                insert = !elapsed || *elapsed >= 3600 || (*elapsed >= 1800 && partial);
                if (!partial)
                    reason = "time_elapsed_>1h";
            }
            if (!insert) {
                logging::info(log_target,
                              "[XhsSyncExecutor][Trend] ⏭️  SKIP trend insert for {} (should_insert=false, but API was "
                              "already called)",
                              u.user_id);
            } else {
                logging::info(log_target, "[XhsSyncExecutor][Trend] ✅ INSERT trend for {}: fans={}, likes={}, reason={}",
                              u.user_id, opt_count(u.fans), opt_count(u.likes), reason);
                const auto now = task_database::now_rfc3339();
                task_database::XhsAccountTrendRecord trend;
                trend.xhs_user_id = u.user_id;
                trend.nickname = u.nickname;
                trend.avatar_url = avatar;
                trend.desc = u.desc;
                trend.ip_location = u.ip_location;
                trend.fans_count = u.fans;
                trend.follows_count = u.follows;
                trend.likes_count = u.likes;
                trend.last_online_time = now;
                trend.created_at = now;
                if (auto inserted = db.insert_xhs_account_trend(trend); !inserted) {
                    logging::error(log_target, "[XhsSyncExecutor][Trend] ❌ Failed to insert trend: {}",
                                   inserted.error().message);
                } else {
                    logging::info(log_target, "[XhsSyncExecutor][Trend] ✅ Trend inserted successfully, created_at={}", now);
                    const auto cutoff = trend_cutoff();
                    auto pruned = db.prune_xhs_account_trend(cutoff);
                    if (!pruned)
                        logging::warn(log_target, "[XhsSyncExecutor] prune_xhs_account_trend failed: {}",
                                      pruned.error().message);
                    else if (*pruned > 0)
                        logging::info(log_target,
                                      "[XhsSyncExecutor] 30-day cleanup: deleted {} xhs_account_trend rows older than {}",
                                      *pruned, cutoff.substr(0, 19));
                }
            }
            std::lock_guard lock(status_mutex_);
            managed_account_status_[u.user_id] = AccountConnectionStatus::Online;
            return true;
        };
        auto applied_call = database_->run("xhs sync apply", apply_query);
        auto applied = co_await std::move(applied_call);
        if (!applied || !*applied) {
            ++failed_count;
            continue;
        }
        ++synced_count;
        publish_synced(u.user_id, AccountConnectionStatus::Online, entry.instance_id, entry.instance_name);
    }

    {
        std::lock_guard lock(unmanaged_mutex_);
        std::erase_if(unmanaged_online_accounts_,
                      [&](const auto& item) { return !connected.contains(item.second.instance_id); });
    }
    auto prune = [](TaskDatabase& db) { return db.prune_xhs_account_trend(trend_cutoff()); };
    auto prune_call = database_->run("xhs trend prune", prune);
    if (auto pruned = co_await std::move(prune_call); !pruned)
        logging::warn(log_target, "[XhsSyncExecutor] prune_xhs_account_trend failed: {}", pruned.error());

    const auto finished_at = Clock::now();
    const double duration = elapsed_seconds(started_at, finished_at);
    auto message = fmt::format("XHS sync completed: {} instances, {} synced, {} failed", instances.size(), synced_count,
                               failed_count);
    logging::info(log_target, "[XhsSyncExecutor] {} in {:.3}s", message, duration);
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
