#include "commands/account_commands.hpp"

#include "commands/account_support.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "services/vorizevovid/account_instance_index.hpp"
#include "task_database/task_database.hpp"
#include "util/time.hpp"
#include "unified_timer/executors/x_oauth_sync_executor.hpp"

#include <fmt/format.h>

namespace rudevezivi::commands {
namespace {

namespace asio = boost::asio;
namespace logging = services::logging;
namespace index = services::vorizevovid::account_instance_index;
namespace ut = unified_timer;
using account::opt_json;
using task_database::PostSyncPlatform;
using util::Json;

constexpr std::string_view log_target = "rudevezivi::commands::account";
constexpr std::string_view oauth_target = "rudevezivi::commands::x_oauth";
constexpr PostSyncPlatform X = PostSyncPlatform::Twitter;

std::string not_found_message() {
    return services::session_constraints::process_msg("账号不存在", "Account not found");
}

template <class T>
std::optional<T> profile_value(const ut::UnmanagedAccountRecord& record, const char* key) {
    auto it = record.profile.find(key);
    if (it == record.profile.end() || it->is_null())
        return std::nullopt;
    try {
        return it->get<T>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string profile_text(const ut::UnmanagedAccountRecord& record, const char* key) {
    return profile_value<std::string>(record, key).value_or("");
}

bool x_online(const ut::ExecutorMap& executors, const std::string& id) {
    return ut::get_account_connection_status(executors, X, id) == ut::AccountConnectionStatus::Online;
}

Json managed_item(const task_database::AccountWithLatestSnapshot& row, bool online) {
    return Json{{"twitterId", row.twitter_id},
                {"screenName", row.screen_name.value_or("")},
                {"displayName", row.display_name.value_or("")},
                {"avatarUrl", opt_json(row.avatar_url)},
                {"instanceId", opt_json(row.instance_id)},
                {"extensionName", opt_json(row.extension_name)},
                {"isManaged", row.is_managed},
                {"isOnline", online},
                {"connectionStatus", online ? "online" : "offline"},
                {"canManage", true},
                {"latestSnapshotAt", opt_json(row.latest_snapshot_at)},
                {"source", "managed-db"}};
}

Json unmanaged_item(const ut::UnmanagedAccountRecord& record, const index::AccountInstanceInfo& entry) {
    const bool online = record.connection_status == ut::AccountConnectionStatus::Online;
    return Json{{"twitterId", record.account_id},
                {"screenName", profile_text(record, "screenName")},
                {"displayName", profile_value<std::string>(record, "displayName").value_or(record.nickname)},
                {"avatarUrl", opt_json(record.avatar_url)},
                {"instanceId", entry.instance_id},
                {"extensionName", entry.extension_name},
                {"isManaged", false},
                {"isOnline", online},
                {"connectionStatus", online ? "online" : "offline"},
                {"canManage", record.can_manage},
                {"latestSnapshotAt", record.last_online_time},
                {"source", "unmanaged-memory"}};
}

asio::awaitable<util::Result<Json>> get_managed_accounts(CommandArgs) {
    logging::info(log_target, "[get_managed_accounts] Loading managed accounts");
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto read = [](task_database::TaskDatabase& db) { return db.get_managed_accounts_with_latest_snapshot(); };
    auto rows_call = opened->database().run("managed X accounts", std::move(read));
    auto rows = co_await std::move(rows_call);
    if (!rows)
        co_return util::fail(rows.error());
    auto executors = opened->executors();
    Json out = Json::array();
    for (const auto& row : *rows)
        out.push_back(managed_item(row, x_online(*executors, row.twitter_id)));
    logging::info(log_target, "[get_managed_accounts] Returned {} managed accounts", out.size());
    co_return out;
}

asio::awaitable<util::Result<Json>> get_unmanaged_online_accounts(CommandArgs) {
    logging::info(log_target, "[get_unmanaged_online_accounts] Loading unmanaged-online accounts");
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    Json out = Json::array();
    std::string labels;
    for (const auto& record : ut::get_unmanaged_online_accounts(*opened->executors(), X)) {
        auto entry = index::get_by_account("twitter", record.account_id);
        if (!entry)
            continue;
        auto item = unmanaged_item(record, *entry);
        labels += fmt::format("{}{}(@{})", labels.empty() ? "" : ", ", record.account_id,
                              item["screenName"].get<std::string>());
        out.push_back(std::move(item));
    }
    logging::info(log_target, "[get_unmanaged_online_accounts] Returned {} unmanaged-online accounts{}", out.size(),
                  labels.empty() ? "" : ": " + labels);
    co_return out;
}

Json detail_from_row(const task_database::XAccountRow& row, const std::optional<index::AccountInstanceInfo>& entry,
                     const std::optional<task_database::AccountTrendSnapshot>& snapshot) {
    Json account{{"twitterId", row.twitter_id},
                 {"isManaged", row.is_managed},
                 {"managedAt", opt_json(row.managed_at)},
                 {"unmanagedAt", opt_json(row.unmanaged_at)},
                 {"instanceId", entry ? Json(entry->instance_id) : Json(nullptr)},
                 {"extensionName", entry ? Json(entry->extension_name) : Json(nullptr)},
                 {"createdAt", row.created_at},
                 {"updatedAt", row.updated_at},
                 {"source", "managed-db"}};
    Json trend = nullptr;
    if (snapshot) {
        const auto& s = *snapshot;
        trend = Json{{"screenName", s.screen_name},
                     {"displayName", s.display_name},
                     {"avatarUrl", opt_json(s.avatar_url)},
                     {"description", opt_json(s.description)},
                     {"followersCount", opt_json(s.followers_count)},
                     {"followingCount", opt_json(s.following_count)},
                     {"tweetCount", opt_json(s.tweet_count)},
                     {"favouritesCount", opt_json(s.favourites_count)},
                     {"listedCount", opt_json(s.listed_count)},
                     {"mediaCount", opt_json(s.media_count)},
                     {"accountCreatedAt", opt_json(s.account_created_at)},
                     {"lastOnlineTime", opt_json(s.last_online_time)},
                     {"createdAt", s.created_at}};
    }
    return Json{{"account", std::move(account)}, {"latestTrend", std::move(trend)}};
}

Json detail_from_record(const ut::UnmanagedAccountRecord& r) {
    using I = std::int64_t;
    Json account{{"twitterId", r.account_id},  {"isManaged", false},          {"managedAt", nullptr},
                 {"unmanagedAt", nullptr},      {"instanceId", r.instance_id}, {"extensionName", r.instance_name},
                 {"createdAt", nullptr},        {"updatedAt", r.last_online_time}, {"source", "unmanaged-memory"}};
    Json trend{{"screenName", profile_text(r, "screenName")},
               {"displayName", profile_value<std::string>(r, "displayName").value_or(r.nickname)},
               {"avatarUrl", opt_json(r.avatar_url)},
               {"description", opt_json(profile_value<std::string>(r, "description"))},
               {"followersCount", opt_json(profile_value<I>(r, "followersCount"))},
               {"followingCount", opt_json(profile_value<I>(r, "followingCount"))},
               {"tweetCount", opt_json(profile_value<I>(r, "tweetCount"))},
               {"favouritesCount", opt_json(profile_value<I>(r, "favouritesCount"))},
               {"listedCount", opt_json(profile_value<I>(r, "listedCount"))},
               {"mediaCount", opt_json(profile_value<I>(r, "mediaCount"))},
               {"accountCreatedAt", opt_json(profile_value<std::string>(r, "accountCreatedAt"))},
               {"lastOnlineTime", r.last_online_time},
               {"createdAt", nullptr}};
    return Json{{"account", std::move(account)}, {"latestTrend", std::move(trend)}};
}

asio::awaitable<util::Result<Json>> get_account_detail(CommandArgs args) {
    auto id = RDZ_CO_TRY(args.required<std::string>("twitterId"));
    logging::info(log_target, "[get_account_detail] ========== API CALLED ==========");
    logging::info(log_target, "[get_account_detail] Requested twitter_id: {}", id);
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    logging::info(log_target, "[get_account_detail] Querying x_accounts table");
    auto read_row = [id](task_database::TaskDatabase& db) { return db.get_account_management_detail(id); };
    auto row_call = opened->database().run("X account detail", std::move(read_row));
    auto row = co_await std::move(row_call);
    if (!row)
        co_return util::fail(row.error());
    if (*row) {
        logging::info(log_target, "[get_account_detail] Found in x_accounts: is_managed={}", (*row)->is_managed);
        logging::info(log_target, "[get_account_detail] Querying x_account_trend table");
        auto read_snapshot = [id](task_database::TaskDatabase& db) { return db.get_latest_account_snapshot(id); };
        auto snapshot_call = opened->database().run("X account snapshot", std::move(read_snapshot));
        auto snapshot = co_await std::move(snapshot_call);
        if (!snapshot)
            co_return util::fail(snapshot.error());
        if (*snapshot)
            logging::info(log_target, "[get_account_detail] Found snapshot: @{}", (*snapshot)->screen_name);
        else
            logging::warn(log_target, "[get_account_detail] No snapshot found in x_account_trend for twitter_id: {}", id);
        logging::info(log_target, "[get_account_detail] Returning managed account detail");
        co_return detail_from_row(**row, index::get_by_account("twitter", id), *snapshot);
    }
    auto record = ut::get_unmanaged_online_account(*opened->executors(), X, id);
    if (!record)
        co_return util::fail(not_found_message());
    co_return detail_from_record(*record);
}

asio::awaitable<util::Result<Json>> get_account_trend(CommandArgs args) {
    auto id = RDZ_CO_TRY(args.required<std::string>("twitterId"));
    auto hours = RDZ_CO_TRY(args.optional<std::int64_t>("hours"));
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto read = [id, hours](task_database::TaskDatabase& db) { return db.get_account_snapshots(id, hours); };
    auto rows_call = opened->database().run("X account trend", std::move(read));
    auto rows = co_await std::move(rows_call);
    if (!rows)
        co_return util::fail(rows.error());
    co_return Json(*rows);
}

asio::awaitable<util::Result<Json>> get_x_oauth_account_trend_snapshots(CommandArgs args) {
    auto id = RDZ_CO_TRY(args.required<std::string>("twitterId"));
    auto hours = RDZ_CO_TRY(args.optional<std::int64_t>("hours"));
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto read = [id, hours](task_database::TaskDatabase& db) { return db.get_x_oauth_account_trends(id, hours); };
    auto rows_call = opened->database().run("X OAuth account trend", std::move(read));
    auto rows = co_await std::move(rows_call);
    if (!rows)
        co_return util::fail(rows.error());
    co_return Json(*rows);
}

asio::awaitable<util::Result<Json>> get_managed_accounts_for_data_blocks(CommandArgs) {
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto read = [](task_database::TaskDatabase& db) { return db.get_managed_accounts_for_data_blocks(); };
    auto rows_call = opened->database().run("managed accounts for data blocks", std::move(read));
    auto rows = co_await std::move(rows_call);
    if (!rows)
        co_return util::fail("Failed to get managed accounts: " + rows.error());
    co_return Json(*rows);
}

// ---- management transitions ----

task_database::TwitterBasicAccount account_from_record(const ut::UnmanagedAccountRecord& r) {
    task_database::TwitterBasicAccount a;
    a.twitter_id = r.account_id;
    a.screen_name = profile_text(r, "screenName");
    a.display_name = profile_value<std::string>(r, "displayName").value_or(r.nickname);
    a.avatar_url = r.avatar_url;
    a.description = profile_value<std::string>(r, "description");
    a.account_created_at = profile_value<std::string>(r, "accountCreatedAt");
    a.is_verified = profile_value<bool>(r, "isVerified").value_or(false);
    a.followers_count = profile_value<std::int64_t>(r, "followersCount");
    a.following_count = profile_value<std::int64_t>(r, "followingCount");
    a.tweet_count = profile_value<std::int64_t>(r, "tweetCount");
    a.favourites_count = profile_value<std::int64_t>(r, "favouritesCount");
    a.listed_count = profile_value<std::int64_t>(r, "listedCount");
    a.media_count = profile_value<std::int64_t>(r, "mediaCount");
    auto seen = util::parse_rfc3339(r.last_online_time);
    a.last_seen = seen ? std::chrono::time_point_cast<task_database::Clock::duration>(*seen) : task_database::Clock::now();
    return a;
}

asio::awaitable<util::Result<Json>> add_account_to_management(CommandArgs args) {
    auto id = RDZ_CO_TRY(args.required<std::string>("twitterId"));
    logging::info(log_target, "[add_account_to_management] ========== START ==========");
    logging::info(log_target, "[add_account_to_management] twitter_id: {}", id);
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto executors = opened->executors();
    auto record = ut::get_unmanaged_online_account(*executors, X, id);
    task_database::TwitterBasicAccount account;
    ut::AccountBindingSnapshot binding;
    if (record) {
        logging::info(log_target, "[add_account_to_management] Found in unmanaged-memory: @{}",
                      profile_text(*record, "screenName"));
        account = account_from_record(*record);
        binding = {record->instance_id, record->instance_name};
    } else {
        auto read = [id](task_database::TaskDatabase& db) { return db.get_account_management_detail(id); };
        auto row_call = opened->database().run("X account detail", std::move(read));
        auto row = co_await std::move(row_call);
        if (!row)
            co_return util::fail(row.error());
        if (!*row) {
            logging::error(log_target, "[add_account_to_management] Account not found in unmanaged-memory or database: {}",
                           id);
            co_return util::fail(services::session_constraints::process_msg(
                "在未管理在线列表和历史管理记录中都没有找到该账号",
                "The account was not found in the unmanaged online list or historical management records"));
        }
        account.twitter_id = (*row)->twitter_id;
        account.account_created_at = (*row)->created_at;
        account.last_seen = task_database::Clock::now();
        binding = {(*row)->instance_id.value_or(""), (*row)->extension_name.value_or("")};
    }
    logging::info(log_target, "[add_account_to_management] Calling database add_account_to_management");
    auto write = [account](task_database::TaskDatabase& db) { return db.add_account_to_management(account); };
    auto written_call = opened->database().run("add X account", std::move(write));
    auto written = co_await std::move(written_call);
    if (!written) {
        logging::error(log_target, "[add_account_to_management] Database error: {}", written.error());
        co_return util::fail(written.error());
    }
    logging::info(log_target, "[add_account_to_management] Database operation successful");
    ut::remove_unmanaged_online_account(*executors, X, id);
    logging::info(log_target, "[add_account_to_management] Removed from unmanaged-memory");
    // Only an account an instance reports is online; one added from its earlier row waits for a ping.
    if (record) {
        ut::set_managed_account_online(*executors, X, id);
        logging::info(log_target, "[add_account_to_management] Marked as online in managed-memory");
    }
    ut::set_managed_account_binding(*executors, X, id, binding);
    logging::info(log_target, "[add_account_to_management] Wrote binding cache: instance_id={} extension_name={}",
                  binding.instance_id, binding.instance_name);
    account::start_background_sync(*opened, X, "add_account_to_management",
                                   "background VorizEvovid sync done (fresh account info)",
                                   "background VorizEvovid sync failed (account added anyway): ");
    logging::info(log_target, "[add_account_to_management] ========== SUCCESS ==========");
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> remove_account_from_management(CommandArgs args) {
    auto id = RDZ_CO_TRY(args.required<std::string>("twitterId"));
    logging::info(log_target, "[remove_account_from_management] ========== START ==========");
    logging::info(log_target, "[remove_account_from_management] twitter_id: {}", id);
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    logging::info(log_target, "[remove_account_from_management] Calling database remove");
    auto write = [id](task_database::TaskDatabase& db) { return db.remove_account_from_management(id); };
    auto written_call = opened->database().run("remove X account", std::move(write));
    auto written = co_await std::move(written_call);
    if (!written) {
        logging::error(log_target, "[remove_account_from_management] Database error: {}", written.error());
        co_return util::fail(written.error());
    }
    auto cascade_call = account::cascade_pause_post_sync(*opened, X, id);
    co_await std::move(cascade_call);
    logging::info(log_target, "[remove_account_from_management] ========== SUCCESS ==========");
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> delete_account_completely(CommandArgs args) {
    auto id = RDZ_CO_TRY(args.required<std::string>("twitterId"));
    logging::info(log_target, "[delete_account_completely] ========== START ==========");
    logging::info(log_target, "[delete_account_completely] twitter_id: {}", id);
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    logging::info(log_target, "[delete_account_completely] Deleting from database (x_accounts + x_account_trend)");
    auto write = [id](task_database::TaskDatabase& db) { return db.delete_account_completely(id); };
    auto written_call = opened->database().run("delete X account", std::move(write));
    auto written = co_await std::move(written_call);
    if (!written) {
        logging::error(log_target, "[delete_account_completely] Database error: {}", written.error());
        co_return util::fail(written.error());
    }
    auto pause_call = account::pause_post_sync_for_account(*opened, X, id);
    co_await std::move(pause_call);
    auto executors = opened->executors();
    logging::info(log_target, "[delete_account_completely] Clearing managed account caches (binding + status)");
    ut::clear_managed_account(*executors, X, id);
    logging::info(log_target, "[delete_account_completely] Removing from unmanaged online accounts");
    ut::remove_unmanaged_online_account(*executors, X, id);
    index::remove_account("twitter", id);
    logging::info(log_target, "[delete_account_completely] ========== SUCCESS ==========");
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> set_x_oauth_managed(CommandArgs args, bool managed) {
    auto id = RDZ_CO_TRY(args.required<std::string>("twitterId"));
    const std::string_view name =
        managed ? "add_x_oauth_account_to_management" : "remove_x_oauth_account_from_management";
    logging::info(oauth_target, "[{}] called: twitter_id={}", name, id);
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto write = [id, managed](task_database::TaskDatabase& db) {
        return managed ? db.add_x_oauth_account_to_management(id) : db.remove_x_oauth_account_from_management(id);
    };
    auto written_call = opened->database().run("X OAuth management", std::move(write));
    auto written = co_await std::move(written_call);
    if (!written)
        co_return util::fail(written.error());
    logging::info(oauth_target, "[{}] success: twitter_id={}", name, id);
    if (!managed) {
        auto cascade_call = account::cascade_pause_post_sync(*opened, X, id);
        co_await std::move(cascade_call);
    }
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> add_x_oauth_account_to_management(CommandArgs args) {
    auto call = set_x_oauth_managed(std::move(args), true);
    co_return co_await std::move(call);
}

asio::awaitable<util::Result<Json>> remove_x_oauth_account_from_management(CommandArgs args) {
    auto call = set_x_oauth_managed(std::move(args), false);
    co_return co_await std::move(call);
}

asio::awaitable<util::Result<Json>> sync_vorizevovid_instances_now(CommandArgs) {
    logging::info(log_target, "[sync_vorizevovid_instances_now] Triggering immediate VorizEvovid sync");
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto run_call = ut::run_sync_now(opened->executors(), X);
    auto run = co_await std::move(run_call);
    if (!run)
        co_return util::fail(run.error());
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> sync_x_oauth_accounts_now(CommandArgs) {
    logging::info(log_target, "[sync_x_oauth_accounts_now] Triggering immediate X OAuth sync");
    auto opened_call = account::open_workspace();
    auto opened = co_await std::move(opened_call);
    if (!opened)
        co_return util::fail(opened.error());
    auto executor = opened->executors()->find_by_type<ut::XOAuthSyncExecutor>();
    if (!executor)
        co_return util::fail("X OAuth sync executor is not registered");
    ut::ExecutionContext context{std::string(ut::kManualXOAuthSync), Json::object()};
    auto run_call = executor->execute(std::move(context));
    auto run = co_await std::move(run_call);
    if (!run)
        co_return util::fail(run.error());
    co_return Json(nullptr);
}

}  // namespace

void register_account_commands(CommandRegistry& registry) {
    registry.add_async("sync_x_oauth_accounts_now", sync_x_oauth_accounts_now);
    registry.add_async("get_managed_accounts", get_managed_accounts);
    registry.add_async("get_unmanaged_online_accounts", get_unmanaged_online_accounts);
    registry.add_async("get_account_detail", get_account_detail);
    registry.add_async("get_account_trend", get_account_trend);
    registry.add_async("get_x_oauth_account_trend_snapshots", get_x_oauth_account_trend_snapshots);
    registry.add_async("get_managed_accounts_for_data_blocks", get_managed_accounts_for_data_blocks);
    registry.add_async("add_account_to_management", add_account_to_management);
    registry.add_async("remove_account_from_management", remove_account_from_management);
    registry.add_async("delete_account_completely", delete_account_completely);
    registry.add_async("add_x_oauth_account_to_management", add_x_oauth_account_to_management);
    registry.add_async("remove_x_oauth_account_from_management", remove_x_oauth_account_from_management);
    registry.add_async("sync_vorizevovid_instances_now", sync_vorizevovid_instances_now);
}

}  // namespace rudevezivi::commands
