#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/detail/completion.hpp"
#include "runtime/errors.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace rudevezivi::runtime {

// A bounded first-in-first-out queue between coroutines and blocking code. Copies are handles to one
// queue; every member is safe from any thread. After close() sends fail, receivers still get the items
// already queued and then channel_closed_error. A coroutine waiting in send() or receive() that is
// cancelled through Asio gets cancelled_error (a send's value is then dropped).
template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : state_(std::make_shared<State>(std::max<std::size_t>(capacity, 1))) {}

    // Waits while the channel is full.
    boost::asio::awaitable<util::Result<void>> send(T value) {
        auto state = state_;
        {
            std::lock_guard lock(state->mutex);
            if (state->closed)
                co_return util::fail(std::string(channel_closed_error));
            if (state->push(value))
                co_return util::Result<void>{};
        }
        auto start = [state, value = std::move(value)](detail::CompletionPtr<util::Result<void>> completion) mutable {
            std::shared_ptr<SendWaiter> waiter;
            std::lock_guard lock(state->mutex);
            if (state->closed)
                completion->complete(util::fail(std::string(channel_closed_error)));
            else if (state->push(value))
                completion->complete({});
            else
                state->senders.push_back(waiter = std::make_shared<SendWaiter>(completion, std::move(value)));
            // Identity only: the waiter owns this completion, so holding it here would be a cycle.
            return [weak = std::weak_ptr<State>(state),
                    waiting = waiter.get()](detail::Completion<util::Result<void>>& self) {
                if (!self.try_claim())
                    return;
                if (auto alive = weak.lock()) {
                    std::lock_guard lock(alive->mutex);
                    std::erase_if(alive->senders, [&](const auto& entry) { return entry.get() == waiting; });
                }
                self.deliver(util::fail(std::string(cancelled_error)));
            };
        };
        co_return co_await detail::await_completion<util::Result<void>>(std::move(start));
    }

    // Never waits: channel_full_error or channel_closed_error leave `value` with the caller.
    template <class U>
    [[nodiscard]] util::Result<void> try_send(U&& value) {
        std::lock_guard lock(state_->mutex);
        if (state_->closed)
            return util::fail(std::string(channel_closed_error));
        T item(std::forward<U>(value));
        if (!state_->push(item))
            return util::fail(std::string(channel_full_error));
        return {};
    }

    // For blocking code only: refused on an io thread. With a token, gives up with cancelled_error.
    [[nodiscard]] util::Result<void> blocking_send(T value) { return blocking_send_impl(value, nullptr); }
    [[nodiscard]] util::Result<void> blocking_send(T value, const CancellationToken& token) {
        return blocking_send_impl(value, &token);
    }

    // The oldest item; waits while the channel is empty and open.
    boost::asio::awaitable<util::Result<T>> receive() {
        auto state = state_;
        {
            std::lock_guard lock(state->mutex);
            if (auto item = state->pop())
                co_return util::Result<T>(std::in_place, std::move(*item));
            if (state->closed)
                co_return util::fail(std::string(channel_closed_error));
        }
        auto start = [state](detail::CompletionPtr<util::Result<T>> completion) {
            bool waiting = false;
            {
                std::lock_guard lock(state->mutex);
                if (auto item = state->pop())
                    completion->complete(util::Result<T>(std::in_place, std::move(*item)));
                else if (state->closed)
                    completion->complete(util::fail(std::string(channel_closed_error)));
                else {
                    state->receivers.push_back(completion);
                    waiting = true;
                }
            }
            return [weak = std::weak_ptr<State>(state), waiting](detail::Completion<util::Result<T>>& self) {
                if (!waiting || !self.try_claim())
                    return;
                if (auto alive = weak.lock()) {
                    std::lock_guard lock(alive->mutex);
                    std::erase_if(alive->receivers, [&](const auto& entry) { return entry.get() == &self; });
                }
                self.deliver(util::fail(std::string(cancelled_error)));
            };
        };
        co_return co_await detail::await_completion<util::Result<T>>(std::move(start));
    }

    // Never waits: channel_empty_error, or channel_closed_error once closed and drained.
    [[nodiscard]] util::Result<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        if (auto item = state_->pop())
            return util::Result<T>(std::in_place, std::move(*item));
        return util::fail(std::string(state_->closed ? channel_closed_error : channel_empty_error));
    }

    [[nodiscard]] util::Result<T> blocking_receive() { return blocking_receive_impl(nullptr); }
    [[nodiscard]] util::Result<T> blocking_receive(const CancellationToken& token) {
        return blocking_receive_impl(&token);
    }

    // Idempotent. Waiting senders fail and their values are dropped; waiting receivers get
    // channel_closed_error (they wait only when nothing is queued).
    void close() { state_->close(); }

    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    [[nodiscard]] std::size_t capacity() const { return state_->capacity; }

