#include "unified_timer/executors/ig_sync_executor.hpp"

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "services/local_bridge/types/payloads.hpp"
#include "services/logging.hpp"
#include "services/vorizevovid/account_instance_index.hpp"
#include "services/vorizevovid/client.hpp"
#include "task_database/task_database.hpp"
#include "task_database/time_text.hpp"
#include "unified_timer/executors/bound_platform_sync.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

namespace rudevezivi::unified_timer {

namespace {
namespace logging = services::logging;
namespace vz = services::vorizevovid;
namespace fs = std::filesystem;
using task_database::TaskDatabase;
constexpr std::string_view log_target = "rudevezivi::unified_timer::executors::ig_sync_executor";

AccountRowView view(const task_database::IgAccountRecord& row) {
    return {row.ig_user_id, row.is_managed, row.instance_id, row.instance_name, row.username, row.avatar_url};
}

std::string text_or_unknown(const util::Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string("unknown");
}

std::optional<std::int64_t> seconds_since(const std::string& text) {
    auto at = util::parse_rfc3339(text);
    if (!at)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(util::Clock::now() - *at).count();
}

bool incomplete(const task_database::IgAccountTrendRecord& row) {
    return !row.followers_count || !row.following_count || !row.media_count;
}

// A path of a stored avatar: absolute and an existing file.
bool is_local_avatar(const std::optional<std::string>& avatar) {
    if (!avatar || avatar->empty())
        return false;
    const bool pathlike = (*avatar)[0] == '/' || (*avatar)[0] == '\\' || avatar->find(":\\") != std::string::npos;
    std::error_code ignored;
    return pathlike && fs::is_regular_file(*avatar, ignored);
}

bool looks_like_image(std::string_view body) {
    auto starts = [&](std::string_view magic) { return body.starts_with(magic); };
    return starts("\xFF\xD8\xFF") || starts("\x89PNG\r\n\x1A\n") || starts("GIF87a") || starts("GIF89a") ||
           (body.size() >= 12 && starts("RIFF") && body.substr(8, 4) == "WEBP");
}

struct Planned {
    std::string instance_id;
    std::string instance_name;
    bool needs_query = true;
};
}  // namespace

bool should_insert_ig_trend(const std::optional<task_database::IgAccountTrendRecord>& latest) {
    if (!latest)
        return true;
    auto elapsed = seconds_since(latest->created_at);
    return !elapsed || *elapsed >= 3600 || (*elapsed >= 1800 && incomplete(*latest));
}

std::optional<std::string> download_avatar_to_path(const fs::path& workspace_path, const std::string& account_id,
                                                   const std::string& url) {
    if (!(url.starts_with("https://") || url.starts_with("http://"))) {
        logging::error(log_target, "[IgSyncExecutor] Failed to download avatar for {}: unsupported address", account_id);
        return std::nullopt;
    }
    // The id names the file: a separator or a dots-only name would leave the folder.
    if (account_id.empty() || account_id.find_first_of("/\\") != std::string::npos ||
        account_id.find_first_not_of('.') == std::string::npos || account_id.find('\0') != std::string::npos)
        return std::nullopt;
    const auto folder = workspace_path / ".rudevezivi" / "avatars" / "ig";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        logging::error(log_target, "[IgSyncExecutor] Failed to create avatars dir: {}", error.message());
        return std::nullopt;
    }
    net::HttpRequest request;
    request.url = url;
    request.connect_timeout = std::chrono::seconds(10);
    request.total_timeout = std::chrono::seconds(30);
    request.max_response_bytes = kMaxAvatarBytes;
    auto response = net::HttpClient().send(request);
    if (!response) {
        logging::error(log_target, "[IgSyncExecutor] Failed to download avatar for {}: {}", account_id,
                       response.error());
        return std::nullopt;
    }
    if (!response->ok()) {
        logging::error(log_target, "[IgSyncExecutor] Failed to download avatar for {}: HTTP {}", account_id,
                       response->status);
        return std::nullopt;
    }
    if (!looks_like_image(response->body)) {
        logging::error(log_target, "[IgSyncExecutor] Failed to read avatar bytes for {}: not an image", account_id);
        return std::nullopt;
    }
    const auto file = folder / fmt::format("{}.jpg", account_id);
    if (auto written = util::write_file_atomic(file, response->body); !written) {
        logging::error(log_target, "[IgSyncExecutor] Failed to write avatar for {}: {}", account_id, written.error());
        return std::nullopt;
    }
    logging::info(log_target, "[IgSyncExecutor] Avatar saved: {}", file.string());
    return file.string();
}

