#include "runtime/channel.hpp"

#include "runtime/one_shot.hpp"

#include "runtime/runtime.hpp"
#include "runtime/with_cancellation.hpp"
#include "run_until_done.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace rudevezivi::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_until_done;

class ChannelTest : public ::testing::Test {
protected:
    Runtime runtime_{RuntimeOptions{.io_threads = 4, .blocking_threads = 8}};
};

TEST_F(ChannelTest, DeliversInSendingOrderThroughASmallBuffer) {
    Channel<int> channel(3);
    ASSERT_TRUE(runtime_.spawn("producer", [channel]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 500; ++i)
            co_await channel.send(i);
        channel.close();
    }));
    auto received = run_until_done(runtime_, [](Channel<int> channel) -> asio::awaitable<std::vector<int>> {
        std::vector<int> items;
        for (;;) {
            auto item = co_await channel.receive();
            if (!item)
                break;
            items.push_back(*item);
        }
        co_return items;
    }(channel));
    ASSERT_TRUE(received.has_value());
    std::vector<int> expected(500);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(*received, expected);
}

TEST_F(ChannelTest, SendWaitsWhileFullAndACancelledSendLeavesNothingBehind) {
    Channel<std::string> channel(2);
    auto outcome = run_until_done(runtime_, [](Runtime& runtime, Channel<std::string> channel)
                                                -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> log;
        co_await channel.send("a");
        co_await channel.send("b");
        auto refused = channel.try_send(std::string("c"));
        log.push_back(refused ? "try_send accepted" : refused.error());
        // Nobody receives, so this send can only end by its time-out.
        auto stuck = co_await with_timeout(5ms, channel.send("c"));
        log.push_back(stuck ? "send finished" : stuck.error());
        log.push_back(std::to_string(channel.size()));

        // A waiting sender completes once a receiver makes room, and its item keeps its place.
        auto done = make_one_shot<bool>();
        auto late_sender = [channel, sent = std::move(done.first)]() mutable -> asio::awaitable<void> {
            auto result = co_await channel.send("d");
            std::ignore = sent.set(result.has_value());
        };
        std::ignore = runtime.spawn("late sender", std::move(late_sender));
        for (int i = 0; i < 3; ++i) {
            auto item = co_await channel.receive();
            log.push_back(item ? *item : item.error());
        }
        auto sent = co_await done.second.wait();
        log.push_back(sent && *sent ? "late send done" : "late send failed");
        co_return log;
    }(runtime_, channel));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_THAT(*outcome, ::testing::ElementsAre(std::string(channel_full_error), std::string(timed_out_error), "2", "a",
                                                 "b", "d", "late send done"));
}

TEST_F(ChannelTest, CloseLetsReceiversDrainThenReportsClosed) {
    Channel<int> channel(4);
    ASSERT_TRUE(channel.try_send(1));
    ASSERT_TRUE(channel.try_send(2));
    channel.close();
    channel.close();

    auto refused = channel.try_send(3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), channel_closed_error);
    auto outcome = run_until_done(runtime_, [](Channel<int> channel) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> log;
        auto sent = co_await channel.send(4);
        log.push_back(sent ? "sent" : sent.error());
        for (int i = 0; i < 3; ++i) {
            auto item = co_await channel.receive();
            log.push_back(item ? std::to_string(*item) : item.error());
        }
        co_return log;
    }(channel));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_THAT(*outcome, ::testing::ElementsAre(std::string(channel_closed_error), "1", "2",
                                                 std::string(channel_closed_error)));
}

TEST_F(ChannelTest, CloseWakesWaitingReceiversAndSendersOnBothSides) {
    Channel<int> empty(1);
    Channel<int> full(1);
    ASSERT_TRUE(full.try_send(0));
    auto async_receiver = make_one_shot<std::string>();
    ASSERT_TRUE(runtime_.spawn("receiver", [empty, done = std::move(async_receiver.first)]() mutable -> asio::awaitable<void> {
        auto item = co_await empty.receive();
        std::ignore = done.set(item ? "item" : item.error());
    }));
    std::string blocking_send_error;
    std::thread blocked_sender([&] {
        auto sent = full.blocking_send(1);
        blocking_send_error = sent ? "sent" : sent.error();
    });
    empty.close();
    full.close();
    blocked_sender.join();
    EXPECT_EQ(blocking_send_error, channel_closed_error);
    auto received = async_receiver.second.blocking_wait();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, channel_closed_error);
}

