#include "unified_timer/unified_timer_manager.hpp"

#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rudevezivi::unified_timer {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Generous: only a hang reaches it.
constexpr auto deadline = 10s;

// Records runs and events; runs wait on `gate` unless it is already open.
class Recorder {
public:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(what));
        changed_.notify_all();
    }
    bool wait_count(std::string_view prefix, std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return count_locked(prefix) >= n; });
    }
    std::size_t count(std::string_view prefix) {
        std::lock_guard lock(mutex_);
        return count_locked(prefix);
    }
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::size_t count_locked(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& entry : entries_)
            n += entry.starts_with(prefix);
        return n;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

class GatedExecutor final : public TimerExecutor {
public:
    GatedExecutor(std::shared_ptr<Recorder> recorder, runtime::CancellationToken gate, bool success = true,
                  std::chrono::seconds limit = 300s)
        : recorder_(std::move(recorder)), gate_(std::move(gate)), success_(success), limit_(limit) {}
    std::any as_any() override { return this; }
    std::chrono::seconds timeout() const override { return limit_; }
    asio::awaitable<util::Result<ExecutionResult>> execute(ExecutionContext context) override {
        const auto started = Clock::now();
        recorder_->add("start " + context.timer_id);
        co_await gate_.cancelled();
        recorder_->add("end " + context.timer_id);
        co_return ExecutionResult{context.timer_id, "done", std::nullopt, 0, started, Clock::now(), success_};
    }
    asio::awaitable<util::Result<void>> post_execution(Timer timer) override {
        recorder_->add("post " + timer.id);
        co_return util::Result<void>{};
    }

private:
    std::shared_ptr<Recorder> recorder_;
    runtime::CancellationToken gate_;
    bool success_;
    std::chrono::seconds limit_;
};

// Polls a condition that the scheduler makes true in the background.
template <class F>
bool eventually(F condition) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

Timer due_now(std::string id, std::string executor = "gated") {
    const auto now = Clock::now();
    Timer timer{Once{now}, std::move(id), "n", std::move(executor)};
    timer.next_execution = now;
    return timer;
}

class SchedulerTest : public testing::Test {
protected:
    SchedulerTest() {
        manager_.register_executor("gated", std::make_shared<GatedExecutor>(recorder_, gate_));
    }
    ~SchedulerTest() override {
        gate_.cancel();
        manager_.stop_blocking();
    }
    EventSink sink() {
        return [recorder = recorder_](std::string name, util::Json payload) {
            recorder->add(name + " " + payload["taskId"].get<std::string>() + " " + payload["status"].get<std::string>());
        };
    }

    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    runtime::CancellationToken gate_;
    SchedulerOptions options_{.busy_retry_delay = 150ms, .stop_wait = 300ms};
    UnifiedTimerManager manager_{sink(), options_};
};

TEST_F(SchedulerTest, NewManagerReportsEmptyStoppedStatus) {
    const auto status = to_json(manager_.get_status());
    EXPECT_EQ(status.dump(), R"({"is_running":false,"next_execution_time":null,"timer_count":0,"timers":[]})");
    manager_.start();
    manager_.start();  // only warns
    EXPECT_TRUE(manager_.get_status().is_running);
}

TEST_F(SchedulerTest, RegistrationWakesAnIdleLoop) {
    manager_.start();
    // The loop sleeps up to a minute on an empty queue; only the wake-up makes this run soon.
    ASSERT_TRUE(manager_.register_timer(due_now("a")));
    gate_.cancel();
    EXPECT_TRUE(recorder_->wait_count("post a", 1));
}

