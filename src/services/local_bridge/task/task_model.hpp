#pragma once

#include "util/json.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Upload tasks that carry payloads too large for one WebSocket message to an extension session.
namespace rudevezivi::services::local_bridge::task {

enum class TaskState : std::uint8_t {
    Created,
    ReceivingInput,
    Ready,
    Starting,
    Running,
    Completed,
    Failed,
    Cancelled,
};

// "created", "receiving_input", "ready", "starting", "running", "completed", "failed", "cancelled".
std::string_view state_name(TaskState state);
bool is_final(TaskState state);

using TimePoint = std::chrono::system_clock::time_point;

struct Task {
    std::string task_id;
    std::string task_kind;
    std::string client_name;  // owner
    std::string instance_id;  // owner
    std::string input_mode;
    util::Json params = util::Json::object();
    TaskState state = TaskState::Created;
    std::string phase;
    double progress = 0.0;
    std::string input_ref;
    std::string result_ref;
    std::string error_code;
    std::string error_message;
    TimePoint created_at{};
    TimePoint updated_at{};
    std::optional<TimePoint> started_at;
    std::optional<TimePoint> completed_at;
    std::optional<TimePoint> failed_at;
    std::optional<TimePoint> cancelled_at;
};

namespace manager_error {
struct NotFound {
    std::string task_id;
};
struct Unauthorized {
    std::string task_id;
};
struct InvalidTransition {
    TaskState from;
    TaskState to;
};
struct InvalidResultRefState {
    TaskState state;
};
struct ResultRefMismatch {
    std::string stored;
    std::string given;
};
}  // namespace manager_error

struct ManagerError {
    std::variant<manager_error::NotFound, manager_error::Unauthorized, manager_error::InvalidTransition,
                 manager_error::InvalidResultRefState, manager_error::ResultRefMismatch>
        value;
    std::string text() const;
};

template <class T>
using ManagerResult = std::expected<T, ManagerError>;

// All live tasks, in memory only, with their state machine and owner checks. Every operation
// holds one read-write lock for in-memory work only and hands out copies. Any thread.
class Manager {
public:
    // Tests pin the wall clock.
    using ClockFn = TimePoint (*)();
    explicit Manager(ClockFn clock = nullptr) : clock_(clock) {}

    Task create_task(std::string client_name, std::string instance_id, std::string task_kind, std::string input_mode,
                     util::Json params);
    ManagerResult<void> mark_receiving_input(std::string_view task_id);
    ManagerResult<void> mark_ready(std::string_view task_id, std::string input_ref);
    ManagerResult<void> mark_starting(std::string_view task_id);
    ManagerResult<void> mark_running(std::string_view task_id, std::string_view phase, double progress);
    ManagerResult<void> set_result_ref(std::string_view task_id, std::string result_ref);
    ManagerResult<void> mark_completed(std::string_view task_id, std::string_view result_ref);
    ManagerResult<void> mark_failed(std::string_view task_id, std::string_view phase, std::string_view error_code,
                                    std::string_view error_message);
    ManagerResult<void> mark_cancelled(std::string_view task_id, std::string_view phase);
    ManagerResult<Task> ensure_owner(std::string_view task_id, std::string_view client_name,
                                     std::string_view instance_id) const;
    // Fails the owner's starting and running tasks with "SESSION_DISCONNECTED".
    void handle_session_disconnect(std::string_view client_name, std::string_view instance_id);
    void remove(std::string_view task_id);
    ManagerResult<Task> get_task(std::string_view task_id) const;
    std::vector<Task> snapshot() const;

    // Test hook: overwrite a task's last-change time.
    void set_updated_at(std::string_view task_id, TimePoint when);

private:
    TimePoint now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }
    template <class F>
    ManagerResult<void> transition(std::string_view task_id, F&& apply);

    ClockFn clock_;
    mutable std::shared_mutex mutex_;
    std::map<std::string, Task, std::less<>> tasks_;
};

}  // namespace rudevezivi::services::local_bridge::task