TEST_F(ChannelTest, ACancelledReceiveDoesNotSwallowTheNextItem) {
    Channel<int> channel(1);
    auto outcome = run_until_done(runtime_, [](Channel<int> channel) -> asio::awaitable<util::Result<int>> {
        auto missed = co_await with_timeout(2ms, channel.receive());
        if (missed)
            co_return util::fail("receive finished without an item");
        co_await channel.send(7);
        co_return channel.try_receive();
    }(channel));
    ASSERT_TRUE(outcome && outcome->has_value()) << (outcome ? outcome->error() : "");
    EXPECT_EQ(**outcome, 7);
}

TEST_F(ChannelTest, ManyProducersAndConsumersOnBothSidesLoseNothingAndKeepEachProducersOrder) {
    constexpr int async_producers = 6;
    constexpr int blocking_producers = 3;
    constexpr int per_producer = 2000;
    constexpr int async_consumers = 4;
    constexpr int blocking_consumers = 2;
    Channel<std::pair<int, int>> channel(16);  // (producer, sequence)

    std::mutex mutex;
    std::vector<std::vector<std::pair<int, int>>> seen;  // one list per consumer
    auto record = [&](std::vector<std::pair<int, int>> items) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(items));
    };
    Channel<int> producers_done(async_producers + blocking_producers);
    for (int p = 0; p < async_producers; ++p) {
        ASSERT_TRUE(runtime_.spawn("producer", [channel, producers_done, p]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < per_producer; ++i)
                co_await channel.send({p, i});
            co_await producers_done.send(p);
        }));
    }
    for (int p = async_producers; p < async_producers + blocking_producers; ++p) {
        ASSERT_TRUE(runtime_.post_blocking("blocking producer", [channel, producers_done, p](const CancellationToken&) mutable {
            for (int i = 0; i < per_producer; ++i)
                std::ignore = channel.blocking_send({p, i});
            std::ignore = producers_done.blocking_send(p);
        }));
    }
    Channel<int> consumer_done(async_consumers + blocking_consumers);
    for (int c = 0; c < async_consumers; ++c) {
        ASSERT_TRUE(runtime_.spawn("consumer", [channel, consumer_done, &record]() mutable -> asio::awaitable<void> {
            std::vector<std::pair<int, int>> items;
            for (;;) {
                auto item = co_await channel.receive();
                if (!item)
                    break;
                items.push_back(*item);
            }
            record(std::move(items));
            co_await consumer_done.send(1);
        }));
    }
    for (int c = 0; c < blocking_consumers; ++c) {
        ASSERT_TRUE(runtime_.post_blocking("blocking consumer", [channel, consumer_done, &record](const CancellationToken&) mutable {
            std::vector<std::pair<int, int>> items;
            for (auto item = channel.blocking_receive(); item; item = channel.blocking_receive())
                items.push_back(*item);
            record(std::move(items));
            std::ignore = consumer_done.blocking_send(1);
        }));
    }
    for (int p = 0; p < async_producers + blocking_producers; ++p)
        ASSERT_TRUE(producers_done.blocking_receive().has_value());
    channel.close();
    for (int c = 0; c < async_consumers + blocking_consumers; ++c)
        ASSERT_TRUE(consumer_done.blocking_receive().has_value());

    std::map<int, std::vector<int>> per_producer_seen;
    std::size_t total = 0;
    for (const auto& items : seen) {
        std::map<int, int> last;
        for (const auto& [producer, sequence] : items) {
            if (last.contains(producer)) {
                EXPECT_LT(last[producer], sequence) << "a consumer saw producer " << producer << " out of order";
            }
            last[producer] = sequence;
            per_producer_seen[producer].push_back(sequence);
        }
        total += items.size();
    }
    EXPECT_EQ(total, static_cast<std::size_t>((async_producers + blocking_producers) * per_producer));
    for (auto& [producer, sequences] : per_producer_seen) {
        std::sort(sequences.begin(), sequences.end());
        EXPECT_EQ(std::adjacent_find(sequences.begin(), sequences.end()), sequences.end()) << "duplicate item";
        EXPECT_EQ(sequences.size(), static_cast<std::size_t>(per_producer)) << "producer " << producer;
    }
}

}  // namespace
}  // namespace rudevezivi::runtime