TEST_F(SchedulerTest, AtMostFourRunAndTheFifthIsRetriedAfterTheDelay) {
    for (auto id : {"t1", "t2", "t3", "t4", "t5"})
        ASSERT_TRUE(manager_.register_timer(due_now(id)));
    const auto registered_at = Clock::now();
    manager_.start();
    ASSERT_TRUE(recorder_->wait_count("start", 4));
    // With every slot taken the fifth is moved to now + retry delay, and keeps coming back.
    auto deferred_timers = [&] {
        std::size_t n = 0;
        for (auto id : {"t1", "t2", "t3", "t4", "t5"}) {
            auto timer = manager_.get_timer(id);
            n += timer && timer->next_execution && *timer->next_execution >= registered_at + options_.busy_retry_delay;
        }
        return n;
    };
    ASSERT_TRUE(eventually([&] { return deferred_timers() == 1; }));
    EXPECT_EQ(manager_.coordinator()->in_flight_count(), 4u);
    EXPECT_EQ(recorder_->count("start"), 4u);
    gate_.cancel();
    EXPECT_TRUE(recorder_->wait_count("post", 5));
    EXPECT_EQ(recorder_->count("start"), 5u);
    // One-shot timers stay registered without a next execution and carry their last run.
    for (auto id : {"t1", "t5"}) {
        auto timer = manager_.get_timer(id);
        EXPECT_FALSE(timer->next_execution);
        EXPECT_TRUE(timer->last_execution);
    }
}

TEST_F(SchedulerTest, TaskTimersPublishTheirOutcome) {
    manager_.register_executor("failing", std::make_shared<GatedExecutor>(recorder_, gate_, false));
    gate_.cancel();
    auto with_meta = due_now("task-9-0");
    with_meta.metadata = util::Json{{"task_id", "42"}};
    ASSERT_TRUE(manager_.register_timer(with_meta));
    ASSERT_TRUE(manager_.register_timer(due_now("task-7", "failing")));
    ASSERT_TRUE(manager_.register_timer(due_now("system-sync")));
    manager_.start();
    ASSERT_TRUE(recorder_->wait_count("post", 3));
    ASSERT_TRUE(recorder_->wait_count("task-executed", 2));
    const auto entries = recorder_->entries();
    auto has = [&](std::string_view line) { return std::find(entries.begin(), entries.end(), line) != entries.end(); };
    EXPECT_TRUE(has("task-executed 42 success"));
    EXPECT_TRUE(has("task-executed 7 failed"));
    EXPECT_EQ(recorder_->count("task-executed"), 2u);
}

TEST_F(SchedulerTest, MissingExecutorReleasesItsSlot) {
    gate_.cancel();
    ASSERT_TRUE(manager_.register_timer(due_now("task-x", "nobody")));
    ASSERT_TRUE(manager_.register_timer(due_now("after")));
    manager_.start();
    ASSERT_TRUE(recorder_->wait_count("post after", 1));
    EXPECT_TRUE(manager_.coordinator()->wait_idle(deadline));
    EXPECT_EQ(recorder_->count("task-executed"), 0u);
}

TEST_F(SchedulerTest, ARunOutlivingItsDeclaredTimeoutIsNotCutShort) {
    // A limit belongs to the executor: a cut from outside would leave its records half-written.
    runtime::CancellationToken slow_gate;
    manager_.register_executor("slow", std::make_shared<GatedExecutor>(recorder_, slow_gate, true, 1s));
    ASSERT_TRUE(manager_.register_timer(due_now("task-slow", "slow")));
    manager_.start();
    ASSERT_TRUE(recorder_->wait_count("start task-slow", 1));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(recorder_->count("task-executed"), 0u);
    EXPECT_EQ(manager_.coordinator()->in_flight_count(), 1u);
    slow_gate.cancel();
    ASSERT_TRUE(recorder_->wait_count("task-executed slow success", 1));
    EXPECT_EQ(recorder_->count("end task-slow"), 1u);
    EXPECT_TRUE(manager_.coordinator()->wait_idle(deadline));
}

TEST_F(SchedulerTest, SuccessfulIntervalRunMovesToOnePeriodAfterItsEnd) {
    gate_.cancel();
    Timer timer{Interval{3600}, "every-hour", "hourly", "gated"};
    timer.next_execution = Clock::now();
    ASSERT_TRUE(manager_.register_timer(timer));
    manager_.start();
    ASSERT_TRUE(recorder_->wait_count("post every-hour", 1));
    ASSERT_TRUE(manager_.coordinator()->wait_idle(deadline));
    auto stored = manager_.get_timer("every-hour");
    ASSERT_TRUE(stored && stored->last_execution && stored->next_execution);
    EXPECT_EQ(*stored->next_execution, *stored->last_execution + 3600s);
}

