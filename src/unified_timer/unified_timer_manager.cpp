#include "unified_timer/unified_timer_manager.hpp"

#include "runtime/sleep.hpp"
#include "services/logging.hpp"

#include <algorithm>

namespace rudevezivi::unified_timer {
namespace {
namespace logging = services::logging;
constexpr std::string_view log_target = "rudevezivi::unified_timer::manager";

util::Json time_or_null(const std::optional<TimePoint>& time) {
    return time ? util::Json(format_time(*time)) : util::Json(nullptr);
}
}  // namespace

util::Json to_json(const TimerSystemStatus& status) {
    util::Json timers = util::Json::array();
    for (const auto& timer : status.timers)
        timers.push_back(util::Json{{"id", timer.id},
                                    {"last_execution", time_or_null(timer.last_execution)},
                                    {"name", timer.name},
                                    {"next_execution", time_or_null(timer.next_execution)}});
    return util::Json{{"is_running", status.is_running},
                      {"next_execution_time", time_or_null(status.next_execution_time)},
                      {"timer_count", status.timer_count},
                      {"timers", std::move(timers)}};
}

UnifiedTimerManager::UnifiedTimerManager(std::optional<EventSink> events, SchedulerOptions options)
    : registry_(std::make_shared<SharedRegistry>()), executors_(std::make_shared<ExecutorMap>()), options_(options) {
    coordinator_ = std::make_shared<ExecutionCoordinator>(registry_, executors_, std::move(events), options);
    event_loop_ = std::make_shared<EventLoop>(registry_, executors_, coordinator_, options);
    executors_->insert("dummy", std::make_shared<DummyExecutor>());
}

void UnifiedTimerManager::start() const {
    logging::info(log_target, "[UnifiedTimerManager] Starting unified timer system");
    event_loop_->start();
    logging::info(log_target, "[UnifiedTimerManager] Unified timer system started");
}

void UnifiedTimerManager::register_executor(std::string name, std::shared_ptr<TimerExecutor> executor) const {
    logging::info(log_target, "[UnifiedTimerManager] Registering executor: {}", name);
    logging::info(log_target, "[EventLoop] Registering executor: {}", name);
    const auto logged = name;
    executors_->insert(std::move(name), std::move(executor));
    logging::info(log_target, "[EventLoop] Executor '{}' registered successfully", logged);
}

util::Result<void> UnifiedTimerManager::register_timer(Timer timer) const {
    logging::info(log_target, "[UnifiedTimerManager] Registering timer: {} ({})", timer.id, timer.name);
    {
        std::lock_guard lock(registry_->mutex);
        auto registered = registry_->registry.register_timer(std::move(timer));
        if (!registered) {
            logging::error(log_target, "[UnifiedTimerManager] Timer registration failed");
            return registered;
        }
        logging::info(log_target, "[UnifiedTimerManager] Timer registered successfully");
    }
    event_loop_->notify();
    return {};
}

util::Result<void> UnifiedTimerManager::refresh_timer(Timer timer) const {
    logging::info(log_target, "[UnifiedTimerManager] Refreshing timer: {} ({})", timer.id, timer.name);
    {
        std::lock_guard lock(registry_->mutex);
        if (registry_->registry.update_timer(timer)) {
            logging::info(log_target, "[UnifiedTimerManager] Timer refreshed successfully");
        } else {
            logging::info(log_target, "[UnifiedTimerManager] Timer not found, registering a new one");
            auto registered = registry_->registry.register_timer(std::move(timer));
            if (!registered)
                return registered;
        }
    }
    event_loop_->notify();
    return {};
}

void UnifiedTimerManager::refresh_timer_if_registered(Timer timer) const {
    {
        std::lock_guard lock(registry_->mutex);
        if (!registry_->registry.get_timer(timer.id)) {
            logging::info(log_target, "[UnifiedTimerManager] Timer not registered, skipping refresh: {}", timer.id);
            return;
        }
        (void)registry_->registry.update_timer(std::move(timer));
    }
    event_loop_->notify();
}

void UnifiedTimerManager::clear_task_timers() const {
    logging::info(log_target, "[UnifiedTimerManager] Clearing task timers");
    std::lock_guard lock(registry_->mutex);
    std::vector<std::string> ids;
    for (const auto& timer : registry_->registry.all_timers())
        if (timer.id.starts_with("task-"))
            ids.push_back(timer.id);
    logging::info(log_target, "[UnifiedTimerManager] Found {} task timers to clear", ids.size());
    for (const auto& id : ids) {
        logging::debug(log_target, "[UnifiedTimerManager] Unregistering timer: {}", id);
        if (auto removed = registry_->registry.unregister(id); !removed)
            logging::warn(log_target, "[UnifiedTimerManager] Failed to unregister timer {}: {}", id, removed.error());
    }
    logging::info(log_target, "[UnifiedTimerManager] Task timers cleared");
}

std::size_t UnifiedTimerManager::remove_task_timers(const std::string& task_id) const {
    std::lock_guard lock(registry_->mutex);
    std::size_t removed = 0;
    for (const auto& timer : registry_->registry.all_timers())
        if (is_timer_of_task(timer.id, task_id) && registry_->registry.unregister(timer.id))
            ++removed;
    return removed;
}

void UnifiedTimerManager::clear_all_timers() const {
    logging::info(log_target, "[UnifiedTimerManager] Clearing all timers");
    std::lock_guard lock(registry_->mutex);
    auto timers = registry_->registry.all_timers();
    logging::info(log_target, "[UnifiedTimerManager] Found {} timers to clear", timers.size());
    for (const auto& timer : timers)
        logging::info(log_target, "[UnifiedTimerManager] Timer to clear: {} ({})", timer.id, timer.name);
    for (const auto& timer : timers) {
        logging::info(log_target, "[UnifiedTimerManager] Unregistering timer: {} ({})", timer.id, timer.name);
        if (auto removed = registry_->registry.unregister(timer.id); !removed)
            logging::warn(log_target, "[UnifiedTimerManager] Failed to unregister timer {}: {}", timer.id,
                          removed.error());
    }
    logging::info(log_target, "[UnifiedTimerManager] All timers cleared");
}

void UnifiedTimerManager::begin_stop() const {
    logging::info(log_target, "[UnifiedTimerManager] Stopping timer manager");
    coordinator_->stop_accepting_dispatches();
    clear_all_timers();
    event_loop_->stop();
    logging::info(log_target, "[Coordinator] stop: waiting for in-flight executions to finish (timeout={}s, in_flight={})",
                  std::chrono::duration<double>(options_.stop_wait).count(), coordinator_->in_flight_count());
}

void UnifiedTimerManager::finish_stop(bool drained) const {
    if (drained)
        logging::info(log_target, "[Coordinator] stop: all in-flight executions drained");
    else
        logging::warn(log_target, "[Coordinator] stop timeout: {} in-flight execution(s) still running after {}s",
                      coordinator_->in_flight_count(), std::chrono::duration<double>(options_.stop_wait).count());
    logging::info(log_target, "[UnifiedTimerManager] Timer manager stopped");
}

void UnifiedTimerManager::stop_blocking() const {
    begin_stop();
    finish_stop(coordinator_->wait_idle(options_.stop_wait));
}

boost::asio::awaitable<void> UnifiedTimerManager::stop() const {
    begin_stop();
    const auto deadline = std::chrono::steady_clock::now() + options_.stop_wait;
    bool drained = coordinator_->in_flight_count() == 0;
    while (!drained && std::chrono::steady_clock::now() < deadline) {
        auto sleeping = runtime::sleep_for(std::chrono::milliseconds(100));
        co_await std::move(sleeping);
        drained = coordinator_->in_flight_count() == 0;
    }
    finish_stop(drained);
}

TimerSystemStatus UnifiedTimerManager::get_status() const {
    std::vector<Timer> timers;
    {
        std::lock_guard lock(registry_->mutex);
        timers = registry_->registry.all_timers();
    }
    TimerSystemStatus status;
    status.is_running = event_loop_->is_running();
    status.timer_count = timers.size();
    for (auto& timer : timers) {
        if (timer.next_execution && (!status.next_execution_time || *timer.next_execution < *status.next_execution_time))
            status.next_execution_time = timer.next_execution;
        status.timers.push_back(TimerInfo{std::move(timer.id), std::move(timer.name), timer.next_execution,
                                          timer.last_execution});
    }
    return status;
}

std::optional<Timer> UnifiedTimerManager::get_timer(const std::string& id) const {
    std::lock_guard lock(registry_->mutex);
    return registry_->registry.get_timer(id);
}

}  // namespace rudevezivi::unified_timer
