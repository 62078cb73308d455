#include "unified_timer/wake_signal.hpp"

#include "runtime/detail/completion.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>

namespace rudevezivi::unified_timer {

namespace asio = boost::asio;
using runtime::detail::Completion;
using runtime::detail::CompletionPtr;

struct WakeSignal::State {
    std::mutex mutex;
    bool pending = false;                 // a wake-up nobody has consumed yet
    CompletionPtr<bool> waiter;           // the current wait, if any
};

WakeSignal::WakeSignal() : state_(std::make_shared<State>()) {}

void WakeSignal::notify() {
    std::lock_guard lock(state_->mutex);
    if (state_->waiter && state_->waiter->complete(true)) {
        state_->waiter.reset();
        return;
    }
    state_->pending = true;
}

asio::awaitable<bool> WakeSignal::wait_for(std::chrono::steady_clock::duration timeout) {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, timeout);
    auto state = state_;
    auto start = [state, timer](CompletionPtr<bool> completion) {
        auto on_cancel = [](Completion<bool>& self) { self.complete(false); };
        {
            std::lock_guard lock(state->mutex);
            if (state->pending) {
                state->pending = false;
                completion->complete(true);
                return on_cancel;
            }
            state->waiter = completion;
        }
        timer->async_wait([completion](const boost::system::error_code& error) {
            if (!error)
                completion->complete(false);
        });
        return on_cancel;
    };
    auto waiting = runtime::detail::await_completion<bool>(std::move(start));
    const bool notified = co_await std::move(waiting);
    timer->cancel();
    std::lock_guard lock(state->mutex);
    if (state->waiter && state->waiter->claimed())
        state->waiter.reset();
    co_return notified;
}

}  // namespace rudevezivi::unified_timer
