#include "radaviz/core/tasks.hpp"

#include "radaviz/core/truncate.hpp"

#include "util/ids.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

namespace radaviz::core {
namespace {

std::string join_lines(const std::vector<std::string>& lines, std::size_t begin, std::size_t end) {
    std::size_t size = 0;
    for (std::size_t i = begin; i < end; ++i)
        size += lines[i].size() + 1;
    std::string out;
    out.reserve(size);
    for (std::size_t i = begin; i < end; ++i) {
        if (i > begin)
            out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

std::size_t lines_beyond(std::string_view text, std::string_view window) {
    std::size_t all = truncate::count_lines(text);
    std::size_t kept = truncate::count_lines(window);
    return all > kept ? all - kept : 0;
}

}  // namespace

std::string TaskStatus::to_string() const {
    if (is<Running>())
        return "running";
    if (is<Completed>())
        return "completed";
    if (const auto* failed = std::get_if<Failed>(&value))
        return "failed: " + failed->reason;
    return "cancelled";
}

BackgroundTask BackgroundTask::create(std::string description) {
    BackgroundTask task;
    task.id = rudevezivi::util::uuid_v4();
    task.description = std::move(description);
    task.started_at = Clock::now();
    return task;
}

std::string BackgroundTask::render_output() const {
    using namespace truncate;
    std::string out;
    if (omitted_lines == 0) {
        std::string all = join_lines(output_lines, 0, output_lines.size());
        auto bounded = bound_head_tail(all);
        out = bounded ? std::move(*bounded) : std::move(all);
    } else {
        std::size_t k = std::min(tasks::kept_head_entries, output_lines.size());
        std::string head_text = join_lines(output_lines, 0, k);
        std::string tail_text = join_lines(output_lines, k, output_lines.size());
        std::string_view head = head_window(head_text, window_lines, window_bytes);
        std::string_view tail = tail_window(tail_text, window_lines, window_bytes);
        std::uint64_t omitted = omitted_lines + lines_beyond(head_text, head) + lines_beyond(tail_text, tail);
        out = join_head_tail(head, tail, std::to_string(omitted) + " lines");
    }
    if (output_file) {
        out += "\n\n";
        out += output_file_partial ? "Partial output" : "Full output";
        out += ": ";
        out += output_file->string();
    }
    return out;
}

TaskRegistry::TaskRegistry() = default;

TaskRegistry::Shard& TaskRegistry::shard_for(std::string_view id) const {
    return shards_[std::hash<std::string_view>{}(id) & (shard_count - 1)];
}

template <class F>
void TaskRegistry::modify(std::string_view id, F change) {
    Shard& shard = shard_for(id);
    std::unique_lock lock(shard.mutex);
    auto it = shard.tasks.find(std::string(id));
    if (it != shard.tasks.end())
        change(it->second);
}

std::string TaskRegistry::register_task(BackgroundTask task) {
    std::string id = task.id;
    Shard& shard = shard_for(id);
    std::unique_lock lock(shard.mutex);
    shard.tasks.insert_or_assign(id, std::move(task));
    return id;
}

void TaskRegistry::append_output(std::string_view id, std::string_view chunk) {
    modify(id, [&](BackgroundTask& task) {
        auto& lines = task.output_lines;
        lines.emplace_back(chunk);
        if (lines.size() <= tasks::max_output_entries)
            return;
        std::size_t removed = lines.size() - tasks::kept_head_entries - tasks::kept_tail_entries;
        auto first = lines.begin() + static_cast<std::ptrdiff_t>(tasks::kept_head_entries);
        lines.erase(first, first + static_cast<std::ptrdiff_t>(removed));
        task.omitted_lines += removed;
    });
}

void TaskRegistry::update_status(std::string_view id, TaskStatus status) {
    modify(id, [&](BackgroundTask& task) {
        if (task.status.is<TaskStatus::Cancelled>())
            return;
        bool final_status = !status.is<TaskStatus::Running>();
        task.status = std::move(status);
        if (final_status && !task.finished_at)
            task.finished_at = BackgroundTask::Clock::now();
    });
}

void TaskRegistry::complete(std::string_view id) {
    update_status(id, TaskStatus::completed());
}

void TaskRegistry::cancel(std::string_view id) {
    std::optional<rudevezivi::runtime::CancellationToken> token;
    {
        Shard& shard = shard_for(id);
        std::shared_lock lock(shard.mutex);
        auto it = shard.tasks.find(std::string(id));
        if (it == shard.tasks.end())
            return;
        token = it->second.cancel_token;
    }
    if (token)
        token->cancel();
    update_status(id, TaskStatus::cancelled());
}

void TaskRegistry::set_output_file(std::string_view id, std::filesystem::path path, bool partial) {
    modify(id, [&](BackgroundTask& task) {
        task.output_file = std::move(path);
        task.output_file_partial = partial;
    });
}

void TaskRegistry::set_pid(std::string_view id, std::uint32_t pid) {
    modify(id, [&](BackgroundTask& task) { task.pid = pid; });
}

std::optional<BackgroundTask> TaskRegistry::get(std::string_view id) const {
    Shard& shard = shard_for(id);
    std::shared_lock lock(shard.mutex);
    auto it = shard.tasks.find(std::string(id));
    if (it == shard.tasks.end())
        return std::nullopt;
    return it->second;
}

std::vector<BackgroundTask> TaskRegistry::list() const {
    std::vector<BackgroundTask> out;
    for (Shard& shard : shards_) {
        std::shared_lock lock(shard.mutex);
        for (const auto& [id, task] : shard.tasks)
            out.push_back(task);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const BackgroundTask& a, const BackgroundTask& b) { return a.started_at < b.started_at; });
    return out;
}

namespace tasks {

TaskRegistry& global_registry() {
    static TaskRegistry registry;
    return registry;
}

}  // namespace tasks
}  // namespace radaviz::core
