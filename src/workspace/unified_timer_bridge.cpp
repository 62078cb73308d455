#include "workspace/unified_timer_bridge.hpp"

#include "services/logging.hpp"
#include "unified_timer/executors/python_script_executor.hpp"
#include "unified_timer/executors/task_ai_session_executor.hpp"
#include "unified_timer/account_state_bridge.hpp"
#include "unified_timer/executors/account_sync_executor.hpp"
#include "unified_timer/executors/douyin_sync_executor.hpp"
#include "unified_timer/executors/facebook_sync_executor.hpp"
#include "unified_timer/executors/tiktok_sync_executor.hpp"
#include "unified_timer/executors/ig_sync_executor.hpp"
#include "unified_timer/executors/wechat_channels_sync_executor.hpp"
#include "unified_timer/executors/vorizevovid_sync_executor.hpp"
#include "unified_timer/executors/xhs_sync_executor.hpp"
#include "unified_timer/executors/x_oauth_sync_executor.hpp"
#include "services/settings_store.hpp"
#include "services/storage.hpp"
#include "util/files.hpp"

namespace rudevezivi::workspace {

namespace {
constexpr std::string_view log_target = "rudevezivi::workspace_context";

// The unified account sync's period: the bridge settings' `account_sync_interval_ms` when set
// (at least one second), else 600 s.
std::uint64_t account_sync_period_seconds() {
    constexpr std::uint64_t fallback = 600;
    auto config = services::settings_store::get_local_bridge_config();
    if (!config || !config->account_sync_interval_ms || *config->account_sync_interval_ms < 1000)
        return fallback;
    return *config->account_sync_interval_ms / 1000;
}

void register_account_sync(const unified_timer::UnifiedTimerManager& manager, const std::string& workspace_path,
                           const std::shared_ptr<unified_timer::SharedTaskDatabase>& database,
                           const std::optional<unified_timer::EventSink>& events) {
    if (manager.get_timer(std::string(unified_timer::kAccountSyncTimerId))) {
        services::logging::info(log_target,
                                "[WorkspaceContext] Unified account sync timer already registered, skipping duplicate "
                                "registration");
        return;
    }
    services::logging::info(log_target, "[WorkspaceContext] Registering unified account sync executors (Twitter+XHS+IG)");
    auto x = std::make_shared<unified_timer::VorizEvovidSyncExecutor>(database, events);
    auto xhs = std::make_shared<unified_timer::XhsSyncExecutor>(database, events);
    manager.register_executor("vorizevovid_sync", x);
    auto ig = std::make_shared<unified_timer::IgSyncExecutor>(database, events, workspace_path);
    manager.register_executor("xhs_sync", xhs);
    auto douyin = std::make_shared<unified_timer::DouyinSyncExecutor>(database, events);
    auto tiktok = std::make_shared<unified_timer::TikTokSyncExecutor>(database, events);
    auto facebook = std::make_shared<unified_timer::FacebookSyncExecutor>(database, events);
    auto wechat_channels = std::make_shared<unified_timer::WechatChannelsSyncExecutor>(database, events);
    manager.register_executor("ig_sync", ig);
    manager.register_executor("douyin_sync", douyin);
    manager.register_executor("tiktok_sync", tiktok);
    manager.register_executor("facebook_sync", facebook);
    manager.register_executor("wechat_channels_sync", wechat_channels);
    std::vector<unified_timer::AccountSyncBranch> branches = {{"VorizEvovid", "LB", "lb", x},
                                                              {"XHS", "XHS", "xhs", xhs},
                                                              {"IG", "IG", "ig", ig},
                                                              {"Douyin", "DY", "dy", douyin},
                                                              {"TikTok", "TT", "tt", tiktok},
                                                              {"Facebook", "FB", "fb", facebook},
                                                              {"WechatChannels", "SPh", "sph", wechat_channels}};
    manager.register_executor("account_sync", std::make_shared<unified_timer::AccountSyncExecutor>(std::move(branches)));
    unified_timer::Timer timer;
    timer.timer_type = unified_timer::Interval{account_sync_period_seconds()};
    timer.id = std::string(unified_timer::kAccountSyncTimerId);
    timer.name = "Unified Account Sync (Twitter+XHS+IG)";
    timer.executor = "account_sync";
    timer.metadata = util::Json::object();
    timer.priority = 100;
    timer.enabled = true;
    if (auto registered = manager.register_timer(std::move(timer)); !registered)
        services::logging::warn(log_target, "[WorkspaceContext] account sync timer not registered: {}",
                                registered.error());
    unified_timer::attach_account_state_bridge(manager.executors(), events);
}

// The X OAuth account sync: registered with a disabled timer, so it runs when asked to.
void register_x_oauth_sync(const unified_timer::UnifiedTimerManager& manager,
                           const std::shared_ptr<unified_timer::SharedTaskDatabase>& database,
                           const std::optional<unified_timer::EventSink>& events) {
    services::logging::info(log_target, "[WorkspaceContext] Registering X OAuth sync executor");
    manager.register_executor("x_oauth_sync", std::make_shared<unified_timer::XOAuthSyncExecutor>(database, events));
    if (manager.get_timer(std::string(unified_timer::kXOAuthSyncTimerId))) {
        services::logging::info(log_target,
                                "[WorkspaceContext] X OAuth sync timer already registered, skipping duplicate registration");
        return;
    }
    std::uint64_t interval_ms = 1800000;
    if (auto settings = services::settings_store::load_settings(); settings && settings->x_oauth.sync_interval_ms > 0)
        interval_ms = settings->x_oauth.sync_interval_ms;
    unified_timer::Timer timer;
    timer.timer_type = unified_timer::Interval{std::max<std::uint64_t>(1, interval_ms / 1000)};
    timer.id = std::string(unified_timer::kXOAuthSyncTimerId);
    timer.name = "X OAuth Account Sync";
    timer.executor = "x_oauth_sync";
    timer.metadata = util::Json::object();
    timer.priority = 100;
    timer.enabled = false;
    if (auto registered = manager.register_timer(std::move(timer)); !registered)
        services::logging::warn(log_target, "[WorkspaceContext] X OAuth sync timer not registered: {}", registered.error());
}
}  // namespace

UnifiedTimerAdapter::UnifiedTimerAdapter(const std::string& workspace_path, std::shared_ptr<SharedTaskDatabase> database,
                                         std::optional<unified_timer::EventSink> events)
    : workspace_path_(workspace_path),
      database_(unified_timer::SharedTaskDatabase::share(database, database->mutex, database->db)),
      events_(events),
      manager_(events),
      script_runner_(std::make_shared<unified_timer::TaskExecutor>()),
      shared_manager_(std::make_shared<const unified_timer::UnifiedTimerManager>(manager_)) {}

boost::asio::awaitable<void> UnifiedTimerAdapter::start() {
    manager_.start();
    services::logging::info(log_target, "[WorkspaceContext] Registering python_script executor");
    manager_.register_executor("python_script", std::make_shared<unified_timer::PythonScriptExecutor>(
                                                    workspace_path_, database_, events_, script_runner_->python_executable()));
    services::logging::info(log_target, "[WorkspaceContext] Registering task_ai_session executor");
    manager_.register_executor("task_ai_session",
                               std::make_shared<unified_timer::TaskAiSessionExecutor>(
                                   database_, events_, workspace_path_,
                                   std::weak_ptr<const unified_timer::UnifiedTimerManager>(shared_manager_)));
    register_account_sync(manager_, workspace_path_, database_, events_);
    register_x_oauth_sync(manager_, database_, events_);
    co_return;
}

boost::asio::awaitable<void> UnifiedTimerAdapter::stop() {
    unified_timer::detach_account_state_bridge(events_);
    co_await manager_.stop();
}

boost::asio::awaitable<std::vector<std::string>> UnifiedTimerAdapter::timer_ids() {
    std::vector<std::string> ids;
    for (const auto& info : manager_.get_status().timers)
        ids.push_back(info.id);
    co_return ids;
}

boost::asio::awaitable<util::Result<void>> UnifiedTimerAdapter::register_timer(unified_timer::Timer timer) {
    co_return manager_.register_timer(std::move(timer));
}

void install_unified_timer(std::optional<unified_timer::EventSink> events) {
    set_timer_manager_factory([events](const std::string& workspace, std::shared_ptr<SharedTaskDatabase> database) {
        return std::make_unique<UnifiedTimerAdapter>(workspace, std::move(database), events);
    });
}

UnifiedTimerAdapter* unified_timer_of(const WorkspaceContext& context) {
    return dynamic_cast<UnifiedTimerAdapter*>(context.timer_manager());
}

}  // namespace rudevezivi::workspace
