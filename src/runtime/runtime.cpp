#include "runtime/runtime.hpp"
#include "util/log_target.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace rudevezivi::runtime {

namespace {
constexpr util::LogTarget module_log("rudevezivi::runtime");
}  // namespace


namespace asio = boost::asio;

namespace {

thread_local bool running_io = false;

constexpr std::size_t default_blocking_threads = 64;
constexpr std::chrono::milliseconds thread_exit_grace{1000};

std::size_t default_io_threads() {
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, 2, 8);
}

struct TaskRecord {
    std::string name;
    CancellationToken token;
    std::shared_ptr<asio::cancellation_signal> signal;
    asio::strand<asio::io_context::executor_type> strand;
};

struct Worker {
    std::thread thread;
    bool exited = false;  // guarded by State::mutex
};

void post_terminal_cancel(const TaskRecord& record) {
    asio::post(record.strand, [signal = record.signal] { signal->emit(asio::cancellation_type::terminal); });
}

}  // namespace

bool is_io_thread() noexcept { return running_io; }

struct Runtime::State {
    struct QueuedJob {
        std::string name;
        CancellationToken token;
        BlockingJob job;
    };

    explicit State(RuntimeOptions given) : options(given), io(std::make_unique<asio::io_context>()) {
        if (options.io_threads == 0)
            options.io_threads = default_io_threads();
        if (options.blocking_threads == 0)
            options.blocking_threads = default_blocking_threads;
        work.emplace(io->get_executor());
    }

    // Records of unfinished tasks hold strands, which need the io_context's services: they go first.
    // Then the io_context, whose pending handlers own the suspended frames of those tasks.
    ~State() {
        tasks.clear();
        queue.clear();
        work.reset();
        io.reset();
    }

    RuntimeOptions options;
    std::unique_ptr<asio::io_context> io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    CancellationToken root;

    std::mutex shutdown_mutex;  // one shutdown at a time
    std::optional<ShutdownReport> report;

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool accepting = true;
    std::map<std::uint64_t, TaskRecord> tasks;
    std::uint64_t next_task = 1;
    std::size_t failed = 0;

    std::condition_variable work_ready;  // the blocking pool's queue got a job, or the pool stops
    std::deque<QueuedJob> queue;
    std::map<std::uint64_t, std::string> running_jobs;
    std::uint64_t next_job = 1;
    std::size_t idle_workers = 0;
    bool pool_stopping = false;
    std::deque<Worker> io_workers;
    std::deque<Worker> pool_workers;

    void finish_task(std::uint64_t id, const std::string& name, std::exception_ptr error);
    void mark_exited(Worker& worker);
    static void io_main(const std::shared_ptr<State>& state, Worker& worker);
    static void pool_main(const std::shared_ptr<State>& state, Worker& worker);
};

void Runtime::State::finish_task(std::uint64_t id, const std::string& name, std::exception_ptr error) {
    bool counted_failure = false;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& failure) {
            if (failure.code() == asio::error::operation_aborted) {
                module_log.debug("[runtime] task '{}' ended by cancellation", name);
            } else {
                module_log.error("[runtime] task '{}' failed: {}", name, failure.what());
                counted_failure = true;
            }
        } catch (const std::exception& failure) {
            module_log.error("[runtime] task '{}' failed: {}", name, failure.what());
            counted_failure = true;
        } catch (...) {
            module_log.error("[runtime] task '{}' failed with an unknown exception", name);
            counted_failure = true;
        }
    }
    std::lock_guard lock(mutex);
    tasks.erase(id);
    if (counted_failure)
        ++failed;
    changed.notify_all();
}

void Runtime::State::mark_exited(Worker& worker) {
    std::lock_guard lock(mutex);
    worker.exited = true;
    changed.notify_all();
}

void Runtime::State::io_main(const std::shared_ptr<State>& state, Worker& worker) {
    running_io = true;
    for (;;) {
        try {
            state->io->run();
            break;
        } catch (const std::exception& error) {
            module_log.error("[runtime] io handler threw: {}", error.what());
        } catch (...) {
            module_log.error("[runtime] io handler threw an unknown exception");
        }
    }
    running_io = false;
    state->mark_exited(worker);
}

