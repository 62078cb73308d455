#include "unified_timer/executors/vorizevovid_sync_executor.hpp"

#include "services/local_bridge/types/payloads.hpp"
#include "services/logging.hpp"
#include "services/vorizevovid/account_instance_index.hpp"
#include "services/vorizevovid/client.hpp"
#include "task_database/task_database.hpp"
#include "task_database/time_text.hpp"
#include "unified_timer/executors/bound_platform_sync.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <set>

namespace rudevezivi::unified_timer {

namespace {
namespace logging = services::logging;
namespace vz = services::vorizevovid;
using task_database::TaskDatabase;
constexpr std::string_view log_target = "rudevezivi::unified_timer::executors::vorizevovid_sync_executor";

AccountRowView view(const task_database::XAccountRow& row) {
    return {row.twitter_id, row.is_managed, row.instance_id, row.extension_name, std::nullopt, std::nullopt};
}

std::string text_or_unknown(const util::Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string("unknown");
}

std::optional<task_database::TwitterBasicAccount> from_xuser(const vz::XUser& user) {
    if (user.id.empty())
        return std::nullopt;
    task_database::TwitterBasicAccount account;
    account.twitter_id = user.id;
    account.screen_name = user.screen_name.value_or("");
    account.display_name = user.name.value_or("");
    account.avatar_url = user.profile_image_url;
    account.description = user.description;
    account.account_created_at = user.created_at;
    account.is_verified = user.verified.value_or(false);
    account.followers_count = user.followers_count;
    account.following_count = user.following_count;
    account.tweet_count = user.tweet_count;
    account.favourites_count = user.favourites_count;
    account.listed_count = user.listed_count;
    account.media_count = user.media_count;
    return account;
}

UnmanagedAccountRecord unmanaged_from(const task_database::TwitterBasicAccount& a, const std::string& instance_id,
                                      const std::string& instance_name) {
    auto opt = [](const auto& value) { return value ? util::Json(*value) : util::Json(nullptr); };
    UnmanagedAccountRecord record;
    record.account_id = a.twitter_id;
    record.nickname = a.display_name;
    record.avatar_url = a.avatar_url;
    record.profile = util::Json{{"screenName", a.screen_name},       {"displayName", a.display_name},
                                {"description", opt(a.description)}, {"followersCount", opt(a.followers_count)},
                                {"followingCount", opt(a.following_count)}, {"tweetCount", opt(a.tweet_count)},
                                {"isVerified", a.is_verified}};
    record.instance_id = instance_id;
    record.instance_name = instance_name;
    record.last_online_time = task_database::now_rfc3339();
    return record;
}

bool says_no_x_tab(std::string_view error) {
    for (std::string_view mark : {"没有检测到", "未打开", "No Twitter/X login was detected", "ACCOUNT_OFFLINE", "账号不在线"})
        if (error.find(mark) != std::string_view::npos)
            return true;
    return false;
}
}  // namespace

bool should_insert_snapshot(const std::optional<std::string>& last_snapshot_time) {
    if (!last_snapshot_time)
        return true;
    auto at = util::parse_rfc3339(*last_snapshot_time);
    if (!at)
        return true;
    return std::chrono::duration_cast<std::chrono::seconds>(util::Clock::now() - *at).count() >= 3600;
}

PlatformTraits x_bridge_traits() {
    PlatformTraits traits;
    traits.type_name = "VorizEvovidSyncExecutor";
    traits.id_name = "twitter_id";
    traits.index_key = "twitter";
    traits.synced_event = "vorizevovid-account-synced";
    traits.synced_id_key = "twitterId";
    traits.removal_drops_links = true;
    traits.fill_demoted = [](TaskDatabase& db, UnmanagedAccountRecord& record) {
        auto snapshot = db.get_latest_account_snapshot(record.account_id);
        if (!snapshot || !*snapshot)
            return;
        const auto& s = **snapshot;
        task_database::TwitterBasicAccount account;
        account.twitter_id = s.twitter_id;
        account.screen_name = s.screen_name;
        account.display_name = s.display_name;
        account.avatar_url = s.avatar_url;
        account.description = s.description;
        account.is_verified = s.is_verified;
        account.followers_count = s.followers_count;
        account.following_count = s.following_count;
        account.tweet_count = s.tweet_count;
        auto filled = unmanaged_from(account, record.instance_id, record.instance_name);
        record.nickname = filled.nickname;
        record.avatar_url = filled.avatar_url;
        record.profile = filled.profile;
    };
    set_row_readers(
        traits, [](TaskDatabase& db) { return db.get_managed_accounts(); },
        [](TaskDatabase& db, std::string_view id) { return db.get_account_management_detail(id); }, view);
    traits.refresh_profile = [](TaskDatabase& db, std::string_view id, std::string_view nickname,
                                const std::optional<std::string>& avatar,
                                const services::local_bridge::types::PingAccountInfo* info, std::string_view,
                                std::string_view) {
        std::string screen_name = info && info->username ? *info->username : std::string();
        return db.refresh_twitter_account_display_from_ping(id, screen_name, nickname, avatar);
    };
    // The display name, else the screen name; the user id never stands in for a name.
    traits.nickname_of = [](const services::local_bridge::types::PingAccountInfo& info) {
        if (info.display_name && !info.display_name->empty())
            return *info.display_name;
        return info.username.value_or("");
    };
    traits.synced_payload = [](std::string_view id, std::string_view status, std::string_view instance_id,
                               std::string_view instance_name) {
        return util::Json{{"twitterId", id},
                          {"connectionStatus", status},
                          {"instanceId", instance_id},
                          {"extensionName", instance_name.empty() ? std::string_view("duduZivir") : instance_name}};
    };
    return traits;
}

VorizEvovidSyncExecutor::VorizEvovidSyncExecutor(std::shared_ptr<SharedTaskDatabase> database,
                                                 std::optional<EventSink> events)
    : AccountStateRegistry(x_bridge_traits(), std::move(database), std::move(events)) {}

void VorizEvovidSyncExecutor::update_query_time(const std::string& instance_id, bool incomplete) {
    std::lock_guard lock(query_mutex_);
    user_info_query_state_[instance_id] = {std::chrono::steady_clock::now(), incomplete};
}

boost::asio::awaitable<util::Result<ExecutionResult>> VorizEvovidSyncExecutor::execute(ExecutionContext context) {
    const auto started_at = Clock::now();
    const bool manual = context.timer_id == kManualVorizevovidSync;
    logging::info(log_target, "[VorizEvovidSyncExecutor] Starting VorizEvovid instance sync for timer {}",
                  context.timer_id);
    auto config = read_bridge_config({log_target, "VorizEvovidSyncExecutor", {}});
    if (!config)
        co_return util::fail(config.error());
    logging::info(log_target, "[VorizEvovidSyncExecutor] Using config: timeout_ms={}, sync_interval_ms={}",
                  config->timeout_ms, config->sync_interval_ms);
    const vz::VorizEvovidClient client(config->timeout_ms ? config->timeout_ms : 30000);
    auto listed = co_await client.get_instances();
    if (!listed) {
        logging::error(log_target, "[VorizEvovidSyncExecutor] Failed to get instances: {}", listed.error());
        co_return util::fail(fmt::format("Failed to get instances: {}", listed.error()));
    }
    const auto& instances = *listed;
    logging::info(log_target, "[VorizEvovidSyncExecutor] Found {} instances from VorizEvovid", instances.size());

    std::set<std::string> online_instance_ids;
    std::set<std::string> resolved_instance_ids;
    for (const auto& instance : instances) {
        const auto instance_id = text_or_unknown(instance, "instanceId");
        const auto instance_name = text_or_unknown(instance, "instanceName");
        logging::info(log_target, "[VorizEvovidSyncExecutor] Instance: {} ({})", instance_name, instance_id);
        online_instance_ids.insert(instance_id);
        if (!manual) {
            std::optional<UserInfoQueryState> state;
            {
                std::lock_guard lock(query_mutex_);
                if (auto it = user_info_query_state_.find(instance_id); it != user_info_query_state_.end())
                    state = it->second;
            }
            if (!state) {
                logging::info(log_target, "[VorizEvovidSyncExecutor] First time seeing instance {}, will query user info",
                              instance_id);
            } else {
                const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                                     state->last_query_time)
                                         .count();
                if (elapsed >= 3600 || (elapsed >= 1800 && state->incomplete)) {
                    logging::info(log_target,
                                  "[VorizEvovidSyncExecutor] Instance {} last queried {} minutes ago (incomplete={}), "
                                  "will query user info",
                                  instance_id, elapsed / 60, state->incomplete);
                } else {
                    logging::debug(log_target,
                                   "[VorizEvovidSyncExecutor] Instance {} last queried {} minutes ago (incomplete={}), "
                                   "skipping user info query",
                                   instance_id, elapsed / 60, state->incomplete);
                    continue;
                }
            }
        }
        auto user_call = client.get_basic_info_with_instance(instance_id);
        auto user = co_await std::move(user_call);
        if (!user) {
            const auto& error = user.error();
            if (is_transient_bridge_error(error))
                logging::warn(log_target,
                              "[VorizEvovidSyncExecutor] Instance {} ({}) user info query unavailable (local "
                              "limiter/network), keeping account state: {}",
                              instance_name, instance_id, error);
            else if (says_no_x_tab(error))
                logging::info(log_target,
                              "[VorizEvovidSyncExecutor] Instance {} ({}) has no X tab open — expected state, skipping "
                              "user info query",
                              instance_name, instance_id);
            else
                logging::warn(log_target, "[VorizEvovidSyncExecutor] Failed to get user info for {}: {}", instance_name,
                              error);
            update_query_time(instance_id, true);
            continue;
        }
        resolved_instance_ids.insert(instance_id);
        const bool incomplete = !user->screen_name || util::trim(*user->screen_name).empty();
        // Each answer is applied before the next query; the pass awaits it like a joined task.
        auto processed = process_user_info(std::move(*user), instance_name, instance_id);
        co_await std::move(processed);
        update_query_time(instance_id, incomplete);
    }

