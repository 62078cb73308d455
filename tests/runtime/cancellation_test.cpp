#include "runtime/cancellation.hpp"

#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime/with_cancellation.hpp"
#include "run_until_done.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace rudevezivi::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_until_done;

constexpr auto forever = std::chrono::hours(1);

TEST(CancellationTokenTest, CallbacksFireOnceWhetherRegisteredBeforeOrAfterCancel) {
    CancellationToken token;
    int before = 0;
    int after = 0;
    int removed = 0;
    auto first = token.on_cancel([&] { ++before; });
    auto dropped = token.on_cancel([&] { ++removed; });
    dropped.reset();
    token.cancel();
    token.cancel();
    auto late = token.on_cancel([&] { ++after; });  // runs right here
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(removed, 0);
}

TEST(CancellationTokenTest, ChildrenFollowTheirParentButNotTheOtherWay) {
    CancellationToken parent;
    auto child = parent.child();
    auto grandchild = child.child();
    auto sibling = parent.child();

    sibling.cancel();
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    parent.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_TRUE(parent.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationTokenTest, EveryCallbackRegisteredDuringAConcurrentCancelFiresExactlyOnce) {
    constexpr int threads = 8;
    constexpr int per_thread = 2000;
    CancellationToken token;
    std::atomic<int> fired{0};
    std::vector<std::vector<CancellationRegistration>> kept(threads);
    std::vector<std::thread> registrars;
    for (int t = 0; t < threads; ++t) {
        registrars.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                kept[t].push_back(token.on_cancel([&] { fired.fetch_add(1); }));
                if (t == 0 && i == per_thread / 2)
                    token.cancel();
            }
        });
    }
    for (auto& thread : registrars)
        thread.join();
    EXPECT_EQ(fired.load(), threads * per_thread);
}

TEST(CancellationTokenTest, ResettingARegistrationWaitsForItsRunningCallback) {
    CancellationToken token;
    std::promise<void> started;
    std::promise<void> proceed;
    std::atomic<bool> finished{false};
    auto registration = token.on_cancel([&] {
        started.set_value();
        proceed.get_future().wait();
        finished = true;
    });
    std::thread canceller([&] { token.cancel(); });
    started.get_future().wait();
    std::thread releaser([&] { proceed.set_value(); });
    registration.reset();
    EXPECT_TRUE(finished.load()) << "reset returned while the callback was still running";
    releaser.join();
    canceller.join();
}

TEST(CancellationTokenTest, BlockingWaitEndsWhenAnotherThreadCancels) {
    CancellationToken token;
    std::thread canceller([&] { token.cancel(); });
    token.wait();
    EXPECT_TRUE(token.wait_for(0ms));
    canceller.join();
    EXPECT_FALSE(CancellationToken().wait_for(1ms));
}

class CancellationInCoroutinesTest : public ::testing::Test {
protected:
    Runtime runtime_{RuntimeOptions{.io_threads = 2, .blocking_threads = 4}};
};

TEST_F(CancellationInCoroutinesTest, CancelFromAnotherThreadWakesASleepingCoroutine) {
    CancellationToken token;
    std::promise<void> sleeping;
    auto outcome = std::async(std::launch::async, [&] {
        return run_until_done(runtime_, [](CancellationToken token, std::promise<void>& sleeping)
                                            -> asio::awaitable<util::Result<void>> {
            sleeping.set_value();
            co_return co_await sleep_for(forever, token);
        }(token, sleeping));
    });
    sleeping.get_future().wait();
    token.cancel();
    auto slept = outcome.get();
    ASSERT_TRUE(slept.has_value());
    ASSERT_FALSE(slept->has_value());
    EXPECT_EQ(slept->error(), cancelled_error);
}

