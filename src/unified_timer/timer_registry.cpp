#include "unified_timer/timer_registry.hpp"

#include "services/logging.hpp"

#include <fmt/format.h>

namespace rudevezivi::unified_timer {
namespace {
namespace logging = services::logging;
constexpr std::string_view log_target = "rudevezivi::unified_timer::registry";
}  // namespace

void TimerRegistry::enqueue(Entry& entry) {
    dequeue(entry);
    Key key{entry.timer.next_execution, entry.timer.priority, entry.timer.id};
    queue_.insert(key);
    entry.queued = std::move(key);
}

void TimerRegistry::dequeue(Entry& entry) {
    if (entry.queued) {
        queue_.erase(*entry.queued);
        entry.queued.reset();
    }
}

util::Result<void> TimerRegistry::register_timer(Timer timer) {
    logging::info(log_target, "[Registry] Registering timer: {} ({})", timer.id, timer.name);
    if (timers_.contains(timer.id)) {
        logging::error(log_target, "[Registry] Timer {} already exists", timer.id);
        return util::fail(fmt::format("Timer with id {} already exists", timer.id));
    }
    if (!timer.next_execution) {
        timer.next_execution = timer.calculate_next_execution(Clock::now());
        logging::debug(log_target, "[Registry] Calculated next_execution for timer {}: {}", timer.id,
                       format_optional_time(timer.next_execution));
    }
    if (timer.next_execution && logging::enabled(logging::Level::Info)) {
        const auto in_seconds =
            std::chrono::duration_cast<std::chrono::seconds>(*timer.next_execution - Clock::now()).count();
        logging::info(log_target, "[Registry] Timer {} next execution: {} (in {} seconds)", timer.id,
                      format_time(*timer.next_execution), in_seconds);
    }
    auto id = timer.id;
    const bool enabled = timer.enabled;
    auto [it, inserted] = timers_.emplace(id, Entry{std::move(timer), std::nullopt});
    if (enabled)
        enqueue(it->second);
    logging::info(log_target, "[Registry] Timer {} registered successfully (enabled={}). Queue size: {}", id, enabled,
                  queue_.size());
    return {};
}

util::Result<void> TimerRegistry::unregister(const std::string& id) {
    auto it = timers_.find(id);
    if (it == timers_.end())
        return util::fail(fmt::format("Timer with id {} not found", id));
    dequeue(it->second);
    timers_.erase(it);
    return {};
}

util::Result<void> TimerRegistry::update_timer(Timer timer) {
    logging::info(log_target, "[Registry] Updating timer: {} ({})", timer.id, timer.name);
    auto it = timers_.find(timer.id);
    if (it == timers_.end()) {
        logging::warn(log_target, "[Registry] Timer {} not found in registry, skipping update (may have been unregistered)",
                      timer.id);
        return util::fail(fmt::format("Timer {} not found", timer.id));
    }
    it->second.timer = std::move(timer);
    logging::info(log_target, "[Registry] Rebuilding queue for timer {}", it->first);
    // The same queue a full rebuild gives: the other timers keep their keys.
    if (it->second.timer.enabled && it->second.timer.next_execution)
        enqueue(it->second);
    else
        dequeue(it->second);
    logging::info(log_target, "[Registry] Queue rebuilt. New size: {}", queue_.size());
    return {};
}

void TimerRegistry::rebuild_queue() {
    queue_.clear();
    for (auto& [id, entry] : timers_) {
        entry.queued.reset();
        if (entry.timer.enabled && entry.timer.next_execution)
            enqueue(entry);
    }
}

std::optional<Timer> TimerRegistry::pop_next() {
    logging::debug(log_target, "[Registry] pop_next called. HashMap has {} timers, Queue has {} timers",
                   timers_.size(), queue_.size());
    if (queue_.empty()) {
        logging::debug(log_target, "[Registry] Queue is empty, returning None");
        return std::nullopt;
    }
    auto node = queue_.extract(queue_.begin());
    auto it = timers_.find(node.value().id);
    if (it == timers_.end())  // a key always has its entry; keep the queue honest all the same
        return std::nullopt;
    it->second.queued.reset();
    logging::debug(log_target, "[Registry] Popped timer from queue: {} ({}). Remaining in queue: {}", it->first,
                   it->second.timer.name, queue_.size());
    return it->second.timer;
}

util::Result<void> TimerRegistry::put_back(const std::string& id) {
    auto it = timers_.find(id);
    if (it == timers_.end())
        return util::fail(fmt::format("Timer {} not found", id));
    if (it->second.timer.enabled && it->second.timer.next_execution && !it->second.queued)
        enqueue(it->second);
    return {};
}

std::optional<Timer> TimerRegistry::get_timer(const std::string& id) const {
    auto it = timers_.find(id);
    if (it == timers_.end())
        return std::nullopt;
    return it->second.timer;
}

std::vector<Timer> TimerRegistry::all_timers() const {
    std::vector<Timer> out;
    out.reserve(timers_.size());
    for (const auto& [id, entry] : timers_)
        out.push_back(entry.timer);
    return out;
}

}  // namespace rudevezivi::unified_timer
