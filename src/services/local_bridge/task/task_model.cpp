#include "services/local_bridge/task/task_model.hpp"

#include "util/ids.hpp"

#include <fmt/format.h>

#include <mutex>

namespace rudevezivi::services::local_bridge::task {

std::string_view state_name(TaskState state) {
    switch (state) {
    case TaskState::Created: return "created";
    case TaskState::ReceivingInput: return "receiving_input";
    case TaskState::Ready: return "ready";
    case TaskState::Starting: return "starting";
    case TaskState::Running: return "running";
    case TaskState::Completed: return "completed";
    case TaskState::Failed: return "failed";
    case TaskState::Cancelled: return "cancelled";
    }
    return "unknown";
}

bool is_final(TaskState state) {
    return state == TaskState::Completed || state == TaskState::Failed || state == TaskState::Cancelled;
}

std::string ManagerError::text() const {
    using namespace manager_error;
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, NotFound>)
                return fmt::format("task {} not found", e.task_id);
            else if constexpr (std::is_same_v<E, Unauthorized>)
                return fmt::format("unauthorized: owner mismatch for task {}", e.task_id);
            else if constexpr (std::is_same_v<E, InvalidTransition>)
                return fmt::format("invalid state transition: {} -> {}", state_name(e.from), state_name(e.to));
            else if constexpr (std::is_same_v<E, InvalidResultRefState>)
                return fmt::format("cannot set resultRef: invalid state {}", state_name(e.state));
            else
                return fmt::format("resultRef mismatch: {} != {}", e.stored, e.given);
        },
        value);
}

namespace {
ManagerError not_found(std::string_view id) { return {manager_error::NotFound{std::string(id)}}; }
ManagerError invalid(TaskState from, TaskState to) { return {manager_error::InvalidTransition{from, to}}; }
bool is_active(TaskState s) { return s == TaskState::Starting || s == TaskState::Running; }
}  // namespace

Task Manager::create_task(std::string client_name, std::string instance_id, std::string task_kind,
                          std::string input_mode, util::Json params) {
    Task task;
    task.task_id = "task_" + util::uuid_v4();
    task.task_kind = std::move(task_kind);
    task.client_name = std::move(client_name);
    task.instance_id = std::move(instance_id);
    task.input_mode = std::move(input_mode);
    task.params = params.is_object() ? std::move(params) : util::Json::object();
    task.created_at = task.updated_at = now();
    std::unique_lock lock(mutex_);
    tasks_.insert_or_assign(task.task_id, task);
    return task;
}

template <class F>
ManagerResult<void> Manager::transition(std::string_view task_id, F&& apply) {
    const auto at = now();
    std::unique_lock lock(mutex_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end())
        return std::unexpected(not_found(task_id));
    std::optional<ManagerError> refusal = apply(it->second, at);
    if (refusal)
        return std::unexpected(std::move(*refusal));
    it->second.updated_at = at;
    return {};
}

ManagerResult<void> Manager::mark_receiving_input(std::string_view task_id) {
    return transition(task_id, [](Task& t, TimePoint) -> std::optional<ManagerError> {
        if (t.state != TaskState::Created && t.state != TaskState::ReceivingInput)
            return invalid(t.state, TaskState::ReceivingInput);
        t.state = TaskState::ReceivingInput;
        return std::nullopt;
    });
}

ManagerResult<void> Manager::mark_ready(std::string_view task_id, std::string input_ref) {
    return transition(task_id, [&](Task& t, TimePoint) -> std::optional<ManagerError> {
        if (t.state != TaskState::Created && t.state != TaskState::ReceivingInput)
            return invalid(t.state, TaskState::Ready);
        t.state = TaskState::Ready;
        t.input_ref = std::move(input_ref);
        return std::nullopt;
    });
}

ManagerResult<void> Manager::mark_starting(std::string_view task_id) {
    return transition(task_id, [](Task& t, TimePoint) -> std::optional<ManagerError> {
        if (t.state != TaskState::Ready)
            return invalid(t.state, TaskState::Starting);
        t.state = TaskState::Starting;
        return std::nullopt;
    });
}

ManagerResult<void> Manager::mark_running(std::string_view task_id, std::string_view phase, double progress) {
    return transition(task_id, [&](Task& t, TimePoint at) -> std::optional<ManagerError> {
        if (!is_active(t.state))
            return invalid(t.state, TaskState::Running);
        t.state = TaskState::Running;
        if (!phase.empty())
            t.phase = phase;
        t.progress = progress;
        if (!t.started_at)
            t.started_at = at;
        return std::nullopt;
    });
}