private:
    using SendCompletion = detail::CompletionPtr<util::Result<void>>;
    using ReceiveCompletion = detail::CompletionPtr<util::Result<T>>;

    struct SendWaiter {
        SendWaiter(SendCompletion c, T v) : completion(std::move(c)), value(std::move(v)) {}
        SendCompletion completion;
        T value;
    };

    struct State {
        explicit State(std::size_t limit) : capacity(limit) {}
        ~State() { close(); }

        // Hands `value` to a waiting receiver or queues it; moves from `value` only on success.
        bool push(T& value) {
            while (!receivers.empty()) {
                auto receiver = std::move(receivers.front());
                receivers.pop_front();
                if (receiver->try_claim()) {
                    receiver->deliver(util::Result<T>(std::in_place, std::move(value)));
                    return true;
                }
            }
            if (items.size() >= capacity)
                return false;
            items.push_back(std::move(value));
            changed.notify_all();
            return true;
        }

        // Takes the oldest item and lets the first waiting sender fill the freed place.
        std::optional<T> pop() {
            if (items.empty())
                return std::nullopt;
            std::optional<T> item(std::move(items.front()));
            items.pop_front();
            while (!senders.empty() && items.size() < capacity) {
                auto sender = std::move(senders.front());
                senders.pop_front();
                if (!sender->completion->try_claim())
                    continue;
                items.push_back(std::move(sender->value));
                sender->completion->deliver({});
            }
            changed.notify_all();
            return item;
        }

        void close() {
            std::lock_guard lock(mutex);
            if (closed)
                return;
            closed = true;
            for (auto& receiver : receivers)
                receiver->complete(util::fail(std::string(channel_closed_error)));
            for (auto& sender : senders)
                sender->completion->complete(util::fail(std::string(channel_closed_error)));
            receivers.clear();
            senders.clear();
            changed.notify_all();
        }

        const std::size_t capacity;
        std::mutex mutex;
        std::condition_variable changed;  // wakes blocking senders and receivers
        std::deque<T> items;
        bool closed = false;
        std::deque<std::shared_ptr<SendWaiter>> senders;  // async senders waiting for room, oldest first
        std::deque<ReceiveCompletion> receivers;          // async receivers waiting for an item
    };

    // Lets a token's cancellation wake a blocking wait on this channel.
    CancellationRegistration wake_on_cancel(const CancellationToken* token) {
        if (!token)
            return {};
        return token->on_cancel([weak = std::weak_ptr<State>(state_)] {
            if (auto state = weak.lock()) {
                std::lock_guard lock(state->mutex);
                state->changed.notify_all();
            }
        });
    }

    util::Result<void> blocking_send_impl(T& value, const CancellationToken* token) {
        if (is_io_thread())
            return util::fail(std::string(io_thread_blocking_error));
        auto registration = wake_on_cancel(token);
        std::unique_lock lock(state_->mutex);
        for (;;) {
            if (state_->closed)
                return util::fail(std::string(channel_closed_error));
            if (token && token->is_cancelled())
                return util::fail(std::string(cancelled_error));
            if (state_->push(value))
                return {};
            state_->changed.wait(lock);
        }
    }

    util::Result<T> blocking_receive_impl(const CancellationToken* token) {
        if (is_io_thread())
            return util::fail(std::string(io_thread_blocking_error));
        auto registration = wake_on_cancel(token);
        std::unique_lock lock(state_->mutex);
        for (;;) {
            if (auto item = state_->pop())
                return util::Result<T>(std::in_place, std::move(*item));
            if (state_->closed)
                return util::fail(std::string(channel_closed_error));
            if (token && token->is_cancelled())
                return util::fail(std::string(cancelled_error));
            state_->changed.wait(lock);
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace rudevezivi::runtime
