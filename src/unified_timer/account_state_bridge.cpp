#include "unified_timer/account_state_bridge.hpp"

#include "services/local_bridge/bridge.hpp"
#include "services/local_bridge/types/payloads.hpp"
#include "services/local_bridge/websocket/handlers.hpp"
#include "services/logging.hpp"
#include "services/vorizevovid/account_instance_index.hpp"
#include "services/vorizevovid/index_feed.hpp"
#include "task_database/time_text.hpp"
#include "unified_timer/executors/douyin_sync_executor.hpp"
#include "unified_timer/executors/facebook_sync_executor.hpp"
#include "unified_timer/executors/tiktok_sync_executor.hpp"
#include "unified_timer/executors/ig_sync_executor.hpp"
#include "unified_timer/executors/wechat_channels_sync_executor.hpp"
#include "unified_timer/executors/vorizevovid_sync_executor.hpp"
#include "unified_timer/executors/xhs_sync_executor.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

namespace rudevezivi::unified_timer {

namespace {
namespace logging = services::logging;
namespace index = services::vorizevovid::account_instance_index;
using services::local_bridge::types::PingAccountStatus;
constexpr std::string_view log_target = "rudevezivi::unified_timer::event_loop";

struct PlatformRow {
    PostSyncPlatform platform;
    std::string_view ping_key;        // index key after a ping
    std::string_view disconnect_key;  // index key on disconnect
    std::string_view log_line;        // no executor during a ping
    std::string_view manual_timer_id;
    std::string_view not_registered;
};

constexpr PlatformRow platform_rows[] = {
    {PostSyncPlatform::Twitter, "twitter", "twitter",
     "[EventLoop][A41] twitter: VorizEvovidSyncExecutor not registered, skip (instance_id={})",
     "manual-vorizevovid-sync", "VorizEvovid sync executor is not registered"},
    {PostSyncPlatform::Xhs, "xhs", "xhs", "[EventLoop][A41] xhs: XhsSyncExecutor not registered, skip (instance_id={})",
     "manual-xhs-sync", "XHS sync executor is not registered"},
    {PostSyncPlatform::Ig, "ig", "instagram", "[EventLoop][A41] ig: IgSyncExecutor not registered, skip (instance_id={})",
     "manual-ig-sync", "IG sync executor is not registered"},
    {PostSyncPlatform::Douyin, "douyin", "douyin",
     "[EventLoop][A41] douyin: DouyinSyncExecutor not registered, skip (instance_id={})", "manual-douyin-sync",
     "Douyin sync executor is not registered"},
    {PostSyncPlatform::Tiktok, "tiktok", "tiktok",
     "[EventLoop][A41] tiktok: TikTokSyncExecutor not registered, skip (instance_id={})", "manual-tiktok-sync",
     "TikTok sync executor is not registered"},
    {PostSyncPlatform::Facebook, "facebook", "facebook",
     "[EventLoop][A41] facebook: FacebookSyncExecutor not registered, skip (instance_id={})", "manual-facebook-sync",
     "Facebook sync executor is not registered"},
    {PostSyncPlatform::WechatChannels, "wechat_channels", "wechat_channels",
     "[EventLoop][A41] wechat_channels: WechatChannelsSyncExecutor not registered, skip (instance_id={})",
     "manual-wechat-channels-sync", "WechatChannels sync executor is not registered"},
};

const PlatformRow& row_of(PostSyncPlatform platform) {
    for (const auto& row : platform_rows)
        if (row.platform == platform)
            return row;
    return platform_rows[0];
}

// The registered executor of a platform, seen as `Base`.
template <class Base>
std::shared_ptr<Base> executor_of(const ExecutorMap& executors, PostSyncPlatform platform) {
    switch (platform) {
    case PostSyncPlatform::Twitter:
        return executors.find_by_type<VorizEvovidSyncExecutor>();
    case PostSyncPlatform::Xhs:
        return executors.find_by_type<XhsSyncExecutor>();
    case PostSyncPlatform::Ig:
        return executors.find_by_type<IgSyncExecutor>();
    case PostSyncPlatform::Douyin:
        return executors.find_by_type<DouyinSyncExecutor>();
    case PostSyncPlatform::Tiktok:
        return executors.find_by_type<TikTokSyncExecutor>();
    case PostSyncPlatform::Facebook:
        return executors.find_by_type<FacebookSyncExecutor>();
    case PostSyncPlatform::WechatChannels:
        return executors.find_by_type<WechatChannelsSyncExecutor>();
    }
    return nullptr;
}

std::shared_ptr<TimerExecutor> sync_executor_of(const ExecutorMap& executors, PostSyncPlatform platform) {
    return executor_of<TimerExecutor>(executors, platform);
}

void publish(const std::optional<EventSink>& events, const char* name, util::Json payload) {
    if (events && *events)
        (*events)(name, std::move(payload));
}
void publish_account_list_changed(const std::optional<EventSink>& events) {
    publish(events, "account-list-changed", util::Json{{"finishedAt", task_database::now_rfc3339()}});
}

class AccountStateBridge final : public services::local_bridge::websocket::InstanceLifecycleHandler {
public:
    AccountStateBridge(std::shared_ptr<ExecutorMap> executors, std::optional<EventSink> events)
        : executors_(std::move(executors)), events_(std::move(events)) {}
    // Each report is applied before the call returns, so the reports of one instance take effect
    // in the order they arrived (a disconnect never overtakes the ping before it).
    void on_instance_connected(std::string_view client_name, std::string_view instance_id) override {
        mark_instance_connected(*executors_, std::string(client_name), std::string(instance_id));
    }
    void on_instance_disconnected(std::string_view client_name, std::string_view instance_id) override {
        mark_instance_offline(*executors_, events_, std::string(client_name), std::string(instance_id));
    }
    void on_ping_accounts(std::string_view client_name, std::string_view instance_id,
                          const std::vector<PingAccountStatus>& accounts) override {
        apply_ping_accounts(*executors_, events_, std::string(client_name), std::string(instance_id), accounts);
    }

private:
    std::shared_ptr<ExecutorMap> executors_;
    std::optional<EventSink> events_;
};
}  // namespace

std::shared_ptr<AccountStateRegistry> account_state_of(const ExecutorMap& executors, PostSyncPlatform platform) {
    return executor_of<AccountStateRegistry>(executors, platform);
}

void mark_instance_connected(const ExecutorMap& executors, const std::string& client_name,
                             const std::string& instance_id) {
    for (const auto& row : platform_rows)
        if (auto registry = account_state_of(executors, row.platform))
            registry->mark_instance_connected(instance_id);
    logging::info(log_target, "[EventLoop] mark_instance_connected broadcast client_name={} instance_id={}", client_name,
                  instance_id);
}

void mark_instance_offline(const ExecutorMap& executors, const std::optional<EventSink>& events,
                           const std::string& client_name, const std::string& instance_id) {
    for (const auto& row : platform_rows)
        if (auto registry = account_state_of(executors, row.platform))
            registry->mark_instance_offline(instance_id);
    for (const auto& row : platform_rows)
        index::remove_instance(row.disconnect_key, instance_id);
    publish_account_list_changed(events);
    logging::info(log_target, "[EventLoop] mark_instance_offline broadcast client_name={} instance_id={}", client_name,
                  instance_id);
}

void apply_ping_accounts(const ExecutorMap& executors, const std::optional<EventSink>& events,
                         const std::string& client_name, const std::string& instance_id,
                         const std::vector<PingAccountStatus>& accounts) {
    publish(events, "vorizevovid-accounts-changed", util::Json{{"changedAt", task_database::now_rfc3339()}});
    for (const auto& entry : accounts) {
        auto platform = task_database::platform_from_full_name(entry.platform);
        if (!platform) {
            logging::debug(log_target, "[EventLoop][A41] unknown platform={} in ping accounts, skip", entry.platform);
            continue;
        }
        const auto& row = row_of(*platform);
        const bool logged_in = entry.status == "logged_in";
        const std::string user_id = entry.account && entry.account->user_id ? *entry.account->user_id : std::string();
        auto registry = account_state_of(executors, *platform);
        if (!registry) {
            logging::debug(log_target, fmt::runtime(row.log_line), instance_id);
            // The index still follows the report, so the write guard knows the instance's account.
            if (logged_in && !util::trim(user_id).empty()) {
                index::set(row.ping_key, user_id, instance_id, client_name);
            } else {
                index::remove_instance(row.ping_key, instance_id);
                publish_account_list_changed(events);
            }
            continue;
        }
        auto account_id = registry->reconcile_ping_account(instance_id, client_name, entry);
        if (!account_id)
            continue;
        registry->apply_login_status(*account_id, logged_in, instance_id);
        if (entry.status == "logged_out")
            registry->forget_signed_out_account(*account_id);
        if (logged_in && !util::trim(user_id).empty()) {
            index::set(row.ping_key, *account_id, instance_id, client_name);
        } else {
            index::remove_instance(row.ping_key, instance_id);
            publish_account_list_changed(events);
        }
    }
    logging::info(log_target, "[EventLoop][A41] apply_ping_accounts broadcast client_name={} instance_id={} accounts={}",
                  client_name, instance_id, accounts.size());
}

std::optional<UnmanagedAccountRecord> get_unmanaged_online_account(const ExecutorMap& executors,
                                                                   PostSyncPlatform platform, const std::string& id) {
    auto registry = account_state_of(executors, platform);
    return registry ? registry->get_unmanaged_online_account(id) : std::nullopt;
}

std::vector<UnmanagedAccountRecord> get_unmanaged_online_accounts(const ExecutorMap& executors,
                                                                  PostSyncPlatform platform) {
    auto registry = account_state_of(executors, platform);
    return registry ? registry->get_unmanaged_online_accounts() : std::vector<UnmanagedAccountRecord>{};
}

void remove_unmanaged_online_account(const ExecutorMap& executors, PostSyncPlatform platform, const std::string& id) {
    if (auto registry = account_state_of(executors, platform))
        registry->remove_unmanaged_online_account(id);
}

std::optional<AccountConnectionStatus> get_account_connection_status(const ExecutorMap& executors,
                                                                     PostSyncPlatform platform, const std::string& id) {
    auto registry = account_state_of(executors, platform);
    return registry ? registry->get_managed_account_status(id) : std::nullopt;
}

void set_managed_account_online(const ExecutorMap& executors, PostSyncPlatform platform, const std::string& id) {
    if (auto registry = account_state_of(executors, platform))
        registry->set_managed_account_online(id);
}

void set_managed_account_binding(const ExecutorMap& executors, PostSyncPlatform platform, const std::string& id,
                                 const AccountBindingSnapshot& binding) {
    if (auto registry = account_state_of(executors, platform))
        registry->set_managed_account_binding(id, binding.instance_id, binding.instance_name);
}

void clear_managed_account(const ExecutorMap& executors, PostSyncPlatform platform, const std::string& id) {
    logging::info(log_target, "[EventLoop] clear_managed_account platform={:?} account_id={}",
                  task_database::diagnostic_name(platform), id);
    if (auto registry = account_state_of(executors, platform))
        registry->clear_managed_account(id);
}

std::optional<std::pair<std::string, AccountConnectionStatus>> resolve_managed_binding(const ExecutorMap& executors,
                                                                                       PostSyncPlatform platform,
                                                                                       const std::string& id) {
    auto indexed = index::get_by_account(task_database::db_str(platform), id);
    auto registry = account_state_of(executors, platform);
    if (!registry)
        return std::nullopt;
    std::optional<std::pair<std::string, AccountConnectionStatus>> result;
    if (registry->is_managed(id)) {
        auto binding = registry->get_binding(id);
        auto status = registry->get_managed_account_status(id);
        std::string instance = indexed ? indexed->instance_id : binding ? binding->instance_id : std::string();
        result.emplace(std::move(instance), status == AccountConnectionStatus::Online ? AccountConnectionStatus::Online
                                                                                      : AccountConnectionStatus::Offline);
    }
    logging::info(log_target, "[EventLoop] resolve_managed_binding platform={:?} account_id={} → {}",
                  task_database::diagnostic_name(platform), id,
                  result ? fmt::format("Some(({}, {:?}))", result->first, status_name(result->second))
                         : std::string("None"));
    return result;
}

boost::asio::awaitable<util::Result<void>> run_sync_now(std::shared_ptr<ExecutorMap> executors,
                                                        PostSyncPlatform platform) {
    const auto& row = row_of(platform);
    if (row.manual_timer_id.empty())
        co_return util::fail(fmt::format("{} has no immediate sync", task_database::diagnostic_name(platform)));
    // The executor is held by its own pointer: the map's lock is not held across the run.
    auto executor = sync_executor_of(*executors, platform);
    if (!executor)
        co_return util::fail(std::string(row.not_registered));
    ExecutionContext context{std::string(row.manual_timer_id), util::Json::object()};
    auto run = executor->execute(std::move(context));
    auto outcome = co_await std::move(run);
    if (!outcome)
        co_return util::fail(outcome.error());
    co_return util::Result<void>{};
}

bool attach_account_state_bridge(std::shared_ptr<ExecutorMap> executors, std::optional<EventSink> events) {
    auto handle = services::local_bridge::bridge::current();
    if (!handle) {
        logging::warn(log_target,
                      "[AccountStateBridge] VorizEvovid not running, instance handler not attached (will retry on next "
                      "workspace switch)");
        return false;
    }
    handle->attach_instance_handler(std::make_shared<AccountStateBridge>(std::move(executors), std::move(events)));
    return true;
}

void detach_account_state_bridge(std::optional<EventSink> events) {
    auto feed = std::make_shared<services::vorizevovid::IndexFeed>([events](std::string event) {
        if (events && *events)
            (*events)(std::move(event), nullptr);
    });
    services::vorizevovid::attach_index_feed(std::move(feed));
}

}  // namespace rudevezivi::unified_timer
