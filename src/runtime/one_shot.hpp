#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/detail/completion.hpp"
#include "runtime/errors.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace rudevezivi::runtime {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {

template <class T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<util::Result<T>> outcome;  // the value, or why none will come
    bool value_set = false;
    bool taken = false;
    bool receiver_alive = true;
    CompletionPtr<util::Result<T>> waiter;

    // Records the outcome and hands it to a waiting coroutine. Called with the mutex held.
    void settle(util::Result<T> result) {
        outcome.emplace(std::move(result));
        changed.notify_all();
        if (waiter && waiter->try_claim()) {
            taken = true;
            waiter->deliver(std::move(*outcome));
        }
        waiter.reset();
    }
};

}  // namespace detail

// Creates a single-use value passage: the sender sets a value once, from any thread; the receiver takes
// it once, in a coroutine or in blocking code.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot();

template <class T>
struct OneShot {
    using Sender = OneShotSender<T>;
    using Receiver = OneShotReceiver<T>;
    static std::pair<Sender, Receiver> make() { return make_one_shot<T>(); }
};

// Destroying a sender that never set a value gives the receiver sender_dropped_error.
template <class T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotSender() { drop(); }

    // Fails when a value was set before (the new one is dropped) or the receiver is gone.
    [[nodiscard]] util::Result<void> set(T value) {
        if (!state_)
            return util::fail("one-shot sender was moved from");
        std::lock_guard lock(state_->mutex);
        if (state_->value_set)
            return util::fail("one-shot value already set");
        state_->value_set = true;
        if (!state_->receiver_alive)
            return util::fail("one-shot receiver dropped");
        state_->settle(util::Result<T>(std::in_place, std::move(value)));
        return {};
    }

    // True once the receiver is gone, so nobody needs the value.
    [[nodiscard]] bool receiver_dropped() const {
        if (!state_)
            return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot<T>();
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

    void drop() {
        if (!state_)
            return;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        if (state->value_set)
            return;
        state->value_set = true;
        state->settle(util::fail(std::string(sender_dropped_error)));
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotReceiver() { release(); }

    // The value, sender_dropped_error, or cancelled_error if the coroutine is cancelled through Asio
    // (the receiver may wait again afterwards). Waiting again after the value was taken fails.
    boost::asio::awaitable<util::Result<T>> wait() {
        auto state = state_;
        if (!state)
            co_return util::fail("one-shot receiver was moved from");
        auto start = [state](detail::CompletionPtr<util::Result<T>> completion) {
            std::lock_guard lock(state->mutex);
            if (state->taken)
                completion->complete(util::fail("one-shot value already taken"));
            else if (state->waiter)
                completion->complete(util::fail("one-shot value already awaited"));
            else if (state->outcome)
                completion->complete(take(*state));
            else
                state->waiter = completion;
            return [weak = std::weak_ptr<detail::OneShotState<T>>(state)](detail::Completion<util::Result<T>>& self) {
                if (!self.try_claim())
                    return;
                if (auto alive = weak.lock()) {
                    std::lock_guard lock(alive->mutex);
                    if (alive->waiter.get() == &self)
                        alive->waiter.reset();
                }
                self.deliver(util::fail(std::string(cancelled_error)));
            };
        };
        co_return co_await detail::await_completion<util::Result<T>>(std::move(start));
    }

    // For blocking code only: refused on an io thread. With a token, gives up with cancelled_error.
    [[nodiscard]] util::Result<T> blocking_wait() { return blocking_wait_impl(nullptr); }
    [[nodiscard]] util::Result<T> blocking_wait(const CancellationToken& token) { return blocking_wait_impl(&token); }

    // True once a value or the sender's drop has arrived and not been taken.
    [[nodiscard]] bool ready() const {
        if (!state_)
            return false;
        std::lock_guard lock(state_->mutex);
        return state_->outcome.has_value() && !state_->taken;
    }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot<T>();
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

    static util::Result<T> take(detail::OneShotState<T>& state) {
        state.taken = true;
        return std::move(*state.outcome);
    }

    util::Result<T> blocking_wait_impl(const CancellationToken* token) {
        if (!state_)
            return util::fail("one-shot receiver was moved from");
        if (is_io_thread())
            return util::fail(std::string(io_thread_blocking_error));
        CancellationRegistration registration;
        if (token) {
            registration = token->on_cancel([weak = std::weak_ptr<detail::OneShotState<T>>(state_)] {
                if (auto state = weak.lock()) {
                    std::lock_guard lock(state->mutex);
                    state->changed.notify_all();
                }
            });
        }
        std::unique_lock lock(state_->mutex);
        for (;;) {
            if (state_->taken)
                return util::fail("one-shot value already taken");
            if (state_->outcome)
                return take(*state_);
            if (token && token->is_cancelled())
                return util::fail(std::string(cancelled_error));
            state_->changed.wait(lock);
        }
    }

    void release() {
        if (!state_)
            return;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace rudevezivi::runtime
