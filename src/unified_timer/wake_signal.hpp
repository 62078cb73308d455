#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace rudevezivi::unified_timer {

// A wake-up for one waiting coroutine. `notify` from any thread ends the current wait, or the
// next one at once when nobody waits (one wake-up is remembered, more coalesce).
class WakeSignal {
public:
    WakeSignal();

    void notify();
    // True when woken by `notify`, false when `timeout` passed (or the wait was cancelled).
    boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace rudevezivi::unified_timer
