#include "workspace/unified_timer_bridge.hpp"

#include "services/logging.hpp"
#include "unified_timer/executors/python_script_executor.hpp"
#include "unified_timer/executors/task_ai_session_executor.hpp"

namespace rudevezivi::workspace {

namespace {
constexpr std::string_view log_target = "rudevezivi::workspace_context";
}

UnifiedTimerAdapter::UnifiedTimerAdapter(const std::string& workspace_path, std::shared_ptr<SharedTaskDatabase> database,
                                         std::optional<unified_timer::EventSink> events)
    : workspace_path_(workspace_path),
      database_(unified_timer::SharedTaskDatabase::share(database, database->mutex, database->db)),
      events_(events),
      manager_(events),
      script_runner_(std::make_shared<unified_timer::TaskExecutor>()) {}

boost::asio::awaitable<void> UnifiedTimerAdapter::start() {
    manager_.start();
    services::logging::info(log_target, "[WorkspaceContext] Registering python_script executor");
    manager_.register_executor("python_script", std::make_shared<unified_timer::PythonScriptExecutor>(
                                                    workspace_path_, database_, events_, script_runner_->python_executable()));
    services::logging::info(log_target, "[WorkspaceContext] Registering task_ai_session executor");
    manager_.register_executor("task_ai_session",
                               std::make_shared<unified_timer::TaskAiSessionExecutor>(database_, events_));
    co_return;
}

boost::asio::awaitable<void> UnifiedTimerAdapter::stop() { co_await manager_.stop(); }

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