PlatformTraits ig_traits() {
    PlatformTraits traits;
    traits.type_name = "IgSyncExecutor";
    traits.id_name = "ig_user_id";
    traits.index_key = "instagram";
    traits.synced_event = "ig-account-synced";
    traits.synced_id_key = "igUserId";
    set_row_readers(
        traits, [](TaskDatabase& db) { return db.get_all_ig_accounts(); },
        [](TaskDatabase& db, std::string_view id) { return db.get_ig_account_by_id(id); }, view);
    traits.nickname_of = [](const services::local_bridge::types::PingAccountInfo& info) {
        if (info.username && !info.username->empty())
            return *info.username;
        return info.user_id.value_or("");
    };
    traits.refresh_profile = [](TaskDatabase& db, std::string_view id, std::string_view username,
                                const std::optional<std::string>& avatar,
                                const services::local_bridge::types::PingAccountInfo* info, std::string_view,
                                std::string_view) -> task_database::DbResult<void> {
        task_database::IgPingProfile profile{std::string(username), info ? info->display_name : std::nullopt, avatar};
        // A stored avatar file is never replaced by a picture address from a ping.
        if (auto row = db.get_ig_account_by_id(id); row && *row && is_local_avatar((*row)->avatar_url))
            profile.avatar_url.reset();
        return db.refresh_ig_account_profile_from_ping(id, profile);
    };
    traits.keeps_avatar = is_local_avatar;
    return traits;
}

IgSyncExecutor::IgSyncExecutor(std::shared_ptr<SharedTaskDatabase> database, std::optional<EventSink> events,
                               fs::path workspace_path)
    : AccountStateRegistry(ig_traits(), std::move(database), std::move(events)),
      workspace_path_(std::move(workspace_path)) {}

