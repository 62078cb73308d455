#include "runtime/one_shot.hpp"

#include "runtime/runtime.hpp"
#include "runtime/with_cancellation.hpp"
#include "run_until_done.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace rudevezivi::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_until_done;

class OneShotTest : public ::testing::Test {
protected:
    Runtime runtime_{RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
};

asio::awaitable<util::Result<std::string>> wait_for(OneShotReceiver<std::string>& receiver) {
    co_return co_await receiver.wait();
}

TEST_F(OneShotTest, ValueSetOnAnotherThreadReachesTheWaitingCoroutine) {
    auto [sender, receiver] = make_one_shot<std::string>();
    std::thread setter([&sender] { EXPECT_TRUE(sender.set("ready")); });
    auto got = run_until_done(runtime_, wait_for(receiver));
    setter.join();
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, "ready");
}

TEST_F(OneShotTest, DroppingTheSenderUnsetWakesEitherKindOfWaiter) {
    for (const bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "blocking wait" : "coroutine wait");
        auto pair = make_one_shot<std::string>();
        std::optional<OneShotSender<std::string>> sender(std::move(pair.first));
        std::thread dropper([&sender] { sender.reset(); });
        auto got = blocking ? std::optional(pair.second.blocking_wait()) : run_until_done(runtime_, wait_for(pair.second));
        dropper.join();
        ASSERT_TRUE(got && !got->has_value());
        EXPECT_EQ(got->error(), sender_dropped_error);
    }
}

TEST_F(OneShotTest, MisuseIsReportedRatherThanIgnored) {
    auto [sender, receiver] = make_one_shot<int>();
    ASSERT_TRUE(sender.set(1));
    auto second = sender.set(2);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "one-shot value already set");

    auto first = receiver.blocking_wait();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 1) << "a second set replaced the first value";
    auto again = receiver.blocking_wait();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "one-shot value already taken");

    auto other = make_one_shot<int>();
    { auto gone = std::move(other.second); }
    EXPECT_TRUE(other.first.receiver_dropped());
    EXPECT_FALSE(other.first.set(3)) << "set succeeded with nobody to receive";
}

TEST_F(OneShotTest, ACancelledWaitLeavesTheValueForTheNextWait) {
    auto [sender, receiver] = make_one_shot<std::string>();
    auto outcome = run_until_done(runtime_, [](OneShotSender<std::string>& sender,
                                               OneShotReceiver<std::string>& receiver) -> asio::awaitable<std::string> {
        auto early = co_await with_timeout(2ms, receiver.wait());
        if (early)
            co_return "wait finished without a value";
        std::ignore = sender.set("late");
        auto late = co_await receiver.wait();
        co_return late ? *late : late.error();
    }(sender, receiver));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, "late");
}

TEST_F(OneShotTest, BlockingWaitGivesUpWhenItsTokenIsCancelled) {
    auto [sender, receiver] = make_one_shot<int>();
    CancellationToken token;
    std::thread canceller([&token] { token.cancel(); });
    auto got = receiver.blocking_wait(token);
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), cancelled_error);
    EXPECT_FALSE(receiver.ready());
}

}  // namespace
}  // namespace rudevezivi::runtime
