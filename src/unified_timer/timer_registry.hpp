#pragma once

#include "unified_timer/timer.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rudevezivi::unified_timer {

// Every timer of a workspace by id, with the queue of the timers waiting to fire. Not
// synchronised: the manager keeps it behind one mutex.
//
// The queue holds keys in queue order (`fires_before`); an update replaces the one key of its
// timer instead of rebuilding the whole queue, which gives the same queue as a rebuild.
class TimerRegistry {
public:
    // Stores a copy; computes `next_execution` from the clock when it is absent. An enabled
    // timer enters the queue even without a next execution (the event loop drops such a head).
    [[nodiscard]] util::Result<void> register_timer(Timer timer);
    [[nodiscard]] util::Result<void> unregister(const std::string& id);
    // Replaces the stored timer with the same id, whole.
    [[nodiscard]] util::Result<void> update_timer(Timer timer);
    // The queue becomes exactly the enabled timers that have a next execution.
    void rebuild_queue();
    // Removes the head from the queue; the timer stays stored.
    [[nodiscard]] std::optional<Timer> pop_next();
    // Returns a popped timer to the queue when it is still stored (enabled, with a next
    // execution); fails with "Timer {} not found" otherwise.
    [[nodiscard]] util::Result<void> put_back(const std::string& id);

    [[nodiscard]] std::optional<Timer> get_timer(const std::string& id) const;
    [[nodiscard]] std::vector<Timer> all_timers() const;  // ordered by id
    [[nodiscard]] std::size_t size() const { return timers_.size(); }
    [[nodiscard]] std::size_t queue_size() const { return queue_.size(); }

private:
    struct Key {
        std::optional<TimePoint> next;
        std::uint8_t priority;
        std::string id;
    };
    struct KeyOrder {
        bool operator()(const Key& a, const Key& b) const {
            return fires_before(a.next, a.priority, a.id, b.next, b.priority, b.id);
        }
    };
    struct Entry {
        Timer timer;
        std::optional<Key> queued;  // the key in queue_, when the timer is queued
    };

    void enqueue(Entry& entry);
    void dequeue(Entry& entry);

    std::map<std::string, Entry, std::less<>> timers_;
    std::set<Key, KeyOrder> queue_;
};

}  // namespace rudevezivi::unified_timer
