#include "runtime/runtime.hpp"

#include "runtime/channel.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/sleep.hpp"
#include "run_until_done.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace rudevezivi::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::deadline;
using testing::run_until_done;
using ::testing::HasSubstr;

constexpr auto forever = std::chrono::hours(1);

// Counts events across threads; waits for a number of them with the test deadline.
class Counter {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool wait_for_count(int wanted) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return count_ >= wanted; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Holds blocking jobs that ignore cancellation until the test lets them go.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, deadline, [&] { return open; });
    }
};

// Routes spdlog's default logger into a string for the scope.
class CapturedLog {
public:
    CapturedLog() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("captured", sink));
    }
    ~CapturedLog() { spdlog::set_default_logger(previous_); }
    std::string text() const { return text_.str(); }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::ostringstream text_;
};

class RuntimeTest : public ::testing::Test {
protected:
    Runtime runtime_{RuntimeOptions{.io_threads = 4, .blocking_threads = 4}};
};

TEST_F(RuntimeTest, SpawnBlockingDeliversValuesErrorsAndExceptions) {
    auto outcome = run_until_done(runtime_, [](Runtime& runtime) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto number = co_await runtime.spawn_blocking([] { return 7; });
        seen.push_back(number ? std::to_string(*number) : "error: " + number.error());
        auto nothing = co_await runtime.spawn_blocking([] {});
        seen.push_back(nothing ? "void ok" : "error: " + nothing.error());
        auto failed = co_await runtime.spawn_blocking([]() -> util::Result<std::string> { return util::fail("no such file"); });
        seen.push_back(failed ? *failed : "error: " + failed.error());
        auto thrown = co_await runtime.spawn_blocking("reader", []() -> int { throw std::runtime_error("bad sector"); });
        seen.push_back(thrown ? "value" : "error: " + thrown.error());
        auto odd = co_await runtime.spawn_blocking("odd", []() -> int { throw 3; });
        seen.push_back(odd ? "value" : "error: " + odd.error());
        co_return seen;
    }(runtime_));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_THAT(*outcome, ::testing::ElementsAre("7", "void ok", "error: no such file", "error: reader failed: bad sector",
                                                 "error: odd failed: unknown exception"));
}

TEST_F(RuntimeTest, SpawnBlockingRunsOffTheIoThreadsAndResumesOnTheCallersStrand) {
    auto checks = run_until_done(runtime_, [](Runtime& runtime) -> asio::awaitable<std::vector<bool>> {
        auto executor = co_await asio::this_coro::executor;
        const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>();
        auto job_on_io_thread = co_await runtime.spawn_blocking([] { return is_io_thread(); });
        co_return std::vector<bool>{*job_on_io_thread, strand && strand->running_in_this_thread()};
    }(runtime_));
    ASSERT_TRUE(checks.has_value());
    EXPECT_FALSE((*checks)[0]) << "blocking job ran on an io thread";
    EXPECT_TRUE((*checks)[1]) << "coroutine did not resume on its strand";
}

TEST_F(RuntimeTest, ManyBlockingJobsShareASmallPool) {
    auto total = run_until_done(runtime_, [](Runtime& runtime) -> asio::awaitable<long> {
        Channel<long> results(8);
        for (long i = 1; i <= 200; ++i) {
            auto spawned = runtime.spawn("adder", [&runtime, results, i]() mutable -> asio::awaitable<void> {
                auto value = co_await runtime.spawn_blocking([i] { return i; });
                co_await results.send(value.value_or(0));
            });
            if (!spawned)
                co_return -1;
        }
        long sum = 0;
        for (int i = 0; i < 200; ++i) {
            auto value = co_await results.receive();
            sum += value.value_or(0);
        }
        co_return sum;
    }(runtime_));
    ASSERT_TRUE(total.has_value());
    EXPECT_EQ(*total, 200 * 201 / 2);
}

TEST_F(RuntimeTest, FailedTasksAreLoggedWithTheirNameAndCancelledOnesAreNot) {
    CapturedLog log;
    ASSERT_TRUE(runtime_.spawn("exploder", []() -> asio::awaitable<void> {
        throw std::runtime_error("wiring fault");
        co_return;
    }));
    ASSERT_TRUE(runtime_.spawn("sleeper", []() -> asio::awaitable<void> { co_await sleep_for(forever); }));
    auto report = runtime_.shutdown(deadline);
    EXPECT_TRUE(report.clean());
    EXPECT_EQ(runtime_.failed_tasks(), 1u);
    EXPECT_THAT(log.text(), HasSubstr("task 'exploder' failed: wiring fault"));
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("'sleeper' failed")));
}

TEST_F(RuntimeTest, TaskTokensFollowTheirParentAndTheShutdown) {
    CancellationToken request;
    auto [parent_done, parent_wait] = make_one_shot<std::string>();
    auto [root_done, root_wait] = make_one_shot<std::string>();
    auto sleeper = [](OneShotSender<std::string> done) {
        return [done = std::move(done)](CancellationToken token) mutable -> asio::awaitable<void> {
            auto slept = co_await sleep_for(forever, token);
            std::ignore = done.set(slept ? "woke" : slept.error());
        };
    };
    ASSERT_TRUE(runtime_.spawn("request", request, sleeper(std::move(parent_done))));
    ASSERT_TRUE(runtime_.spawn("background", sleeper(std::move(root_done))));

    request.cancel();
    auto by_parent = parent_wait.blocking_wait();
    ASSERT_TRUE(by_parent.has_value()) << by_parent.error();
    EXPECT_EQ(*by_parent, cancelled_error);
    EXPECT_FALSE(root_wait.ready()) << "cancelling one task's parent reached another task";

    EXPECT_TRUE(runtime_.shutdown(deadline).clean());
    auto by_shutdown = root_wait.blocking_wait();
    ASSERT_TRUE(by_shutdown.has_value()) << by_shutdown.error();
    EXPECT_EQ(*by_shutdown, cancelled_error);
}