ManagerResult<void> Manager::set_result_ref(std::string_view task_id, std::string result_ref) {
    return transition(task_id, [&](Task& t, TimePoint at) -> std::optional<ManagerError> {
        if (!is_active(t.state))
            return ManagerError{manager_error::InvalidResultRefState{t.state}};
        t.result_ref = std::move(result_ref);
        if (t.state == TaskState::Starting) {
            t.state = TaskState::Running;
            if (!t.started_at)
                t.started_at = at;
        }
        return std::nullopt;
    });
}

ManagerResult<void> Manager::mark_completed(std::string_view task_id, std::string_view result_ref) {
    return transition(task_id, [&](Task& t, TimePoint at) -> std::optional<ManagerError> {
        if (!is_active(t.state))
            return invalid(t.state, TaskState::Completed);
        if (!t.result_ref.empty() && t.result_ref != result_ref)
            return ManagerError{manager_error::ResultRefMismatch{t.result_ref, std::string(result_ref)}};
        if (t.result_ref.empty())
            t.result_ref = result_ref;
        t.state = TaskState::Completed;
        t.phase = "done";
        if (!t.started_at)
            t.started_at = at;
        t.completed_at = at;
        return std::nullopt;
    });
}

ManagerResult<void> Manager::mark_failed(std::string_view task_id, std::string_view phase,
                                         std::string_view error_code, std::string_view error_message) {
    return transition(task_id, [&](Task& t, TimePoint at) -> std::optional<ManagerError> {
        if (is_final(t.state))
            return invalid(t.state, TaskState::Failed);
        t.state = TaskState::Failed;
        if (!phase.empty())
            t.phase = phase;
        t.error_code = error_code;
        t.error_message = error_message;
        t.failed_at = at;
        return std::nullopt;
    });
}

ManagerResult<void> Manager::mark_cancelled(std::string_view task_id, std::string_view phase) {
    return transition(task_id, [&](Task& t, TimePoint at) -> std::optional<ManagerError> {
        if (is_final(t.state))
            return invalid(t.state, TaskState::Cancelled);
        t.state = TaskState::Cancelled;
        if (!phase.empty())
            t.phase = phase;
        t.cancelled_at = at;
        return std::nullopt;
    });
}

ManagerResult<Task> Manager::ensure_owner(std::string_view task_id, std::string_view client_name,
                                          std::string_view instance_id) const {
    std::shared_lock lock(mutex_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end())
        return std::unexpected(not_found(task_id));
    if (it->second.client_name != client_name || it->second.instance_id != instance_id)
        return std::unexpected(ManagerError{manager_error::Unauthorized{std::string(task_id)}});
    return it->second;
}

void Manager::handle_session_disconnect(std::string_view client_name, std::string_view instance_id) {
    const auto at = now();
    std::unique_lock lock(mutex_);
    for (auto& [id, t] : tasks_) {
        if (t.client_name != client_name || t.instance_id != instance_id || !is_active(t.state))
            continue;
        t.state = TaskState::Failed;
        t.error_code = "SESSION_DISCONNECTED";
        t.error_message = "Owner session disconnected unexpectedly";
        t.failed_at = at;
        t.updated_at = at;
    }
}

void Manager::remove(std::string_view task_id) {
    std::unique_lock lock(mutex_);
    if (auto it = tasks_.find(task_id); it != tasks_.end())
        tasks_.erase(it);
}

ManagerResult<Task> Manager::get_task(std::string_view task_id) const {
    std::shared_lock lock(mutex_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end())
        return std::unexpected(not_found(task_id));
    return it->second;
}

std::vector<Task> Manager::snapshot() const {
    std::shared_lock lock(mutex_);
    std::vector<Task> out;
    out.reserve(tasks_.size());
    for (const auto& [id, t] : tasks_)
        out.push_back(t);
    return out;
}

void Manager::set_updated_at(std::string_view task_id, TimePoint when) {
    std::unique_lock lock(mutex_);
    if (auto it = tasks_.find(task_id); it != tasks_.end())
        it->second.updated_at = when;
}

}  // namespace rudevezivi::services::local_bridge::task
