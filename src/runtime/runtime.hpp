#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/detail/completion.hpp"
#include "runtime/errors.hpp"
#include "util/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace rudevezivi::runtime {

struct RuntimeOptions {
    std::size_t io_threads = 0;        // 0: one per core, between 2 and 8
    std::size_t blocking_threads = 0;  // the blocking pool's ceiling; 0: 64. Threads start on demand.
};

// What Runtime::shutdown could not finish in time.
struct ShutdownReport {
    std::vector<std::string> unfinished_tasks;     // names of spawned tasks still running at the time-out
    std::vector<std::string> unfinished_blocking;  // names of blocking jobs still running at the time-out
    std::size_t dropped_blocking_jobs = 0;         // queued blocking jobs that never started
    std::size_t detached_threads = 0;              // threads that had not ended and were let go

    [[nodiscard]] bool clean() const {
        return unfinished_tasks.empty() && unfinished_blocking.empty() && dropped_blocking_jobs == 0 &&
               detached_threads == 0;
    }
};

namespace detail {

template <class R>
struct BlockingValue {
    using type = util::Result<R>;
};
template <>
struct BlockingValue<void> {
    using type = util::Result<void>;
};
template <class U>
struct BlockingValue<util::Result<U>> {
    using type = util::Result<U>;
};

template <class F>
decltype(auto) invoke_blocking(F& fn, const CancellationToken& token) {
    if constexpr (std::is_invocable_v<F&, const CancellationToken&>)
        return std::invoke(fn, token);
    else
        return std::invoke(fn);
}

template <class F>
using BlockingReturn = decltype(invoke_blocking(std::declval<F&>(), std::declval<const CancellationToken&>()));

}  // namespace detail

// What `co_await spawn_blocking(fn)` yields: fn's value as util::Result (a Result stays as it is, void
// becomes Result<void>), or an error carrying the job's name and the exception's text.
template <class F>
using BlockingResult = typename detail::BlockingValue<std::remove_cvref_t<detail::BlockingReturn<F>>>::type;

template <class F>
concept TaskFactory = std::is_invocable_r_v<boost::asio::awaitable<void>, F&, CancellationToken> ||
                      std::is_invocable_r_v<boost::asio::awaitable<void>, F&>;

// The process's asynchronous run time: io threads running one io_context, a blocking pool for file,
// database, child-process and HTTP-client work, detached tasks with cancellation, and a shutdown that
// reports what did not end. All members are safe from any thread.
//
// Tasks spawned here run each on a strand of their own. Objects that coroutines wait on (channels,
// one-shots, tokens) must not outlive the Runtime whose executor those coroutines use.
//
// g++ 12 destroys a lambda or brace-initialised temporary twice when it is created inside a co_await
// expression. Name it first: `auto job = [db] { ... }; auto rows = co_await runtime.spawn_blocking(std::move(job));`
class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();  // shuts down with a 5 s time-out unless shutdown() already ran
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process-wide instance. main creates it once with its thread counts; global() creates it with
    // the default options if nobody did. It is never destroyed; main calls global().shutdown(), and an
    // exit handler does so (1 s time-out) if main did not.
    static Runtime& create_global(RuntimeOptions options);
    static Runtime& global();

    // The io_context's executor, for servers, sockets and timers.
    [[nodiscard]] boost::asio::any_io_executor executor() const;
    [[nodiscard]] boost::asio::io_context& io_context() const;
    [[nodiscard]] boost::asio::any_io_executor make_strand() const;
    [[nodiscard]] std::size_t io_thread_count() const;

    // Cancelled when shutdown starts; every task token and blocking-job token descends from it.
    [[nodiscard]] CancellationToken shutdown_token() const;

    // Runs `task` detached on a strand of its own. An exception that ends it is logged with the task's
    // name (cancellation at debug level, anything else as an error and counted in failed_tasks()).
    // Fails once shutdown has started.
    [[nodiscard]] util::Result<void> spawn(std::string name, boost::asio::awaitable<void> task);

    // Same, with a coroutine factory kept alive for the whole task, so lambda captures stay valid. A
    // factory taking a CancellationToken gets the task's token: cancelled at shutdown, or with `parent`.
    template <TaskFactory F>
    [[nodiscard]] util::Result<void> spawn(std::string name, F make_task) {
        return spawn_task(std::move(name), std::nullopt, wrap_factory(std::move(make_task)));
    }
    template <TaskFactory F>
    [[nodiscard]] util::Result<void> spawn(std::string name, const CancellationToken& parent, F make_task) {
        return spawn_task(std::move(name), parent, wrap_factory(std::move(make_task)));
    }

    // Runs fn() or fn(const CancellationToken&) on the blocking pool and resumes the awaiting coroutine
    // on its own executor with the value. The token is cancelled at shutdown or when the awaiting
    // coroutine is cancelled through Asio; the coroutine still waits for fn to return, so fn may use
    // what the coroutine lends it by reference.
    template <class F>
    boost::asio::awaitable<BlockingResult<F>> spawn_blocking(std::string name, F fn);
    template <class F>
    boost::asio::awaitable<BlockingResult<F>> spawn_blocking(F fn) {
        return spawn_blocking(std::string("blocking job"), std::move(fn));
    }

    // Blocking work nobody waits for. A throw is logged. Fails once the pool has stopped.
    [[nodiscard]] util::Result<void> post_blocking(std::string name,
                                                   std::move_only_function<void(const CancellationToken&)> job);

    [[nodiscard]] bool is_shutting_down() const;
    [[nodiscard]] std::size_t running_tasks() const;
    [[nodiscard]] std::size_t failed_tasks() const;

    // Stops accepting spawns, cancels every task and blocking job, waits up to `timeout` for them,
    // drops blocking jobs that never started, stops the io threads and joins every thread that ended.
    // Threads stuck in work that ignores cancellation are let go (they keep the run time's state alive
    // until they return). Calling it again returns the first report.
    ShutdownReport shutdown(std::chrono::milliseconds timeout);

