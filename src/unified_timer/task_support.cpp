#include "unified_timer/task_support.hpp"

#include "services/logging.hpp"
#include "services/storage.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <unistd.h>

namespace rudevezivi::unified_timer {
namespace {
namespace logging = services::logging;
constexpr std::string_view log_target = "rudevezivi::unified_timer::tasks";
}  // namespace

std::shared_ptr<SharedTaskDatabase> SharedTaskDatabase::own(task_database::TaskDatabase database) {
    struct Owned {
        explicit Owned(task_database::TaskDatabase db) : database(std::move(db)) {}
        std::mutex mutex;
        task_database::TaskDatabase database;
    };
    auto owned = std::make_shared<Owned>(std::move(database));
    auto* mutex = &owned->mutex;
    auto* db = &owned->database;
    return std::shared_ptr<SharedTaskDatabase>(new SharedTaskDatabase(std::move(owned), mutex, db));
}

std::shared_ptr<SharedTaskDatabase> SharedTaskDatabase::share(std::shared_ptr<void> owner, std::mutex& mutex,
                                                              task_database::TaskDatabase& database) {
    return std::shared_ptr<SharedTaskDatabase>(new SharedTaskDatabase(std::move(owner), &mutex, &database));
}

void RunningTokens::insert(const std::string& execution_id, runtime::CancellationToken token) {
    std::lock_guard lock(*mutex_);
    tokens_->insert_or_assign(execution_id, std::move(token));
}

void RunningTokens::remove(const std::string& execution_id) {
    std::lock_guard lock(*mutex_);
    tokens_->erase(execution_id);
}

std::optional<runtime::CancellationToken> RunningTokens::find(const std::string& execution_id) const {
    std::lock_guard lock(*mutex_);
    auto it = tokens_->find(execution_id);
    if (it == tokens_->end())
        return std::nullopt;
    return it->second;
}

util::Result<std::vector<std::string>> recover_interrupted_runs(task_database::TaskDatabase& database,
                                                                std::string_view message) {
    auto closed = database.mark_all_running_executions_failed(message);
    if (!closed)
        return util::fail(closed.error().message);
    auto tasks = database.get_all_tasks();
    if (!tasks)
        return util::fail(tasks.error().message);
    for (const auto& task : *tasks)
        if (task.status == "running")
            if (auto reset = database.update_task_status(task.id, "idle"); !reset)
                return util::fail(reset.error().message);
    if (auto moved = database.recalculate_missed_executions(); !moved)
        return util::fail(moved.error().message);
    if (!closed->empty())
        logging::info(log_target, "[TaskRecovery] closed {} interrupted run(s)", closed->size());
    return std::move(*closed);
}

util::Result<std::filesystem::path> hesprin_python_root() {
    auto home = RDZ_TRY(services::storage::home_dir());
    return home / ".rudevezivi" / "hesprin";
}

util::Result<std::string> build_python_path(const std::filesystem::path& hesprin_root) {
    std::vector<std::string> entries{hesprin_root.string()};
    if (const char* existing = std::getenv("PYTHONPATH"); existing && *existing)
        for (auto& entry : util::split(existing, ":"))
            entries.push_back(std::move(entry));
    for (const auto& entry : entries)
        if (entry.find(':') != std::string::npos)
            return util::fail(fmt::format("Failed to build PYTHONPATH: path segment '{}' contains the separator ':'", entry));
    return util::join(entries, ":");
}

std::optional<std::filesystem::path> find_python3() {
    const char* path = std::getenv("PATH");
    if (!path)
        return std::nullopt;
    for (const auto& folder : util::split(path, ":")) {
        if (folder.empty())
            continue;
        auto candidate = std::filesystem::path(folder) / "python3";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

void write_task_log(const std::filesystem::path& workspace, bool error, std::string_view source,
                    std::string_view message, std::string_view detail) {
    (void)logging::write_workspace_log(logging::WorkspaceLogKind::Task, workspace.string(),
                                       error ? logging::WorkspaceLogLevel::Error : logging::WorkspaceLogLevel::Info,
                                       source, message, detail);
}

}  // namespace rudevezivi::unified_timer
