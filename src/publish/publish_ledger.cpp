#include "publish/publish_ledger.hpp"

#include <map>
#include <mutex>

namespace rudevezivi::publish_to_platform::publish_ledger {

namespace {
std::mutex mutex;
std::map<std::string, Entry, std::less<>> entries;
}  // namespace

std::optional<Entry> find(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = entries.find(key);
    return it == entries.end() ? std::nullopt : std::optional(it->second);
}
void begin(const std::string& key) {
    std::lock_guard lock(mutex);
    auto& entry = entries[key];
    entry.state = State::Running;
    entry.outcome = nullptr;
}
void set_task(const std::string& key, const std::string& task_id) {
    std::lock_guard lock(mutex);
    entries[key].task_id = task_id;
}
void mark_uncertain(const std::string& key) {
    std::lock_guard lock(mutex);
    entries[key].state = State::Uncertain;
}
void mark_done(const std::string& key, util::Json outcome) {
    std::lock_guard lock(mutex);
    auto& entry = entries[key];
    entry.state = State::Done;
    entry.outcome = std::move(outcome);
}
void forget(const std::string& key) {
    std::lock_guard lock(mutex);
    entries.erase(key);
}
void clear() {
    std::lock_guard lock(mutex);
    entries.clear();
}

}  // namespace rudevezivi::publish_to_platform::publish_ledger
