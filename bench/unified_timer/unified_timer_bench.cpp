// Scheduler costs: registering many timers, how late a due timer fires with 1,000 timers
// registered, and the CPU an idle scheduler uses. Prints numbers; asserts nothing.
#include "unified_timer/unified_timer_manager.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace ut = rudevezivi::unified_timer;
namespace asio = boost::asio;

ut::Timer far_timer(int i) {
    ut::Timer timer{ut::Interval{3600}, "timer-" + std::to_string(i), "far", "dummy"};
    timer.next_execution = ut::Clock::now() + 1h + std::chrono::seconds(i);
    return timer;
}

// Notes when its timer fired.
class Stopwatch final : public ut::TimerExecutor {
public:
    std::any as_any() override { return this; }
    asio::awaitable<rudevezivi::util::Result<ut::ExecutionResult>> execute(ut::ExecutionContext context) override {
        const auto now = ut::Clock::now();
        {
            std::lock_guard lock(mutex);
            fired = now;
        }
        changed.notify_all();
        co_return ut::ExecutionResult{context.timer_id, "", std::nullopt, 0, now, now, true};
    }
    std::optional<ut::TimePoint> wait() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return fired.has_value(); });
        auto out = fired;
        fired.reset();
        return out;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<ut::TimePoint> fired;
};

void BM_Register10000Timers(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        ut::UnifiedTimerManager manager;
        std::vector<ut::Timer> timers;
        for (int i = 0; i < 10000; ++i)
            timers.push_back(far_timer(i));
        state.ResumeTiming();
        for (auto& timer : timers)
            benchmark::DoNotOptimize(manager.register_timer(std::move(timer)));
        state.PauseTiming();
        manager.stop_blocking();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Register10000Timers)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DueTimerLatenessWith1000Timers(benchmark::State& state) {
    ut::UnifiedTimerManager manager;
    auto stopwatch = std::make_shared<Stopwatch>();
    manager.register_executor("stopwatch", stopwatch);
    for (int i = 0; i < 1000; ++i)
        (void)manager.register_timer(far_timer(i));
    manager.start();
    double worst_ms = 0;
    double total_ms = 0;
    int runs = 0;
    for (auto _ : state) {
        const auto due = ut::Clock::now() + 50ms;
        ut::Timer timer{ut::Once{due}, "probe-" + std::to_string(runs), "probe", "stopwatch"};
        timer.next_execution = due;
        (void)manager.register_timer(timer);
        auto fired = stopwatch->wait();
        const double late = fired ? std::chrono::duration<double, std::milli>(*fired - due).count() : 10'000.0;
        worst_ms = std::max(worst_ms, late);
        total_ms += late;
        ++runs;
    }
    state.counters["mean_late_ms"] = total_ms / runs;
    state.counters["worst_late_ms"] = worst_ms;
    manager.stop_blocking();
}
BENCHMARK(BM_DueTimerLatenessWith1000Timers)->Unit(benchmark::kMillisecond)->Iterations(20);

double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0 + usage.ru_stime.tv_sec * 1000.0 +
           usage.ru_stime.tv_usec / 1000.0;
}

void BM_IdleSchedulerCpuPerSecond(benchmark::State& state) {
    ut::UnifiedTimerManager manager;
    for (int i = 0; i < 1000; ++i)
        (void)manager.register_timer(far_timer(i));
    manager.start();
    std::this_thread::sleep_for(100ms);  // let the loop settle on its head
    double used = 0;
    for (auto _ : state) {
        const double before = cpu_ms();
        std::this_thread::sleep_for(1s);
        used = cpu_ms() - before;
    }
    state.counters["process_cpu_ms_per_idle_s"] = used;
    manager.stop_blocking();
}
BENCHMARK(BM_IdleSchedulerCpuPerSecond)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
