#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "task_database/task_database.hpp"
#include "unified_timer/timer.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace rudevezivi::unified_timer {

// A workspace's task database behind the one mutex everybody shares. Each call takes the lock for
// that call alone. It either owns the database or shares one that the workspace runtime keeps
// behind its own mutex.
class SharedTaskDatabase {
public:
    [[nodiscard]] static std::shared_ptr<SharedTaskDatabase> own(task_database::TaskDatabase database);
    // `owner` keeps `mutex` and `database` alive for as long as this handle lives.
    [[nodiscard]] static std::shared_ptr<SharedTaskDatabase> share(std::shared_ptr<void> owner, std::mutex& mutex,
                                                                   task_database::TaskDatabase& database);

    // Runs fn(TaskDatabase&) under the lock on the blocking pool. fn returns a DbResult<T>; the
    // error becomes its message.
    template <class F>
    auto run(std::string name, F fn) -> boost::asio::awaitable<util::Result<
        typename std::invoke_result_t<F&, task_database::TaskDatabase&>::value_type>>;

    // Blocking form, for code already on the blocking pool.
    template <class F>
    auto run_here(F& fn) -> util::Result<typename std::invoke_result_t<F&, task_database::TaskDatabase&>::value_type> {
        std::lock_guard lock(*mutex_);
        auto result = fn(*database_);
        if (!result)
            return util::fail(result.error().message);
        if constexpr (std::is_void_v<typename decltype(result)::value_type>)
            return {};
        else
            return std::move(*result);
    }

private:
    SharedTaskDatabase(std::shared_ptr<void> owner, std::mutex* mutex, task_database::TaskDatabase* database)
        : owner_(std::move(owner)), mutex_(mutex), database_(database) {}
    std::shared_ptr<void> owner_;
    std::mutex* mutex_;
    task_database::TaskDatabase* database_;
};

template <class F>
auto SharedTaskDatabase::run(std::string name, F fn) -> boost::asio::awaitable<
    util::Result<typename std::invoke_result_t<F&, task_database::TaskDatabase&>::value_type>> {
    using T = typename std::invoke_result_t<F&, task_database::TaskDatabase&>::value_type;
    // Every awaitable here and in the callers is made in a statement of its own and awaited by
    // name: g++ 12 destroys some temporaries of a co_await expression twice.
    auto job = std::make_shared<F>(std::move(fn));
    auto outcome_call = runtime::global().spawn_blocking(
        std::move(name), [this, job]() -> util::Result<T> { return run_here(*job); });
    auto outcome = co_await std::move(outcome_call);
    co_return outcome;
}

// Execution id -> cancellation token of every manual run in progress. Owns its map, or shares
// one that the workspace runtime keeps behind its own mutex.
class RunningTokens {
public:
    using Map = std::map<std::string, runtime::CancellationToken>;
    RunningTokens() : owner_(std::make_shared<Owned>()), mutex_(&owned().mutex), tokens_(&owned().tokens) {}
    // `owner` keeps `mutex` and `tokens` alive for as long as this handle lives.
    RunningTokens(std::shared_ptr<void> owner, std::mutex& mutex, Map& tokens)
        : owner_(std::move(owner)), mutex_(&mutex), tokens_(&tokens) {}

    // Replaces (without cancelling) a token already stored under the id.
    void insert(const std::string& execution_id, runtime::CancellationToken token);
    void remove(const std::string& execution_id);
    [[nodiscard]] std::optional<runtime::CancellationToken> find(const std::string& execution_id) const;

private:
    struct Owned {
        std::mutex mutex;
        Map tokens;
    };
    Owned& owned() { return *static_cast<Owned*>(owner_.get()); }
    std::shared_ptr<void> owner_;
    std::mutex* mutex_;
    Map* tokens_;
};

// Takes a run's entry out of RunningTokens when the run ends, however it ends.
class TokenCleanupGuard {
public:
    TokenCleanupGuard(std::shared_ptr<RunningTokens> tokens, std::string execution_id)
        : tokens_(std::move(tokens)), execution_id_(std::move(execution_id)) {}
    TokenCleanupGuard(const TokenCleanupGuard&) = delete;
    TokenCleanupGuard& operator=(const TokenCleanupGuard&) = delete;
    ~TokenCleanupGuard() {
        if (tokens_)
            tokens_->remove(execution_id_);
    }

private:
    std::shared_ptr<RunningTokens> tokens_;
    std::string execution_id_;
};

// Workspace start: closes runs an earlier process left "running" (failed, with `message`),
// returns tasks stuck in "running" to "idle" and moves past next-run times forward. Returns the
// ids of the runs it closed. Blocking.
[[nodiscard]] util::Result<std::vector<std::string>> recover_interrupted_runs(task_database::TaskDatabase& database,
                                                                              std::string_view message);

// The scripting home that user scripts import from: ~/.rudevezivi/hesprin.
[[nodiscard]] util::Result<std::filesystem::path> hesprin_python_root();

// PYTHONPATH for a script run: the hesprin root, then our own PYTHONPATH entries.
[[nodiscard]] util::Result<std::string> build_python_path(const std::filesystem::path& hesprin_root);

// Looks up `python3` on PATH; nothing when there is none.
[[nodiscard]] std::optional<std::filesystem::path> find_python3();

// Writes one task-log line ("task.log" of the workspace); failures are ignored.
void write_task_log(const std::filesystem::path& workspace, bool error, std::string_view source,
                    std::string_view message, std::string_view detail);

}  // namespace rudevezivi::unified_timer