    {
        std::lock_guard lock(unmanaged_mutex_);
        std::erase_if(unmanaged_online_accounts_,
                      [&](const auto& item) { return !online_instance_ids.contains(item.second.instance_id); });
    }
    std::set<std::string> known;
    {
        std::lock_guard lock(unmanaged_mutex_);
        for (const auto& [id, _] : unmanaged_online_accounts_)
            known.insert(id);
    }
    {
        std::lock_guard lock(binding_mutex_);
        for (const auto& [id, _] : account_binding_cache_)
            known.insert(id);
    }
    std::size_t unmanaged_count = 0;
    {
        std::lock_guard lock(links_mutex_);
        std::erase_if(instance_account_links_, [&](const auto& item) {
            return !online_instance_ids.contains(item.first) || !known.contains(item.second);
        });
    }
    {
        std::lock_guard lock(unmanaged_mutex_);
        unmanaged_count = unmanaged_online_accounts_.size();
    }
    logging::info(log_target,
                  "[VorizEvovidSyncExecutor] Sync round summary: instances={}, online_instance_ids={}, "
                  "resolved_instance_ids={}, unmanaged_online_accounts={}",
                  instances.size(), online_instance_ids.size(), resolved_instance_ids.size(), unmanaged_count);
    const auto finished_at = Clock::now();
    const double duration = elapsed_seconds(started_at, finished_at);
    auto message = fmt::format("VorizEvovid sync completed: {} instances found", instances.size());
    logging::info(log_target, "[VorizEvovidSyncExecutor] {} in {:.3}s", message, duration);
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

boost::asio::awaitable<void> VorizEvovidSyncExecutor::process_user_info(vz::XUser user, std::string instance_name,
                                                                        std::string instance_id) {
    logging::info(log_target, "[process_user_info] Processing user info for instance: {}", instance_name);
    auto built = from_xuser(user);
    if (!built) {
        logging::warn(log_target, "[process_user_info] Failed to parse user info: missing twitter_id");
        co_return;
    }
    const auto account = *built;
    const auto& id = account.twitter_id;
    vz::account_instance_index::set("twitter", id, instance_id, instance_name);
    logging::info(log_target, "[process_user_info] Twitter ID: {} Screen Name: @{} Instance ID: {}", id,
                  account.screen_name, instance_id);
    {
        std::lock_guard lock(links_mutex_);
        instance_account_links_[instance_id] = id;
    }
    remove_unmanaged_online_account(id);
    auto apply = [&](TaskDatabase& db) -> task_database::DbResult<bool> {
        auto row = db.get_account_management_detail(id);
        if (!row) {
            logging::error(log_target, "[process_user_info] Database query failed: {}", row.error().message);
        } else if (!*row || !(*row)->is_managed) {
            {
                std::lock_guard lock(unmanaged_mutex_);
                unmanaged_online_accounts_[id] = unmanaged_from(account, instance_id, instance_name);
            }
            if (!*row)
                logging::info(log_target, "[process_user_info] Account {} tracked as unmanaged-online", id);
            else
                logging::info(log_target, "[process_user_info] Historical unmanaged account {} tracked as unmanaged-online",
                              id);
        } else {
            {
                std::lock_guard lock(binding_mutex_);
                const AccountBindingSnapshot wanted{instance_id, instance_name};
                auto it = account_binding_cache_.find(id);
                if (it == account_binding_cache_.end() || it->second != wanted)
                    account_binding_cache_[id] = wanted;
            }
            auto last = db.get_account_last_snapshot_time(id);
            if (!last) {
                logging::error(log_target, "[process_user_info] Failed to query latest snapshot time: {}",
                               last.error().message);
            } else if (should_insert_snapshot(*last)) {
                if (auto inserted = db.insert_account_snapshot(account); !inserted) {
                    logging::error(log_target, "[process_user_info] Failed to insert account snapshot: {}",
                                   inserted.error().message);
                } else {
                    logging::info(log_target, "[process_user_info] Account snapshot inserted successfully");
                    const auto cutoff = trend_cutoff();
                    auto pruned = db.prune_x_account_trend_older_than(cutoff);
                    if (!pruned)
                        logging::warn(log_target, "[process_user_info] prune_x_account_trend failed: {}",
                                      pruned.error().message);
                    else if (*pruned > 0)
                        logging::info(log_target,
                                      "[process_user_info] 30-day cleanup: deleted {} x_account_trend rows older than {}",
                                      *pruned, cutoff.substr(0, 19));
                    auto pruned_oauth = db.prune_x_oauth_account_trend_older_than(cutoff);
                    if (!pruned_oauth)
                        logging::warn(log_target, "[process_user_info] prune_x_oauth_account_trend failed: {}",
                                      pruned_oauth.error().message);
                    else if (*pruned_oauth > 0)
                        logging::info(log_target,
                                      "[process_user_info] 30-day cleanup: deleted {} x_oauth_account_trend rows older "
                                      "than {}",
                                      *pruned_oauth, cutoff.substr(0, 19));
                }
            } else if (auto updated = db.update_account_snapshot(account); !updated) {
                logging::error(log_target, "[process_user_info] Failed to update account snapshot: {}",
                               updated.error().message);
            } else {
                logging::info(log_target, "[process_user_info] Account snapshot updated successfully (last snapshot < 1h)");
            }
            remove_unmanaged_online_account(id);
        }
        auto again = db.get_account_management_detail(id);
        if (again && *again && (*again)->is_managed) {
            std::lock_guard lock(status_mutex_);
            managed_account_status_[id] = AccountConnectionStatus::Online;
        }
        return true;
    };
    auto applied_call = database_->run("x sync apply", apply);
    (void)co_await std::move(applied_call);
    publish_synced(id, AccountConnectionStatus::Online, instance_id, instance_name);
}

}  // namespace rudevezivi::unified_timer