private:
    enum class BlockingStart { Run, Dropped };
    using BlockingJob = std::move_only_function<void(const CancellationToken&, BlockingStart)>;
    using TaskMaker = std::move_only_function<boost::asio::awaitable<void>(CancellationToken)>;

    template <class F>
    static boost::asio::awaitable<void> run_factory(F make_task, CancellationToken token) {
        if constexpr (std::is_invocable_v<F&, CancellationToken>)
            co_await std::invoke(make_task, std::move(token));
        else
            co_await std::invoke(make_task);
    }
    template <class F>
    static TaskMaker wrap_factory(F make_task) {
        return [make_task = std::move(make_task)](CancellationToken token) mutable {
            return run_factory(std::move(make_task), std::move(token));
        };
    }
    template <class R, class F>
    static R run_blocking(F& fn, const CancellationToken& token, const std::string& name);

    util::Result<void> spawn_task(std::string name, std::optional<CancellationToken> parent, TaskMaker make);
    bool submit_blocking(std::string name, CancellationToken token, BlockingJob job);

    struct State;
    std::shared_ptr<State> state_;
};

// Shorthands for the process-wide run time.
inline Runtime& global() { return Runtime::global(); }

template <class R, class F>
R Runtime::run_blocking(F& fn, const CancellationToken& token, const std::string& name) {
    try {
        using Returned = detail::BlockingReturn<F>;
        if constexpr (std::is_void_v<Returned>) {
            detail::invoke_blocking(fn, token);
            return {};
        } else if constexpr (std::is_same_v<std::remove_cvref_t<Returned>, R>) {
            return detail::invoke_blocking(fn, token);
        } else {
            return R(std::in_place, detail::invoke_blocking(fn, token));
        }
    } catch (const std::exception& error) {
        return util::fail(fmt::format("{} failed: {}", name, error.what()));
    } catch (...) {
        return util::fail(fmt::format("{} failed: unknown exception", name));
    }
}

template <class F>
boost::asio::awaitable<BlockingResult<F>> Runtime::spawn_blocking(std::string name, F fn) {
    using R = BlockingResult<F>;
    auto start = [this, name = std::move(name), fn = std::move(fn)](detail::CompletionPtr<R> completion) mutable {
        auto job_token = shutdown_token().child();
        BlockingJob job = [completion, name, fn = std::move(fn)](const CancellationToken& token,
                                                                  BlockingStart how) mutable {
            if (how == BlockingStart::Dropped) {
                completion->complete(util::fail(std::string(runtime_stopped_error)));
                return;
            }
            completion->complete(run_blocking<R>(fn, token, name));
        };
        if (!submit_blocking(name, job_token, std::move(job)))
            completion->complete(util::fail(std::string(runtime_stopped_error)));
        return [job_token](detail::Completion<R>&) { job_token.cancel(); };
    };
    co_return co_await detail::await_completion<R>(std::move(start));
}

template <class F>
boost::asio::awaitable<BlockingResult<F>> spawn_blocking(std::string name, F fn) {
    return global().spawn_blocking(std::move(name), std::move(fn));
}

template <class F>
boost::asio::awaitable<BlockingResult<F>> spawn_blocking(F fn) {
    return global().spawn_blocking(std::move(fn));
}

}  // namespace rudevezivi::runtime