Runtime::Runtime(RuntimeOptions options) : state_(std::make_shared<State>(options)) {
    std::lock_guard lock(state_->mutex);
    for (std::size_t index = 0; index < state_->options.io_threads; ++index) {
        auto& worker = state_->io_workers.emplace_back();
        worker.thread = std::thread([state = state_, &worker] { State::io_main(state, worker); });
    }
}

Runtime::~Runtime() { shutdown(std::chrono::seconds(5)); }

namespace {
std::mutex global_mutex;
Runtime* global_runtime = nullptr;  // never deleted: threads may outlive main's last statement

void shut_global_down_at_exit() {
    // Stops the io threads before static objects they might use (loggers) are destroyed.
    if (global_runtime)
        std::ignore = global_runtime->shutdown(std::chrono::seconds(1));
}

Runtime& make_global(RuntimeOptions options) {
    global_runtime = new Runtime(options);
    std::atexit(shut_global_down_at_exit);
    return *global_runtime;
}
}  // namespace

Runtime& Runtime::create_global(RuntimeOptions options) {
    std::lock_guard lock(global_mutex);
    if (!global_runtime)
        return make_global(options);
    module_log.warn("[runtime] the global run time exists already; keeping its thread counts");
    return *global_runtime;
}

Runtime& Runtime::global() {
    std::lock_guard lock(global_mutex);
    return global_runtime ? *global_runtime : make_global(RuntimeOptions{});
}

asio::any_io_executor Runtime::executor() const { return state_->io->get_executor(); }

asio::io_context& Runtime::io_context() const { return *state_->io; }

asio::any_io_executor Runtime::make_strand() const { return asio::make_strand(*state_->io); }

std::size_t Runtime::io_thread_count() const { return state_->options.io_threads; }

CancellationToken Runtime::shutdown_token() const { return state_->root; }

bool Runtime::is_shutting_down() const {
    std::lock_guard lock(state_->mutex);
    return !state_->accepting;
}

std::size_t Runtime::running_tasks() const {
    std::lock_guard lock(state_->mutex);
    return state_->tasks.size();
}

std::size_t Runtime::failed_tasks() const {
    std::lock_guard lock(state_->mutex);
    return state_->failed;
}

util::Result<void> Runtime::spawn(std::string name, asio::awaitable<void> task) {
    return spawn_task(std::move(name), std::nullopt,
                      [task = std::move(task)](CancellationToken) mutable { return std::move(task); });
}

util::Result<void> Runtime::spawn_task(std::string name, std::optional<CancellationToken> parent, TaskMaker make) {
    auto& state = *state_;
    auto token = parent ? parent->child() : state.root.child();
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto strand = asio::make_strand(*state.io);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state.mutex);
        if (!state.accepting)
            return util::fail(fmt::format("{}: {}", name, runtime_stopped_error));
        id = state.next_task++;
        state.tasks.emplace(id, TaskRecord{name, token, signal, strand});
    }
    std::optional<asio::awaitable<void>> created;
    try {
        created.emplace(make(token));
    } catch (const std::exception& error) {
        std::lock_guard lock(state.mutex);
        state.tasks.erase(id);
        state.changed.notify_all();
        return util::fail(fmt::format("{}: could not start: {}", name, error.what()));
    }
    auto task = std::move(*created);
    auto on_end = [raw = &state, id, name, signal](std::exception_ptr error) {
        raw->finish_task(id, name, std::move(error));
    };
    asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), std::move(on_end)));
    // A shutdown that raced with this spawn may have signalled before co_spawn connected the slot.
    if (token.is_cancelled() && state.root.is_cancelled())
        post_terminal_cancel(TaskRecord{name, token, signal, strand});
    return {};
}

void Runtime::State::pool_main(const std::shared_ptr<State>& state, Worker& worker) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle_workers;
        state->work_ready.wait(lock, [&] { return !state->queue.empty() || state->pool_stopping; });
        --state->idle_workers;
        if (state->queue.empty())
            break;
        auto job = std::move(state->queue.front());
        state->queue.pop_front();
        const auto id = state->next_job++;
        state->running_jobs.emplace(id, job.name);
        lock.unlock();
        try {
            job.job(job.token, BlockingStart::Run);
        } catch (const std::exception& error) {
            module_log.error("[runtime] blocking job '{}' threw: {}", job.name, error.what());
        } catch (...) {
            module_log.error("[runtime] blocking job '{}' threw an unknown exception", job.name);
        }
        job = {};  // captures are released outside the lock
        lock.lock();
        state->running_jobs.erase(id);
        state->changed.notify_all();
    }
    worker.exited = true;
    state->changed.notify_all();
}

