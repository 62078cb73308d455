#include "unified_timer/scheduler_parts.hpp"

#include <algorithm>

namespace rudevezivi::unified_timer {

void ExecutorMap::insert(std::string name, std::shared_ptr<TimerExecutor> executor) {
    std::unique_lock lock(mutex_);
    executors_[std::move(name)] = std::move(executor);
}

std::shared_ptr<TimerExecutor> ExecutorMap::find(const std::string& name) const {
    std::shared_lock lock(mutex_);
    auto it = executors_.find(name);
    return it == executors_.end() ? nullptr : it->second;
}

std::vector<std::string> ExecutorMap::names() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, executor] : executors_)
        out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::shared_ptr<TimerExecutor>> ExecutorMap::all() const {
    std::shared_lock lock(mutex_);
    std::vector<std::pair<std::string, std::shared_ptr<TimerExecutor>>> entries(executors_.begin(), executors_.end());
    lock.unlock();
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::shared_ptr<TimerExecutor>> out;
    for (auto& entry : entries)
        out.push_back(std::move(entry.second));
    return out;
}

}  // namespace rudevezivi::unified_timer