boost::asio::awaitable<util::Result<ExecutionResult>> IgSyncExecutor::execute(ExecutionContext context) {
    const auto started_at = Clock::now();
    const bool force_query_all = context.timer_id == kManualIgSync;
    logging::info(log_target, "[IgSyncExecutor] Starting IG sync, timer={}, force={}", context.timer_id,
                  force_query_all);
    auto config = read_bridge_config({log_target, "IgSyncExecutor", {}});
    if (!config)
        co_return util::fail(config.error());
    const vz::VorizEvovidClient client(config->timeout_ms ? config->timeout_ms : 30000);
    auto listed = co_await client.get_instances();
    if (!listed) {
        logging::warn(log_target, "[IgSyncExecutor] Failed to get instances (VorizEvovid possibly offline): {}",
                      listed.error());
        co_return util::fail(fmt::format("Failed to get instances: {}", listed.error()));
    }
    const auto& instances = *listed;
    logging::info(log_target, "[IgSyncExecutor] Found {} instances from VorizEvovid", instances.size());

    std::vector<Planned> plan;
    std::unordered_map<std::string, bool> connected;
    for (const auto& instance : instances) {
        Planned entry{text_or_unknown(instance, "instanceId"), text_or_unknown(instance, "instanceName"), true};
        connected[entry.instance_id] = true;
        if (force_query_all) {
            logging::info(log_target, "[IgSyncExecutor][Throttle] Instance {} force_query_all=true, will query API",
                          entry.instance_id);
            plan.push_back(std::move(entry));
            continue;
        }
        auto decide = [&](TaskDatabase& db) -> task_database::DbResult<bool> {
            std::optional<std::string> account;
            if (auto rows = db.get_all_ig_accounts())
                for (const auto& row : *rows)
                    if (row.instance_id == entry.instance_id) {
                        account = row.ig_user_id;
                        break;
                    }
            // A managed account linked by a ping whose row names no instance yet is decided by its
            // own trend rows.
            auto linked = get_linked_account_id(entry.instance_id);
            if (!account && linked && managed_in_memory(*linked))
                account = *linked;
            if (account) {
                auto trend = db.get_latest_ig_account_trend(*account);
                if (!trend || !*trend) {
                    logging::info(log_target,
                                  "[IgSyncExecutor][Throttle] Instance {} → account {} | no trend record | "
                                  "needs_query=true (first query)",
                                  entry.instance_id, *account);
                    return true;
                }
                const bool needs = should_insert_ig_trend(**trend);
                auto elapsed = seconds_since((*trend)->created_at);
                logging::info(log_target,
                              "[IgSyncExecutor][Throttle] Instance {} → account {} | last_trend={} (elapsed={}) | "
                              "needs_query={}",
                              entry.instance_id, *account, (*trend)->created_at,
                              elapsed ? fmt::format("{}h {}m", *elapsed / 3600, *elapsed % 3600 / 60) : "parse_error",
                              needs);
                return needs;
            }
            if (linked) {
                logging::info(log_target,
                              "[IgSyncExecutor][Throttle] Instance {} has memory link but no DB binding, needs_query=false",
                              entry.instance_id);
                return false;
            }
            std::lock_guard lock(enrichment_mutex_);
            const auto now = std::chrono::steady_clock::now();
            auto it = enrichment_attempts_.find(entry.instance_id);
            if (it != enrichment_attempts_.end() && now - it->second < std::chrono::seconds(300)) {
                logging::info(log_target,
                              "[IgSyncExecutor][Throttle] Instance {} unbound but queried <{}s ago, needs_query=false",
                              entry.instance_id, 300);
                return false;
            }
            enrichment_attempts_[entry.instance_id] = now;
            logging::info(log_target,
                          "[IgSyncExecutor][Throttle] Instance {} has no binding (new instance), needs_query=true",
                          entry.instance_id);
            return true;
        };
        auto decided_call = database_->run("ig sync throttle", decide);
        auto decided = co_await std::move(decided_call);
        entry.needs_query = decided ? *decided : true;
        plan.push_back(std::move(entry));
    }

    std::size_t synced_count = 0;
    std::size_t failed_count = 0;
    for (const auto& entry : plan) {
        if (!entry.needs_query) {
            logging::info(log_target,
                          "[IgSyncExecutor][API] ❌ SKIP API call for instance {} (trend throttled: last update < 1h)",
                          entry.instance_name);
            auto apply_skip = [&](TaskDatabase& db) -> task_database::DbResult<bool> {
                auto rows = db.get_all_ig_accounts();
                if (!rows)
                    return false;
                for (const auto& row : *rows) {
                    if (row.instance_id != entry.instance_id)
                        continue;
                    logging::info(log_target, "[IgSyncExecutor] Throttled instance {}: keeping {} ({}) as online",
                                  entry.instance_name, row.ig_user_id, row.username.value_or("?"));
                    {
                        std::lock_guard lock(links_mutex_);
                        instance_account_links_[entry.instance_id] = row.ig_user_id;
                    }
                    if (!row.is_managed)
                        continue;
                    {
                        std::lock_guard lock(binding_mutex_);
                        account_binding_cache_[row.ig_user_id] = {entry.instance_id, entry.instance_name};
                    }
                    std::lock_guard lock(status_mutex_);
                    managed_account_status_[row.ig_user_id] = AccountConnectionStatus::Online;
                }
                return true;
            };
            auto skip_call = database_->run("ig sync skip", apply_skip);
            (void)co_await std::move(skip_call);
            continue;
        }
        logging::info(log_target,
                      "[IgSyncExecutor][API] ✅ CALL API for instance: {} ({}) - fetching account info from VorizEvovid",
                      entry.instance_name, entry.instance_id);
        auto user_call = client.get_ig_account_info(entry.instance_id);
        auto user = co_await std::move(user_call);
        if (!user) {
            if (is_transient_bridge_error(user.error())) {
                logging::warn(log_target,
                              "[IgSyncExecutor] Instance {} ({}) query unavailable (local limiter/network), account "
                              "state unchanged: {}",
                              entry.instance_name, entry.instance_id, user.error());
            } else {
                logging::warn(log_target, "[IgSyncExecutor] Instance {} ({}) query failed (account state unchanged): {}",
                              entry.instance_name, entry.instance_id, user.error());
                ++failed_count;
            }
            continue;
        }
        const auto u = *user;
        logging::info(log_target, "[IgSyncExecutor] Got IG user: id={}, username={}, followers={}, following={}, media={}",
                      u.userId, u.username, opt_count(u.followerCount), opt_count(u.followingCount),
                      opt_count(u.mediaCount));
        std::optional<std::string> stored_avatar;
        if (u.profilePicUrl) {
            auto fetch = [workspace = workspace_path_, id = u.userId, url = *u.profilePicUrl] {
                return download_avatar_to_path(workspace, id, url);
            };
            auto fetch_call = runtime::global().spawn_blocking("ig avatar", std::move(fetch));
            auto fetched = co_await std::move(fetch_call);
            if (fetched)
                stored_avatar = *fetched;
        }
        auto apply_query = [&](TaskDatabase& db) -> task_database::DbResult<bool> {
            auto row = db.get_ig_account_by_id(u.userId);
            const bool managed = row && *row && (*row)->is_managed;
            {
                std::lock_guard lock(links_mutex_);
                instance_account_links_[entry.instance_id] = u.userId;
            }
            vz::account_instance_index::set("instagram", u.userId, entry.instance_id, entry.instance_name);
            if (!managed) {
                UnmanagedAccountRecord record;
                record.account_id = u.userId;
                record.nickname = u.username;
                record.avatar_url = stored_avatar ? stored_avatar : u.profilePicUrl;
                auto opt = [](const auto& value) { return value ? util::Json(*value) : util::Json(nullptr); };
                record.profile = util::Json{{"username", u.username},
                                            {"fullName", opt(u.fullName)},
                                            {"bio", opt(u.biography)},
                                            {"followersCount", opt(u.followerCount)},
                                            {"followingCount", opt(u.followingCount)},
                                            {"mediaCount", opt(u.mediaCount)}};
                record.instance_id = entry.instance_id;
                record.instance_name = entry.instance_name;
                record.last_online_time = task_database::now_rfc3339();
                {
                    std::lock_guard lock(unmanaged_mutex_);
                    unmanaged_online_accounts_[u.userId] = std::move(record);
                }
                logging::info(log_target, "[IgSyncExecutor] Unmanaged account {} tracked as unmanaged-online (memory only)",
                              u.userId);
                return true;
            }
            {
                std::lock_guard lock(binding_mutex_);
                const AccountBindingSnapshot wanted{entry.instance_id, entry.instance_name};
                auto it = account_binding_cache_.find(u.userId);
                if (it == account_binding_cache_.end() || it->second != wanted) {
                    account_binding_cache_[u.userId] = wanted;
                    logging::info(log_target, "[IgSyncExecutor] Updated binding cache for {} → instance {}", u.userId,
                                  entry.instance_id);
                }
            }
            task_database::IgAccountSighting seen{u.username,  u.fullName,        stored_avatar,
                                                   u.biography, entry.instance_id, entry.instance_name};
            if (auto upserted = db.upsert_ig_account_with_instance(u.userId, seen); !upserted) {
                logging::error(log_target, "[IgSyncExecutor] Failed to upsert account {} ({}): {}", u.username, u.userId,
                               upserted.error().message);
                return false;
            }
            auto latest = db.get_latest_ig_account_trend(u.userId);
            std::optional<task_database::IgAccountTrendRecord> newest;
            if (latest && *latest)
                newest = **latest;
            const bool partial = !newest || incomplete(*newest);
            if (should_insert_ig_trend(newest)) {
                logging::info(log_target, "[IgSyncExecutor][Trend] ✅ INSERT trend for {}: followers={}, reason={}",
                              u.userId, opt_count(u.followerCount), partial ? "data_was_incomplete" : "time_elapsed_>1h");
                const auto now = task_database::now_rfc3339();
                task_database::IgAccountTrendRecord trend;
                trend.ig_user_id = u.userId;
                trend.username = u.username;
                trend.full_name = u.fullName;
                trend.avatar_url = u.profilePicUrl;
                trend.followers_count = u.followerCount;
                trend.following_count = u.followingCount;
                trend.media_count = u.mediaCount;
                trend.is_private = u.isPrivate;
                trend.is_verified = u.isVerified;
                trend.last_online_time = now;
                trend.created_at = now;
                if (auto inserted = db.insert_ig_account_trend(trend); !inserted) {
                    logging::error(log_target, "[IgSyncExecutor][Trend] ❌ Failed to insert trend: {}",
                                   inserted.error().message);
                } else {
                    logging::info(log_target, "[IgSyncExecutor][Trend] ✅ Trend inserted successfully, created_at={}", now);
                    const auto cutoff = trend_cutoff();
                    auto pruned = db.prune_ig_account_trend(cutoff);
                    if (!pruned)
                        logging::warn(log_target, "[IgSyncExecutor] prune_ig_account_trend failed: {}",
                                      pruned.error().message);
                    else if (*pruned > 0)
                        logging::info(log_target,
                                      "[IgSyncExecutor] 30-day cleanup: deleted {} ig_account_trend rows older than {}",
                                      *pruned, cutoff.substr(0, 19));
                }
            } else {
                logging::info(log_target, "[IgSyncExecutor][Trend] ⏭️  SKIP trend insert for {}", u.userId);
            }
            std::lock_guard lock(status_mutex_);
            managed_account_status_[u.userId] = AccountConnectionStatus::Online;
            return true;
        };
        auto applied_call = database_->run("ig sync apply", apply_query);
        auto applied = co_await std::move(applied_call);
        if (!applied || !*applied) {
            ++failed_count;
            continue;
        }
        ++synced_count;
        publish_synced(u.userId, AccountConnectionStatus::Online, entry.instance_id, entry.instance_name);
    }

    {
        std::lock_guard lock(unmanaged_mutex_);
        std::erase_if(unmanaged_online_accounts_,
                      [&](const auto& item) { return !connected.contains(item.second.instance_id); });
    }
    auto prune = [](TaskDatabase& db) { return db.prune_ig_account_trend(trend_cutoff()); };
    auto prune_call = database_->run("ig trend prune", prune);
    if (auto pruned = co_await std::move(prune_call); !pruned)
        logging::warn(log_target, "[IgSyncExecutor] prune_ig_account_trend failed: {}", pruned.error());

    const auto finished_at = Clock::now();
    const double duration = elapsed_seconds(started_at, finished_at);
    auto message = fmt::format("IG sync done: instances={}, synced={}, failed={}", instances.size(), synced_count,
                               failed_count);
    logging::info(log_target, "[IgSyncExecutor] {} in {:.3}s", message, duration);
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