TEST_F(RuntimeTest, NothingNewStartsAfterShutdown) {
    EXPECT_TRUE(runtime_.shutdown(deadline).clean());
    EXPECT_TRUE(runtime_.is_shutting_down());
    auto spawned = runtime_.spawn("late", []() -> asio::awaitable<void> { co_return; });
    ASSERT_FALSE(spawned);
    EXPECT_THAT(spawned.error(), HasSubstr(runtime_stopped_error));
    EXPECT_FALSE(runtime_.post_blocking("late job", [](const CancellationToken&) {}));
}

TEST_F(RuntimeTest, BlockingWaitsAreRefusedOnIoThreads) {
    Channel<int> channel(1);
    auto refused = run_until_done(runtime_, [](Channel<int> channel) -> asio::awaitable<util::Result<int>> {
        co_return channel.blocking_receive();
    }(channel));
    ASSERT_TRUE(refused && !refused->has_value());
    EXPECT_EQ(refused->error(), io_thread_blocking_error);
}

TEST(GlobalRuntimeTest, IsCreatedOnceAndServesTheFreeFunctions) {
    auto& first = Runtime::global();
    auto& again = Runtime::create_global(RuntimeOptions{.io_threads = 3});
    EXPECT_EQ(&first, &again);
    auto value = run_until_done(global(), []() -> asio::awaitable<util::Result<int>> {
        co_return co_await spawn_blocking([] { return 5; });
    }());
    ASSERT_TRUE(value && value->has_value());
    EXPECT_EQ(**value, 5);
}

TEST(RuntimeShutdownTest, UnderLoadEndsWithinTheTimeoutAndNamesTheStragglers) {
    constexpr int cooperative = 100;   // sleep on their token
    constexpr int receivers = 100;     // wait on a channel nobody feeds
    constexpr int plain_sleepers = 50; // Asio sleep, ended by the task's cancellation
    constexpr int stuck = 20;          // wait on blocking jobs that ignore cancellation
    constexpr int pool = 8;

    auto gate = std::make_shared<Gate>();
    auto jobs_running = std::make_shared<Counter>();
    auto jobs_returned = std::make_shared<Counter>();
    Counter tasks_started;
    Channel<int> silent(4);
    auto frames = std::make_shared<int>(0);  // owned by the stuck tasks' frames
    std::weak_ptr<int> frames_alive = frames;
    ShutdownReport report;
    {
        Runtime runtime(RuntimeOptions{.io_threads = 4, .blocking_threads = pool});
        for (int i = 0; i < cooperative; ++i) {
            ASSERT_TRUE(runtime.spawn("cooperative", [&](CancellationToken token) -> asio::awaitable<void> {
                tasks_started.add();
                co_await sleep_for(forever, token);
            }));
        }
        for (int i = 0; i < receivers; ++i) {
            ASSERT_TRUE(runtime.spawn("receiver", [&, silent]() mutable -> asio::awaitable<void> {
                tasks_started.add();
                co_await silent.receive();
            }));
        }
        for (int i = 0; i < plain_sleepers; ++i) {
            ASSERT_TRUE(runtime.spawn("plain", [&]() -> asio::awaitable<void> {
                tasks_started.add();
                co_await sleep_for(forever);
            }));
        }
        for (int i = 0; i < stuck; ++i) {
            ASSERT_TRUE(runtime.spawn("stuck", [&, gate, jobs_running, jobs_returned, frames]() -> asio::awaitable<void> {
                tasks_started.add();
                auto ignores_cancellation = [gate, jobs_running, jobs_returned] {
                    jobs_running->add();
                    gate->pass();
                    jobs_returned->add();
                };
                co_await runtime.spawn_blocking("stuck job", std::move(ignores_cancellation));
            }));
        }
        frames.reset();
        ASSERT_TRUE(tasks_started.wait_for_count(cooperative + receivers + plain_sleepers + stuck));
        ASSERT_TRUE(jobs_running->wait_for_count(pool));

        report = runtime.shutdown(200ms);
        EXPECT_EQ(runtime.shutdown(200ms).unfinished_tasks, report.unfinished_tasks) << "second call, same report";
    }
    EXPECT_EQ(report.unfinished_tasks, std::vector<std::string>(stuck, "stuck"));
    EXPECT_EQ(report.unfinished_blocking, std::vector<std::string>(pool, "stuck job"));
    EXPECT_EQ(report.dropped_blocking_jobs, static_cast<std::size_t>(stuck - pool));
    EXPECT_EQ(report.detached_threads, static_cast<std::size_t>(pool));

    // The let-go threads finish on their own; the last one frees the run time's state, and with it the
    // frames of the tasks that never ended.
    gate->release();
    EXPECT_TRUE(jobs_returned->wait_for_count(pool));
    const auto give_up = std::chrono::steady_clock::now() + deadline;
    while (!frames_alive.expired() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(frames_alive.expired()) << "the unfinished tasks' frames were never released";
}

}  // namespace
}  // namespace rudevezivi::runtime
