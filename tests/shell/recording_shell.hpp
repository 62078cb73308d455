#pragma once

#include "shell/loop_shell.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace rudevezivi::test_support {

// A shell without pages: windows are the loop shell's model, events are recorded.
class RecordingShell final : public shell::LoopShell {
public:
    struct Event {
        std::string name;
        util::Json payload;
    };

    std::string_view kind() const override { return "test"; }
    util::Result<void> emit(std::string_view event, const util::Json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload});
        changed_.notify_all();
        return {};
    }
    util::Result<void> open_with_system(std::string_view target) override {
        std::lock_guard lock(mutex_);
        opened_.emplace_back(target);
        return {};
    }

    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    // Waits until `count` events were emitted or the deadline passes.
    bool wait_events(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return events_.size() >= count; });
    }

protected:
    util::Result<void> start(const app_context::AppContext&, shell::ShellHost&) override { return {}; }
    void stop() override {}

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<std::string> opened_;
};

}  // namespace rudevezivi::test_support
