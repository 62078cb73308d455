#pragma once

#include "unified_timer/timer_executor.hpp"
#include "unified_timer/timer_registry.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace rudevezivi::unified_timer {

// Tunables of one workspace's scheduler; the defaults are the product's.
struct SchedulerOptions {
    std::size_t max_concurrency = 4;
    // When every slot is taken, a due timer comes due again after this delay.
    std::chrono::milliseconds busy_retry_delay{3000};
    // How long `UnifiedTimerManager::stop` waits for running executions.
    std::chrono::milliseconds stop_wait{5000};
    // The longest the event loop sleeps before looking at the queue again.
    std::chrono::milliseconds max_idle_wait{60000};
};

// The registry behind the one mutex every user of a workspace's timers takes. Held only for
// one registry operation or a short read-then-write, never across a wait or a run.
struct SharedRegistry {
    std::mutex mutex;
    TimerRegistry registry;
};

// Executor name -> executor, behind a read-write lock held only for a lookup or an insertion.
class ExecutorMap {
public:
    void insert(std::string name, std::shared_ptr<TimerExecutor> executor);
    [[nodiscard]] std::shared_ptr<TimerExecutor> find(const std::string& name) const;
    [[nodiscard]] std::vector<std::string> names() const;  // sorted
    [[nodiscard]] std::vector<std::shared_ptr<TimerExecutor>> all() const;

    // The first executor of concrete type T, or null.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> find_by_type() const {
        for (auto& executor : all())
            if (auto* typed = executor_as<T>(*executor))
                return std::shared_ptr<T>(executor, typed);
        return nullptr;
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<TimerExecutor>> executors_;
};

}  // namespace rudevezivi::unified_timer
