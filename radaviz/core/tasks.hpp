#pragma once

#include "runtime/cancellation.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace radaviz::core {

struct TaskStatus {
    struct Running {};
    struct Completed {};
    struct Failed { std::string reason; };
    struct Cancelled {};
    std::variant<Running, Completed, Failed, Cancelled> value;

    static TaskStatus running() { return {Running{}}; }
    static TaskStatus completed() { return {Completed{}}; }
    static TaskStatus failed(std::string reason) { return {Failed{std::move(reason)}}; }
    static TaskStatus cancelled() { return {Cancelled{}}; }
    template <class K>
    bool is() const { return std::holds_alternative<K>(value); }
    // "running", "completed", "failed: <reason>", "cancelled".
    std::string to_string() const;
};

// A job that outlives the tool call that started it: a background shell command or sub-agent.
struct BackgroundTask {
    using Clock = std::chrono::system_clock;

    std::string id;
    std::string description;
    TaskStatus status = TaskStatus::running();
    std::optional<std::uint32_t> pid;
    std::vector<std::string> output_lines;  // at most 6000 after each append
    std::uint64_t omitted_lines = 0;        // entries dropped from the middle of output_lines
    std::optional<std::filesystem::path> output_file;
    bool output_file_partial = false;
    std::optional<rudevezivi::runtime::CancellationToken> cancel_token;  // shared with the runner
    Clock::time_point started_at;
    std::optional<Clock::time_point> finished_at;

    // A running task with a fresh random id.
    static BackgroundTask create(std::string description);
    // The output as text for the model: bounded head and tail, and where the spill file is.
    std::string render_output() const;
};

// The process-wide map of background tasks. Every operation that names an unknown id does
// nothing. Safe to call from any thread; no lock is held while calling out.
class TaskRegistry {
public:
    TaskRegistry();
    TaskRegistry(const TaskRegistry&) = delete;
    TaskRegistry& operator=(const TaskRegistry&) = delete;

    // Stores the task (replacing one with the same id) and returns its id.
    std::string register_task(BackgroundTask task);
    void append_output(std::string_view id, std::string_view chunk);
    // Replaces the status unless the task was cancelled; the first final status sets finished_at.
    void update_status(std::string_view id, TaskStatus status);
    void complete(std::string_view id);
    // Triggers the task's token (outside any lock), then marks it cancelled.
    void cancel(std::string_view id);
    void set_output_file(std::string_view id, std::filesystem::path path, bool partial);
    void set_pid(std::string_view id, std::uint32_t pid);
    std::optional<BackgroundTask> get(std::string_view id) const;
    // Copies of all tasks, earliest start first.
    std::vector<BackgroundTask> list() const;

private:
    static constexpr std::size_t shard_count = 16;
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, BackgroundTask> tasks;
    };
    Shard& shard_for(std::string_view id) const;
    template <class F>
    void modify(std::string_view id, F change);

    mutable std::array<Shard, shard_count> shards_;
};

namespace tasks {
inline constexpr std::size_t max_output_entries = 6000;
inline constexpr std::size_t kept_head_entries = 2000;
inline constexpr std::size_t kept_tail_entries = 2000;
// The registry shared by the whole process, created on first use.
TaskRegistry& global_registry();
}  // namespace tasks

}  // namespace radaviz::core
