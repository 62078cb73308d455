#include "unified_timer/execution_coordinator.hpp"

#include "runtime/runtime.hpp"
#include "services/logging.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

namespace rudevezivi::unified_timer {
namespace {

namespace asio = boost::asio;
namespace logging = services::logging;
constexpr std::string_view log_target = "rudevezivi::unified_timer::coordinator";

using SteadyClock = std::chrono::steady_clock;

long long millis_since(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

long long seconds_from_now(TimePoint when) {
    return std::chrono::duration_cast<std::chrono::seconds>(when - Clock::now()).count();
}

// The task id a task timer reports: metadata "task_id" when it is text, else the id without
// its leading "task-" prefixes.
std::string reported_task_id(const Timer& timer) {
    if (timer.metadata.is_object()) {
        auto it = timer.metadata.find("task_id");
        if (it != timer.metadata.end() && it->is_string())
            return it->get<std::string>();
    }
    std::string_view id = timer.id;
    while (id.starts_with("task-"))
        id.remove_prefix(5);
    return std::string(id);
}

}  // namespace

// Gives the worker's slot back when the worker ends, however it ends.
struct WorkerSlot {
    std::shared_ptr<ExecutionCoordinator> coordinator;
    std::string timer_id;
    std::string executor;
    WorkerSlot(std::shared_ptr<ExecutionCoordinator> c, std::string id, std::string name)
        : coordinator(std::move(c)), timer_id(std::move(id)), executor(std::move(name)) {}
    WorkerSlot(const WorkerSlot&) = delete;
    WorkerSlot& operator=(const WorkerSlot&) = delete;
    ~WorkerSlot() {
        if (coordinator)
            coordinator->release(timer_id, executor);
    }
};

ExecutionCoordinator::ExecutionCoordinator(std::shared_ptr<SharedRegistry> registry,
                                           std::shared_ptr<ExecutorMap> executors, std::optional<EventSink> events,
                                           SchedulerOptions options)
    : registry_(std::move(registry)),
      executors_(std::move(executors)),
      events_(std::move(events)),
      options_(options),
      free_permits_(options.max_concurrency) {
    logging::info(log_target, "[Coordinator] Creating executor coordinator with max_concurrency={}",
                  options_.max_concurrency);
}

bool ExecutionCoordinator::try_take_permit() {
    auto free = free_permits_.load();
    while (free > 0)
        if (free_permits_.compare_exchange_weak(free, free - 1))
            return true;
    return false;
}

void ExecutionCoordinator::stop_accepting_dispatches() {
    accepting_.store(false);
    logging::info(log_target, "[Coordinator] stop_accepting_dispatches: will no longer accept new dispatches");
}

bool ExecutionCoordinator::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(in_flight_mutex_);
    return idle_.wait_for(lock, timeout, [&] { return in_flight_count_.load() == 0; });
}

void ExecutionCoordinator::release(const std::string& timer_id, const std::string& executor) {
    std::size_t remaining = 0;
    {
        std::lock_guard lock(in_flight_mutex_);
        in_flight_timer_ids_.erase(timer_id);
        auto count = in_flight_count_.load();
        remaining = count > 0 ? count - 1 : 0;
        in_flight_count_.store(remaining);
        free_permits_.fetch_add(1);
    }
    idle_.notify_all();
    logging::info(log_target, "[Coordinator] worker_finished timer_id={} executor={} remaining_in_flight={}", timer_id,
                  executor, remaining);
}

void ExecutionCoordinator::dispatch(Timer timer) {
    const auto& id = timer.id;
    if (!accepting_.load()) {
        logging::info(log_target, "[Coordinator] dispatch rejected (coordinator stopped): timer_id={} executor={}", id,
                      timer.executor);
        return;
    }
    if (!try_take_permit()) {
        {
            std::lock_guard lock(registry_->mutex);
            auto stored = registry_->registry.get_timer(id);
            util::Result<void> updated = util::fail(fmt::format("Timer {} not found", id));
            if (stored) {
                stored->next_execution = Clock::now() + options_.busy_retry_delay;
                updated = registry_->registry.update_timer(std::move(*stored));
            }
            if (!updated)
                logging::warn(log_target, "[Coordinator] busy: failed to reschedule timer {}: {}", id, updated.error());
        }
        logging::info(log_target,
                      "[Coordinator] dispatch deferred (concurrency full): timer_id={} executor={} in_flight={}/{} "
                      "retry_in={}s",
                      id, timer.executor, in_flight_count_.load(), options_.max_concurrency,
                      std::chrono::duration<double>(options_.busy_retry_delay).count());
        return;
    }
    std::optional<TimePoint> pre_scheduled;
    {
        std::lock_guard in_flight_lock(in_flight_mutex_);
        if (in_flight_timer_ids_.contains(id)) {
            free_permits_.fetch_add(1);
            std::lock_guard lock(registry_->mutex);
            auto stored = registry_->registry.get_timer(id);
            util::Result<void> updated = util::fail(fmt::format("Timer {} not found", id));
            if (stored) {
                stored->next_execution = stored->calculate_next_execution(Clock::now());
                updated = registry_->registry.update_timer(std::move(*stored));
            }
            if (!updated)
                logging::warn(log_target, "[Coordinator] overlap: failed to reschedule timer {}: {}", id,
                              updated.error());
            logging::warn(log_target,
                          "[Coordinator] dispatch skipped (same timer already running): timer_id={} executor={} "
                          "in_flight={}",
                          id, timer.executor, in_flight_count_.load());
            return;
        }
        in_flight_timer_ids_.insert(id);
        in_flight_count_.fetch_add(1);
    }
    {
        std::lock_guard lock(registry_->mutex);
        auto stored = registry_->registry.get_timer(id);
        util::Result<void> updated = util::fail(fmt::format("Timer {} not found", id));
        if (stored) {
            stored->next_execution = stored->calculate_next_execution(Clock::now());
            pre_scheduled = stored->next_execution;
            updated = registry_->registry.update_timer(std::move(*stored));
        }
        if (!updated)
            logging::warn(log_target,
                          "[Coordinator] pre_schedule_failed timer_id={} reason=\"{}\" (in_flight_timer_ids is second "
                          "line of defense)",
                          id, updated.error());
    }
    const auto dispatched_at = SteadyClock::now();
    logging::info(log_target, "[Coordinator] dispatch_accepted timer_id={} executor={} in_flight={}/{} pre_scheduled_next={}",
                  id, timer.executor, in_flight_count_.load(), options_.max_concurrency,
                  pre_scheduled ? format_time(*pre_scheduled) : std::string("none(one-time)"));
    auto slot = std::make_shared<WorkerSlot>(shared_from_this(), id, timer.executor);
    auto spawned = runtime::global().spawn(
        fmt::format("timer worker {}", id),
        [self = shared_from_this(), timer = std::move(timer), slot, dispatched_at]() -> asio::awaitable<void> {
            auto keep_slot = slot;
            auto running = self->execute_timer(timer, dispatched_at);
            co_await std::move(running);
        });
    if (!spawned)
        logging::warn(log_target, "[Coordinator] worker could not start timer_id={}: {}", slot->timer_id,
                      spawned.error());
}

asio::awaitable<void> ExecutionCoordinator::execute_timer(Timer timer, SteadyClock::time_point dispatched_at) {
    const auto& id = timer.id;
    logging::info(log_target, "[Coordinator] worker_started timer_id={} executor={} dispatch_to_start={}ms in_flight={}",
                  id, timer.executor, millis_since(dispatched_at), in_flight_count_.load());
    const auto started = SteadyClock::now();
    logging::info(log_target, "[Worker] ▶ start timer_id={} executor={} name=\"{}\"", id, timer.executor, timer.name);

    auto executor = executors_->find(timer.executor);
    if (!executor) {
        logging::error(log_target, "[Worker] executor_not_found timer_id={} executor={} available={}", id,
                       timer.executor, util::join(executors_->names(), ", "));
        co_return;
    }
    ExecutionContext context{id, timer.metadata};
    std::optional<TimePoint> before;
    {
        std::lock_guard lock(registry_->mutex);
        if (auto stored = registry_->registry.get_timer(id))
            before = stored->next_execution;
    }

    // No time limit here: an executor that needs one bounds its own run, so that it can close
    // what it started (rows, child processes) before it returns.
    util::Result<ExecutionResult> outcome = util::fail(std::string("executor did not run"));
    try {
        auto run_call = executor->execute(std::move(context));
        outcome = co_await std::move(run_call);
    } catch (const std::exception& error) {
        outcome = util::fail(fmt::format("Executor failed: {}", error.what()));
    }

    Timer copy = timer;
    std::optional<TimePoint> new_next;
    if (outcome) {
        logging::info(log_target, "[Worker] ✓ success timer_id={} executor={} duration={:.2f}s total_elapsed={}ms", id,
                      timer.executor, outcome->duration_secs, millis_since(started));
        copy.last_execution = outcome->finished_at;
        std::optional<TimePoint> after;
        {
            std::lock_guard lock(registry_->mutex);
            if (auto stored = registry_->registry.get_timer(id))
                after = stored->next_execution;
        }
        if (after && after != before)
            new_next = after;
        else
            new_next = copy.calculate_next_execution(outcome->finished_at);
        if (new_next)
            logging::info(log_target, "[Worker] next_execution timer_id={} in={}s at={}", id, seconds_from_now(*new_next),
                          format_time(*new_next));
        else
            logging::info(log_target, "[Worker] one_time_completed timer_id={} no_next_execution", id);
    } else {
        logging::error(log_target, "[Worker] ✗ failed timer_id={} executor={} error=\"{}\" total_elapsed={}ms", id,
                       timer.executor, outcome.error(), millis_since(started));
        new_next = copy.calculate_next_execution(Clock::now());
        if (new_next)
            logging::warn(log_target, "[Worker] retry_scheduled timer_id={} in={}s at={}", id,
                          seconds_from_now(*new_next), format_time(*new_next));
    }
    copy.next_execution = new_next;

    Timer written = copy;
    {
        std::lock_guard lock(registry_->mutex);
        auto stored = registry_->registry.get_timer(id);
        if (!stored) {
            logging::info(log_target, "[Worker] timer_removed_during_execute timer_id={} executor={} → skip write-back",
                          id, timer.executor);
        } else {
            stored->next_execution = new_next;
            if (outcome)
                stored->last_execution = outcome->finished_at;
            written = *stored;
            (void)registry_->registry.update_timer(std::move(*stored));
        }
    }

    try {
        auto hook_call = executor->post_execution(written);
        auto hook = co_await std::move(hook_call);
        if (!hook)
            logging::warn(log_target, "[Worker] post_execution_failed timer_id={} reason=\"{}\"", id, hook.error());
    } catch (const std::exception& error) {
        logging::warn(log_target, "[Worker] post_execution_failed timer_id={} reason=\"{}\"", id, error.what());
    }

    if (id.starts_with("task-") && events_ && *events_) {
        const bool succeeded = outcome && outcome->success;
        try {
            (*events_)("task-executed", util::Json{{"taskId", reported_task_id(timer)},
                                                   {"status", succeeded ? "success" : "failed"},
                                                   {"finishedAt", util::format_rfc3339_utc(Clock::now())}});
        } catch (const std::exception& error) {
            logging::warn(log_target, "[Worker] publishing task-executed failed: {}", error.what());
        }
    }
}

}  // namespace rudevezivi::unified_timer