TEST_F(CancellationInCoroutinesTest, WithCancellationPassesResultsAndStopsWork) {
    {
        SCOPED_TRACE("work ends first: its value");
        CancellationToken token;
        auto got = run_until_done(runtime_, with_cancellation(token, []() -> asio::awaitable<int> { co_return 42; }()));
        ASSERT_TRUE(got && got->has_value());
        EXPECT_EQ(**got, 42);
    }
    {
        SCOPED_TRACE("work fails first: its error, not nested");
        CancellationToken token;
        auto got = run_until_done(runtime_, with_cancellation(token, []() -> asio::awaitable<util::Result<int>> {
                                      co_return util::fail("disk full");
                                  }()));
        ASSERT_TRUE(got && !got->has_value());
        EXPECT_EQ(got->error(), "disk full");
    }
    {
        SCOPED_TRACE("token cancelled mid-way: work is cancelled and awaited");
        CancellationToken token;
        std::promise<void> started;
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        auto work = [](std::promise<void>& started, std::shared_ptr<std::atomic<bool>> stopped) -> asio::awaitable<void> {
            started.set_value();
            try {
                co_await sleep_for(forever);
            } catch (const boost::system::system_error&) {
                *stopped = true;
                throw;
            }
        };
        auto outcome = std::async(std::launch::async, [&] {
            return run_until_done(runtime_, with_cancellation(token, work(started, stopped)));
        });
        started.get_future().wait();
        token.cancel();
        auto got = outcome.get();
        ASSERT_TRUE(got && !got->has_value());
        EXPECT_EQ(got->error(), cancelled_error);
        EXPECT_TRUE(stopped->load()) << "with_cancellation returned before the work ended";
    }
    {
        SCOPED_TRACE("exceptions from the work propagate");
        CancellationToken token;
        EXPECT_THROW(run_until_done(runtime_, with_cancellation(token, []() -> asio::awaitable<void> {
                                        throw std::runtime_error("boom");
                                        co_return;
                                    }())),
                     std::runtime_error);
    }
}

TEST_F(CancellationInCoroutinesTest, WithTimeoutEndsWorkThatTakesTooLong) {
    auto late = run_until_done(runtime_, with_timeout(5ms, sleep_for(forever)));
    ASSERT_TRUE(late && !late->has_value());
    EXPECT_EQ(late->error(), timed_out_error);

    auto quick = run_until_done(runtime_, with_timeout(forever, []() -> asio::awaitable<std::string> {
                                    co_return "done";
                                }()));
    ASSERT_TRUE(quick && quick->has_value());
    EXPECT_EQ(**quick, "done");
}

TEST_F(CancellationInCoroutinesTest, CancellingTheAwaitingCoroutineReachesTheBlockingJob) {
    // The job sees its token cancelled only because the coroutine awaiting it was cancelled.
    CancellationToken outer;
    std::promise<void> job_started;
    auto blocking = [&](const CancellationToken& job_token) -> std::string {
        job_started.set_value();
        return job_token.wait_for(forever) ? "stopped" : "timed out";
    };
    auto awaiting = std::async(std::launch::async, [&] {
        return run_until_done(runtime_, with_cancellation(outer, runtime_.spawn_blocking("waiter", blocking)));
    });
    job_started.get_future().wait();
    outer.cancel();
    auto got = awaiting.get();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(), cancelled_error);
}

TEST_F(CancellationInCoroutinesTest, IntervalTicksUntilCancelled) {
    CancellationToken token;
    auto ticks = run_until_done(runtime_, [](CancellationToken token) -> asio::awaitable<int> {
        Interval interval(1ms);
        int count = 0;
        for (; count < 3; ++count) {
            auto ticked = co_await interval.tick(token);
            if (!ticked)
                co_return -1;
        }
        token.cancel();
        auto after_cancel = co_await interval.tick(token);
        co_return after_cancel ? -1 : count;
    }(token));
    ASSERT_TRUE(ticks.has_value());
    EXPECT_EQ(*ticks, 3);
}

}  // namespace
}  // namespace rudevezivi::runtime
