#include "runtime/cancellation.hpp"

#include "runtime/detail/completion.hpp"
#include "util/log_target.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace rudevezivi::runtime {

namespace {
constexpr util::LogTarget module_log("rudevezivi::runtime");
}  // namespace

namespace detail {

struct CancellationState {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> cancelled{false};
    std::map<std::uint64_t, std::move_only_function<void()>> callbacks;  // in registration order
    std::uint64_t next_id = 1;
    std::uint64_t running_id = 0;  // the callback the cancelling thread is running now
    std::thread::id canceller;
    CancellationRegistration parent_link;  // set on child tokens
};

}  // namespace detail

namespace {

void run_callback(std::move_only_function<void()>& callback) {
    try {
        callback();
    } catch (const std::exception& error) {
        module_log.error("[runtime] cancellation callback threw: {}", error.what());
    } catch (...) {
        module_log.error("[runtime] cancellation callback threw an unknown exception");
    }
}

void cancel_state(detail::CancellationState& state) {
    std::unique_lock lock(state.mutex);
    if (state.cancelled.load(std::memory_order_relaxed))
        return;
    state.cancelled.store(true, std::memory_order_release);
    state.canceller = std::this_thread::get_id();
    state.changed.notify_all();
    while (!state.callbacks.empty()) {
        auto node = state.callbacks.extract(state.callbacks.begin());
        state.running_id = node.key();
        lock.unlock();
        {
            // Destroyed outside the lock: a callback's captures may unregister from this very token.
            auto callback = std::move(node.mapped());
            run_callback(callback);
        }
        lock.lock();
        state.running_id = 0;
        state.changed.notify_all();
    }
}

}  // namespace

CancellationRegistration::CancellationRegistration(std::shared_ptr<detail::CancellationState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CancellationRegistration::~CancellationRegistration() { reset(); }

void CancellationRegistration::reset() {
    if (!state_)
        return;
    auto state = std::move(state_);
    std::move_only_function<void()> removed;
    {
        std::unique_lock lock(state->mutex);
        if (auto found = state->callbacks.find(id_); found != state->callbacks.end()) {
            removed = std::move(found->second);
            state->callbacks.erase(found);
        } else if (state->running_id == id_ && state->canceller != std::this_thread::get_id()) {
            state->changed.wait(lock, [&] { return state->running_id != id_; });
        }
    }
    id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancellationState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::CancellationState> state) : state_(std::move(state)) {}

void CancellationToken::cancel() const { cancel_state(*state_); }

bool CancellationToken::is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

CancellationToken CancellationToken::child() const {
    auto child_state = std::make_shared<detail::CancellationState>();
    auto link = on_cancel([weak = std::weak_ptr<detail::CancellationState>(child_state)] {
        if (auto state = weak.lock())
            cancel_state(*state);
    });
    child_state->parent_link = std::move(link);
    return CancellationToken(std::move(child_state));
}

CancellationRegistration CancellationToken::on_cancel(std::move_only_function<void()> callback) const {
    std::unique_lock lock(state_->mutex);
    if (state_->cancelled.load(std::memory_order_relaxed)) {
        lock.unlock();
        run_callback(callback);
        return {};
    }
    const auto id = state_->next_id++;
    state_->callbacks.emplace(id, std::move(callback));
    return CancellationRegistration(state_, id);
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
    auto token = *this;
    auto start = [token](detail::CompletionPtr<bool> completion) {
        auto registration = token.on_cancel([completion] { completion->complete(true); });
        return [registration = std::move(registration)](detail::Completion<bool>& self) mutable {
            if (!self.try_claim())
                return;
            registration.reset();
            self.deliver(false);
        };
    };
    const bool by_token = co_await detail::await_completion<bool>(std::move(start));
    if (!by_token)
        throw boost::system::system_error(boost::asio::error::operation_aborted, "cancelled");
}

bool CancellationToken::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->cancelled.load(std::memory_order_relaxed); });
}

void CancellationToken::wait() const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->cancelled.load(std::memory_order_relaxed); });
}

}  // namespace rudevezivi::runtime
