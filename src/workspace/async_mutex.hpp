#pragma once

#include "runtime/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace rudevezivi::workspace {

// A mutex whose lock is awaited and whose guard may be held across waits. Unlocking never
// blocks and may happen on any thread.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(runtime::Channel<char> slot) : slot_(std::move(slot)), held_(true) {}
        Guard(Guard&& other) noexcept : slot_(std::move(other.slot_)), held_(std::exchange(other.held_, false)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                slot_ = std::move(other.slot_);
                held_ = std::exchange(other.held_, false);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock() {
            if (std::exchange(held_, false))
                (void)slot_->try_receive();
        }

    private:
        std::optional<runtime::Channel<char>> slot_;
        bool held_ = false;
    };

    boost::asio::awaitable<Guard> lock() {
        auto slot = slot_;
        auto sent = co_await slot.send('x');
        // The slot is never closed, so only a cancelled wait (shutdown) fails: it must not look
        // like a held lock, whose release would free somebody else's.
        if (!sent)
            throw std::runtime_error("waiting for the workspace slot was cancelled: " + sent.error());
        co_return Guard(std::move(slot));
    }

private:
    runtime::Channel<char> slot_{1};
};

}  // namespace rudevezivi::workspace
