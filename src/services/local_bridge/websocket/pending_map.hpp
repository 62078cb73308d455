#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace rudevezivi::services::local_bridge::websocket {

// One-shot hand-over of a reply frame from the dispatcher to the waiting request.
class ReplySlot {
public:
    explicit ReplySlot(boost::asio::any_io_executor executor);
    ~ReplySlot();
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;

    // Hands the frame over; false when the slot was already used or closed.
    bool deliver(std::shared_ptr<const std::string> frame);
    // The waiter sees a closed slot (no reply will come).
    void close();

    struct Closed {};
    struct TimedOut {};
    using Outcome = std::variant<std::shared_ptr<const std::string>, Closed, TimedOut>;
    // Waits for the frame until `deadline` (none: no limit). A frame already there wins over an
    // expired deadline.
    boost::asio::awaitable<Outcome> wait(std::optional<std::chrono::steady_clock::time_point> deadline);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A request waiting for its reply.
struct CallbackEntry {
    std::string session_id;
    std::shared_ptr<ReplySlot> slot;
};

// Pending requests by message id, sharded so that concurrent requests do not serialise on one
// lock. An entry dropped without a reply closes its slot.
class PendingMap {
public:
    // Registers `entry`; an entry already under `id` is replaced and its waiter sees a closed slot.
    void insert(const std::string& id, CallbackEntry entry);
    // Removes and returns the entry (the caller delivers or drops it).
    std::optional<CallbackEntry> take(std::string_view id);
    // Removes and closes the entry, if any.
    void remove(std::string_view id);
    // The same, only while the entry under `id` still holds `slot` (a newer request may reuse the id).
    void remove_if_holds(std::string_view id, const std::shared_ptr<ReplySlot>& slot);
    std::vector<std::string> ids_of_session(std::string_view session_id) const;
    // Removes and closes every entry.
    void clear();
    std::size_t size() const;

private:
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<std::string, CallbackEntry> entries;
    };
    static constexpr std::size_t shard_count = 16;
    Shard& shard_of(std::string_view id);

    std::array<Shard, shard_count> shards_;
};

}  // namespace rudevezivi::services::local_bridge::websocket