bool Runtime::submit_blocking(std::string name, CancellationToken token, BlockingJob job) {
    auto& state = *state_;
    std::lock_guard lock(state.mutex);
    if (state.pool_stopping)
        return false;
    state.queue.push_back(State::QueuedJob{std::move(name), std::move(token), std::move(job)});
    if (state.queue.size() > state.idle_workers && state.pool_workers.size() < state.options.blocking_threads) {
        auto& worker = state.pool_workers.emplace_back();
        worker.thread = std::thread([state = state_, &worker] { State::pool_main(state, worker); });
    }
    state.work_ready.notify_one();
    return true;
}

util::Result<void> Runtime::post_blocking(std::string name,
                                          std::move_only_function<void(const CancellationToken&)> job) {
    auto label = name;
    BlockingJob wrapped = [job = std::move(job)](const CancellationToken& token, BlockingStart how) mutable {
        if (how == BlockingStart::Run)
            job(token);
    };
    if (!submit_blocking(std::move(name), state_->root.child(), std::move(wrapped)))
        return util::fail(fmt::format("{}: {}", label, runtime_stopped_error));
    return {};
}

ShutdownReport Runtime::shutdown(std::chrono::milliseconds timeout) {
    auto& state = *state_;
    std::lock_guard serial(state.shutdown_mutex);
    if (state.report)
        return *state.report;

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<TaskRecord> live;
    {
        std::lock_guard lock(state.mutex);
        state.accepting = false;
        for (const auto& [id, record] : state.tasks)
            live.push_back(record);
    }
    state.root.cancel();
    for (const auto& record : live) {
        record.token.cancel();
        post_terminal_cancel(record);
    }
    live.clear();

    ShutdownReport report;
    std::deque<State::QueuedJob> dropped;
    {
        std::unique_lock lock(state.mutex);
        state.changed.wait_until(lock, deadline, [&] {
            return state.tasks.empty() && state.queue.empty() && state.running_jobs.empty();
        });
        for (const auto& [id, record] : state.tasks)
            report.unfinished_tasks.push_back(record.name);
        for (const auto& [id, name] : state.running_jobs)
            report.unfinished_blocking.push_back(name);
        state.pool_stopping = true;
        dropped.swap(state.queue);
        state.work_ready.notify_all();
    }
    report.dropped_blocking_jobs = dropped.size();
    for (auto& job : dropped)
        job.job(job.token, BlockingStart::Dropped);
    dropped.clear();

    state.work.reset();
    state.io->stop();

    {
        std::unique_lock lock(state.mutex);
        const auto self = std::this_thread::get_id();
        auto ended = [&](const Worker& worker) { return worker.exited || worker.thread.get_id() == self; };
        state.changed.wait_until(lock, std::max(deadline, std::chrono::steady_clock::now() + thread_exit_grace), [&] {
            return std::all_of(state.io_workers.begin(), state.io_workers.end(), ended) &&
                   std::all_of(state.pool_workers.begin(), state.pool_workers.end(), ended);
        });
        for (auto* workers : {&state.io_workers, &state.pool_workers}) {
            for (auto& worker : *workers) {
                if (!worker.thread.joinable())
                    continue;
                if (worker.exited) {
                    lock.unlock();
                    worker.thread.join();
                    lock.lock();
                    continue;
                }
                if (worker.thread.get_id() != self)
                    ++report.detached_threads;
                worker.thread.detach();
            }
        }
    }

    for (const auto& name : report.unfinished_tasks)
        module_log.warn("[runtime] task '{}' did not end before the shutdown time-out", name);
    for (const auto& name : report.unfinished_blocking)
        module_log.warn("[runtime] blocking job '{}' did not end before the shutdown time-out", name);
    if (report.dropped_blocking_jobs > 0)
        module_log.warn("[runtime] {} queued blocking jobs never started", report.dropped_blocking_jobs);
    if (report.detached_threads > 0)
        module_log.warn("[runtime] {} threads were still busy and were let go", report.detached_threads);
    state.report = report;
    return report;
}

}  // namespace rudevezivi::runtime