TEST_F(SchedulerTest, ATimerDueWhileItStillRunsIsSkippedNotRunTwice) {
    Timer timer{Interval{1}, "tick", "every second", "gated"};
    timer.next_execution = Clock::now();
    ASSERT_TRUE(manager_.register_timer(timer));
    manager_.start();
    ASSERT_TRUE(recorder_->wait_count("start tick", 1));
    const auto pre_scheduled = manager_.get_timer("tick")->next_execution;
    ASSERT_TRUE(pre_scheduled);
    // The pre-scheduled occurrence comes due during the run: it is moved on, not started.
    ASSERT_TRUE(eventually([&] {
        auto stored = manager_.get_timer("tick");
        return stored->next_execution && *stored->next_execution > *pre_scheduled;
    }));
    EXPECT_EQ(recorder_->count("start tick"), 1u);
    EXPECT_EQ(manager_.coordinator()->in_flight_count(), 1u);
    gate_.cancel();
    ASSERT_TRUE(recorder_->wait_count("post tick", 1));
}

TEST_F(SchedulerTest, RefreshDuringARunSurvivesTheWriteBack) {
    Timer timer{Interval{3600}, "job", "old name", "gated"};
    timer.next_execution = Clock::now();
    ASSERT_TRUE(manager_.register_timer(timer));
    manager_.start();
    ASSERT_TRUE(recorder_->wait_count("start job", 1));
    const auto moved = Clock::now() + 90min;
    timer.name = "new name";
    timer.next_execution = moved;
    ASSERT_TRUE(manager_.refresh_timer(timer));
    gate_.cancel();
    ASSERT_TRUE(recorder_->wait_count("post job", 1));
    ASSERT_TRUE(manager_.coordinator()->wait_idle(deadline));
    auto stored = manager_.get_timer("job");
    EXPECT_EQ(stored->name, "new name");
    EXPECT_EQ(stored->next_execution, moved);
    EXPECT_TRUE(stored->last_execution);
}

TEST_F(SchedulerTest, RefreshAndClearSelectTheRightTimers) {
    const auto later = Clock::now() + 1h;
    for (auto id : {"task-", "task-1", "task-1-0", "task-10", "task", "monetize-1", "system-account-sync"}) {
        Timer timer{Interval{600}, id, id, "dummy"};
        timer.next_execution = later;
        ASSERT_TRUE(manager_.register_timer(timer));
    }
    EXPECT_EQ(manager_.register_timer(Timer{Interval{1}, "task", "x", "dummy"}).error(),
              "Timer with id task already exists");
    manager_.refresh_timer_if_registered(Timer{Interval{5}, "unknown", "u", "dummy"});
    EXPECT_FALSE(manager_.get_timer("unknown"));
    ASSERT_TRUE(manager_.refresh_timer(Timer{Interval{5}, "fresh", "f", "dummy"}));
    EXPECT_TRUE(manager_.get_timer("fresh")->next_execution);

    EXPECT_EQ(manager_.remove_task_timers("1"), 2u);
    EXPECT_TRUE(manager_.get_timer("task-10"));
    manager_.clear_task_timers();
    std::vector<std::string> left;
    for (const auto& info : manager_.get_status().timers)
        left.push_back(info.id);
    EXPECT_EQ(left, (std::vector<std::string>{"fresh", "monetize-1", "system-account-sync", "task"}));
}

TEST_F(SchedulerTest, StopClearsTimersAndStopsWaitingAfterTheLimit) {
    ASSERT_TRUE(manager_.register_timer(due_now("busy")));
    manager_.start();
    ASSERT_TRUE(recorder_->wait_count("start busy", 1));
    manager_.stop_blocking();  // returns after the stop wait with the run still going
    const auto status = manager_.get_status();
    EXPECT_FALSE(status.is_running);
    EXPECT_EQ(status.timer_count, 0u);
    EXPECT_EQ(manager_.coordinator()->in_flight_count(), 1u);
    // Timers registered after a stop are never dispatched.
    ASSERT_TRUE(manager_.register_timer(due_now("late")));
    gate_.cancel();
    ASSERT_TRUE(recorder_->wait_count("post busy", 1));
    EXPECT_TRUE(manager_.coordinator()->wait_idle(deadline));
    EXPECT_EQ(recorder_->count("start late"), 0u);
}

}  // namespace
}  // namespace rudevezivi::unified_timer
