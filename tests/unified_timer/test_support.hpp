#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "util/json.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace rudevezivi::unified_timer::testing {

// Generous: only a hang reaches it.
inline constexpr auto deadline = std::chrono::seconds(30);

// Runs `work` on the process run time and waits for it from the test thread.
template <class T>
std::optional<T> run_until_done(boost::asio::awaitable<T> work) {
    auto future = boost::asio::co_spawn(runtime::global().make_strand(), std::move(work), boost::asio::use_future);
    if (future.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "coroutine did not finish before the deadline";
        return std::nullopt;
    }
    return future.get();
}

// UI events as "name taskId[ status]", waited on with a deadline.
class EventLog {
public:
    void add(const std::string& name, const util::Json& payload) {
        std::string line = name;
        if (payload.contains("taskId"))
            line += " " + payload["taskId"].get<std::string>();
        if (payload.contains("status"))
            line += " " + payload["status"].get<std::string>();
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    bool wait_for(const std::string& line, std::size_t times = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return count_locked(line) >= times; });
    }
    std::size_t count(const std::string& line) {
        std::lock_guard lock(mutex_);
        return count_locked(line);
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::size_t count_locked(const std::string& line) const {
        std::size_t n = 0;
        for (const auto& l : lines_)
            n += l == line;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

}  // namespace rudevezivi::unified_timer::testing
