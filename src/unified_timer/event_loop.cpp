#include "unified_timer/event_loop.hpp"

#include "runtime/runtime.hpp"
#include "services/logging.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rudevezivi::unified_timer {
namespace {
namespace asio = boost::asio;
namespace logging = services::logging;
constexpr std::string_view log_target = "rudevezivi::unified_timer::event_loop";
}  // namespace

EventLoop::EventLoop(std::shared_ptr<SharedRegistry> registry, std::shared_ptr<ExecutorMap> executors,
                     std::shared_ptr<ExecutionCoordinator> coordinator, SchedulerOptions options)
    : registry_(std::move(registry)),
      executors_(std::move(executors)),
      coordinator_(std::move(coordinator)),
      options_(options) {}

void EventLoop::start() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(running_mutex_);
        if (running_) {
            logging::warn(log_target, "[EventLoop] Already running, skipping start");
            return;
        }
        running_ = true;
        generation = ++generation_;
    }
    logging::info(log_target, "[EventLoop] Starting event loop");
    auto spawned = runtime::global().spawn("timer event loop", [self = shared_from_this(), generation]() {
        return self->run(generation);
    });
    if (!spawned) {
        logging::error(log_target, "[EventLoop] could not start: {}", spawned.error());
        std::lock_guard lock(running_mutex_);
        if (generation_ == generation)
            running_ = false;
    }
}

void EventLoop::stop() {
    logging::info(log_target, "[EventLoop] Stopping event loop");
    {
        std::lock_guard lock(running_mutex_);
        running_ = false;
    }
    wake_.notify();
    logging::info(log_target, "[EventLoop] Event loop stop signal sent");
}

void EventLoop::notify() {
    logging::debug(log_target, "[EventLoop] Notifying event loop of new timer registration");
    wake_.notify();
}

bool EventLoop::is_running() const {
    std::lock_guard lock(running_mutex_);
    return running_;
}

bool EventLoop::still_current(std::uint64_t generation) const {
    std::lock_guard lock(running_mutex_);
    return running_ && generation_ == generation;
}

asio::awaitable<void> EventLoop::run(std::uint64_t generation) {
    logging::info(log_target, "[EventLoop] ========== Event loop task spawned and running ==========");
    const auto shutdown = runtime::global().shutdown_token();
    for (;;) {
        if (!still_current(generation) || shutdown.is_cancelled()) {
            logging::info(log_target, "[EventLoop] Stopping event loop");
            logging::info(log_target, "[EventLoop] Event loop task exited");
            co_return;
        }
        std::optional<Timer> head;
        {
            std::lock_guard lock(registry_->mutex);
            head = registry_->registry.pop_next();
        }
        const auto now = Clock::now();
        if (!head) {
            logging::debug(log_target, "[EventLoop] queue_empty sleeping up to {}s",
                           std::chrono::duration_cast<std::chrono::seconds>(options_.max_idle_wait).count());
            auto waiting = wake_.wait_for(options_.max_idle_wait);
            const bool notified = co_await std::move(waiting);
            logging::debug(log_target, "[EventLoop] wake reason={}", notified ? "new_timer_notified" : "timeout");
            continue;
        }
        if (!head->next_execution) {
            // The timer stays stored and out of the queue until something updates it. The loop
            // goes straight on: sleeping here would hold every other timer back.
            logging::warn(log_target, "[EventLoop] no_next_execution timer_id={} discarding", head->id);
            continue;
        }
        if (now < *head->next_execution) {
            const auto remaining = *head->next_execution - now;
            const auto ready_in = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
            const auto cap = std::chrono::duration_cast<Clock::duration>(options_.max_idle_wait);
            const auto wait = std::min<Clock::duration>(remaining, cap);
            logging::debug(log_target, "[EventLoop] ⏳ not_ready timer_id={} executor=\"{}\" ready_in={}s sleeping={}s",
                           head->id, head->executor, ready_in,
                           std::chrono::duration_cast<std::chrono::seconds>(wait).count());
            auto waiting = wake_.wait_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
            const bool notified = co_await std::move(waiting);
            const char* wake = notified ? "new_timer_notified" : "timeout";
            std::lock_guard lock(registry_->mutex);
            if (auto back = registry_->registry.put_back(head->id); back)
                logging::debug(log_target, "[EventLoop] put_back timer_id={} wake={}", head->id, wake);
            else
                logging::warn(log_target, "[EventLoop] put_back_failed timer_id={} wake={} reason=\"{}\"", head->id, wake,
                              back.error());
            continue;
        }
        const auto overdue = std::chrono::duration_cast<std::chrono::milliseconds>(now - *head->next_execution).count();
        logging::info(log_target, "[EventLoop] ⏰ ready timer_id={} executor=\"{}\" scheduled={} overdue={}ms → dispatching",
                      head->id, head->executor, format_time(*head->next_execution), overdue);
        coordinator_->dispatch(std::move(*head));
        auto executor = co_await asio::this_coro::executor;
        auto yielding = asio::post(executor, asio::use_awaitable);
        co_await std::move(yielding);
    }
}

}  // namespace rudevezivi::unified_timer
