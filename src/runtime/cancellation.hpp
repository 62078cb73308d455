#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace rudevezivi::runtime {

namespace detail {
struct CancellationState;
}

// Keeps a callback registered on a token; destroying it unregisters the callback. If the callback is
// running on another thread at that moment, the destructor waits for it to return.
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(CancellationRegistration&& other) noexcept;
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;
    ~CancellationRegistration();

    // Unregisters now; the callback will not start afterwards.
    void reset();

private:
    friend class CancellationToken;
    CancellationRegistration(std::shared_ptr<detail::CancellationState> state, std::uint64_t id);
    std::shared_ptr<detail::CancellationState> state_;
    std::uint64_t id_ = 0;
};

// A shared cancellation flag for coroutines and blocking code alike. Copies share one flag; every
// member is safe from any thread. Cancelling is one-way and happens once.
class CancellationToken {
public:
    CancellationToken();  // a fresh token, not cancelled

    void cancel() const;
    [[nodiscard]] bool is_cancelled() const noexcept;

    // A token cancelled when this one is (at once if it already is); cancelling the child leaves
    // this one alone.
    [[nodiscard]] CancellationToken child() const;

    // Runs `callback` once when the token is cancelled: on the cancelling thread, or right here if
    // the token already is. Callbacks must be short and must not throw (a throw is logged).
    [[nodiscard]] CancellationRegistration on_cancel(std::move_only_function<void()> callback) const;

    // Completes when the token is cancelled. If the waiting coroutine is itself cancelled through Asio,
    // the wait ends with boost::system::system_error(operation_aborted), as Asio operations do.
    boost::asio::awaitable<void> cancelled() const;

    // Blocking code: waits up to `timeout` and tells whether the token is cancelled.
    bool wait_for(std::chrono::milliseconds timeout) const;
    // Blocking code: waits until the token is cancelled.
    void wait() const;

    friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.state_ == b.state_; }

private:
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state);
    std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace rudevezivi::runtime
