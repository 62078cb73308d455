#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace rudevezivi::runtime {
namespace {

namespace asio = boost::asio;

Runtime& bench_runtime() {
    static Runtime runtime(RuntimeOptions{.io_threads = 4, .blocking_threads = 8});
    return runtime;
}

// One producer task and one consumer coroutine through a channel of 64 places.
void BM_ChannelThroughput(benchmark::State& state) {
    auto& runtime = bench_runtime();
    const int items = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Channel<int> channel(64);
        auto producer = [channel, items]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < items; ++i)
                co_await channel.send(i);
            channel.close();
        };
        std::ignore = runtime.spawn("producer", std::move(producer));
        auto consumer = [](Channel<int> channel) -> asio::awaitable<long> {
            long sum = 0;
            for (auto item = co_await channel.receive(); item; item = co_await channel.receive())
                sum += *item;
            co_return sum;
        };
        auto sum = asio::co_spawn(runtime.make_strand(), consumer(channel), asio::use_future).get();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_ChannelThroughput)->Arg(10000)->UseRealTime();

// A coroutine hands trivial jobs to the blocking pool one after another.
void BM_SpawnBlockingRoundTrip(benchmark::State& state) {
    auto& runtime = bench_runtime();
    const int jobs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto caller = [](Runtime& runtime, int jobs) -> asio::awaitable<long> {
            long sum = 0;
            for (int i = 0; i < jobs; ++i) {
                auto value = co_await runtime.spawn_blocking([i] { return i; });
                sum += value.value_or(0);
            }
            co_return sum;
        };
        auto sum = asio::co_spawn(runtime.make_strand(), caller(runtime, jobs), asio::use_future).get();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * jobs);
}
BENCHMARK(BM_SpawnBlockingRoundTrip)->Arg(1000)->UseRealTime();

// Detached tasks that each report once through a shared channel.
void BM_SpawnTasks(benchmark::State& state) {
    auto& runtime = bench_runtime();
    const int tasks = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Channel<int> done(static_cast<std::size_t>(tasks));
        for (int i = 0; i < tasks; ++i) {
            auto task = [done]() mutable -> asio::awaitable<void> { co_await done.send(1); };
            std::ignore = runtime.spawn("task", std::move(task));
        }
        for (int i = 0; i < tasks; ++i)
            benchmark::DoNotOptimize(done.blocking_receive());
    }
    state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(BM_SpawnTasks)->Arg(1000)->UseRealTime();

}  // namespace
}  // namespace rudevezivi::runtime
