#pragma once

#include "runtime/cancellation.hpp"
#include "services/local_bridge/task/datastore.hpp"
#include "services/local_bridge/task/task_model.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace rudevezivi::services::local_bridge::task {

// Stops the cleaner's job when released or when `stop` is called.
class CleanerHandle {
public:
    CleanerHandle() = default;
    explicit CleanerHandle(runtime::CancellationToken token) : token_(std::move(token)) {}
    CleanerHandle(CleanerHandle&& other) noexcept : token_(std::exchange(other.token_, std::nullopt)) {}
    CleanerHandle& operator=(CleanerHandle&& other) noexcept {
        if (this != &other) {
            stop();
            token_ = std::exchange(other.token_, std::nullopt);
        }
        return *this;
    }
    ~CleanerHandle() { stop(); }
    void stop() {
        if (token_)
            token_->cancel();
    }

private:
    std::optional<runtime::CancellationToken> token_;
};

struct CleanerOptions {
    std::chrono::seconds completed_ttl{3600};
    std::chrono::seconds failed_ttl{86400};
    std::chrono::seconds pending_ttl{3600};
    // Wall clock for task ages and folder ages; tests substitute their own.
    std::function<std::chrono::system_clock::time_point()> clock;
};

// Removes finished and abandoned tasks (memory and disk) once an hour, and at start the task
// folders that belong to no live task and are older than the orphan age.
class Cleaner : public std::enable_shared_from_this<Cleaner> {
public:
    Cleaner(std::shared_ptr<Manager> manager, std::shared_ptr<DataStore> data, std::shared_ptr<ResultStore> results,
            CleanerOptions options = {});

    // Runs the job on the global run time: one orphan sweep (24 h), then a pass every `period`.
    static CleanerHandle spawn(std::shared_ptr<Cleaner> cleaner, std::chrono::seconds period);

    // One pass over the manager's tasks. Blocking file work.
    void run_cleanup();
    // One sweep of task folders without a live task. Blocking file work.
    void sweep_orphan_dirs(std::chrono::seconds orphan_age);

private:
    std::chrono::system_clock::time_point now() const;

    std::shared_ptr<Manager> manager_;
    std::shared_ptr<DataStore> data_;
    std::shared_ptr<ResultStore> results_;
    CleanerOptions options_;
};

}  // namespace rudevezivi::services::local_bridge::task
