#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace rudevezivi::runtime::detail {

// One pending wait of a coroutine, finished at most once from any thread. Whoever wins `try_claim()`
// must call `deliver()`; the coroutine then resumes on its own executor, never inline in the caller.
template <class T>
class Completion : public std::enable_shared_from_this<Completion<T>> {
public:
    using Handler = std::move_only_function<void(T)>;

    Completion(boost::asio::any_io_executor executor, Handler handler)
        : executor_(std::move(executor)), handler_(std::move(handler)) {}

    bool try_claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
    bool claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }

    void deliver(T value) {
        boost::asio::post(executor_, [self = this->shared_from_this(), value = std::move(value)]() mutable {
            if (self->slot_.is_connected())
                self->slot_.clear();
            auto handler = std::move(self->handler_);
            handler(std::move(value));
        });
    }

    // Claims and delivers; false when someone else finished the wait first.
    bool complete(T value) {
        if (!try_claim())
            return false;
        deliver(std::move(value));
        return true;
    }

    // Runs on the coroutine's executor when the coroutine is cancelled through Asio.
    void request_cancel() {
        if (on_cancel_request_)
            on_cancel_request_(this);
    }

    void set_cancel_request(std::move_only_function<void(Completion*)> hook) { on_cancel_request_ = std::move(hook); }
    void set_slot(boost::asio::cancellation_slot slot) { slot_ = slot; }

private:
    std::atomic<bool> claimed_{false};
    boost::asio::any_io_executor executor_;
    Handler handler_;
    boost::asio::cancellation_slot slot_;
    std::move_only_function<void(Completion*)> on_cancel_request_;  // gets the completion, so it captures none
};

template <class T>
using CompletionPtr = std::shared_ptr<Completion<T>>;

// Suspends the calling coroutine until the completion handed to `start` is delivered. `start` registers
// the completion wherever it will be finished (it may finish it at once) and returns the action,
// `void(Completion<T>&)`, to run if the coroutine is cancelled through its Asio cancellation slot; that
// action decides whether to finish the wait early or only pass the request on.
template <class T, class Start>
boost::asio::awaitable<T> await_completion(Start start) {
    auto initiation = [start = std::move(start)](auto handler) mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        boost::asio::any_io_executor executor = boost::asio::prefer(
            boost::asio::get_associated_executor(handler), boost::asio::execution::outstanding_work.tracked);
        auto completion = std::make_shared<Completion<T>>(
            executor, [handler = std::move(handler)](T value) mutable { std::move(handler)(std::move(value)); });
        if (slot.is_connected()) {
            completion->set_slot(slot);
            slot.assign([weak = std::weak_ptr<Completion<T>>(completion)](boost::asio::cancellation_type) {
                if (auto self = weak.lock())
                    self->request_cancel();
            });
        }
        completion->set_cancel_request(
            [hook = start(completion)](Completion<T>* self) mutable { hook(*self); });
    };
    // Named locals rather than temporaries inside the co_await: g++ 12 mishandles the lifetime of
    // temporaries with non-trivial members there.
    auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        std::move(initiation), boost::asio::use_awaitable);
    co_return co_await std::move(operation);
}

}  // namespace rudevezivi::runtime::detail
