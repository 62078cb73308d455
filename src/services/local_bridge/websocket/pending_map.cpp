#include "services/local_bridge/websocket/pending_map.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rudevezivi::services::local_bridge::websocket {

namespace asio = boost::asio;

struct ReplySlot::Impl {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<const std::string>)>;
    explicit Impl(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
    Channel channel;
    std::atomic<bool> used{false};
};

ReplySlot::ReplySlot(asio::any_io_executor executor) : impl_(std::make_unique<Impl>(std::move(executor))) {}

ReplySlot::~ReplySlot() = default;

bool ReplySlot::deliver(std::shared_ptr<const std::string> frame) {
    if (impl_->used.exchange(true))
        return false;
    return impl_->channel.try_send(boost::system::error_code{}, std::move(frame));
}

void ReplySlot::close() {
    if (impl_->used.exchange(true))
        return;
    impl_->channel.close();
}

asio::awaitable<ReplySlot::Outcome> ReplySlot::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

    auto received = [](const boost::system::error_code& ec, std::shared_ptr<const std::string> frame) -> Outcome {
        if (ec || !frame)
            return Closed{};
        return frame;
    };
    if (!deadline) {
        auto [ec, frame] = co_await impl_->channel.async_receive(as_tuple);
        co_return received(ec, std::move(frame));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    auto first = co_await (impl_->channel.async_receive(as_tuple) || timer.async_wait(as_tuple));
    if (first.index() == 0) {
        auto [ec, frame] = std::get<0>(std::move(first));
        co_return received(ec, std::move(frame));
    }
    auto [timer_error] = std::get<1>(first);
    std::optional<Outcome> late;
    impl_->channel.try_receive([&](boost::system::error_code ec, std::shared_ptr<const std::string> frame) {
        late = received(ec, std::move(frame));
    });
    if (late)
        co_return std::move(*late);
    // An aborted timer means the waiter itself was cancelled, not that the time ran out.
    if (timer_error == asio::error::operation_aborted)
        co_return Closed{};
    co_return TimedOut{};
}

PendingMap::Shard& PendingMap::shard_of(std::string_view id) {
    return shards_[std::hash<std::string_view>{}(id) % shard_count];
}

void PendingMap::insert(const std::string& id, CallbackEntry entry) {
    std::optional<CallbackEntry> replaced;
    {
        Shard& shard = shard_of(id);
        std::lock_guard lock(shard.mutex);
        auto [it, inserted] = shard.entries.try_emplace(id, std::move(entry));
        if (!inserted) {
            replaced = std::move(it->second);
            it->second = std::move(entry);
        }
    }
    if (replaced && replaced->slot)
        replaced->slot->close();
}

std::optional<CallbackEntry> PendingMap::take(std::string_view id) {
    Shard& shard = shard_of(id);
    std::lock_guard lock(shard.mutex);
    auto found = shard.entries.find(std::string(id));
    if (found == shard.entries.end())
        return std::nullopt;
    CallbackEntry entry = std::move(found->second);
    shard.entries.erase(found);
    return entry;
}

void PendingMap::remove(std::string_view id) {
    if (auto entry = take(id); entry && entry->slot)
        entry->slot->close();
}

void PendingMap::remove_if_holds(std::string_view id, const std::shared_ptr<ReplySlot>& slot) {
    std::optional<CallbackEntry> removed;
    {
        Shard& shard = shard_of(id);
        std::lock_guard lock(shard.mutex);
        auto found = shard.entries.find(std::string(id));
        if (found == shard.entries.end() || found->second.slot != slot)
            return;
        removed = std::move(found->second);
        shard.entries.erase(found);
    }
    removed->slot->close();
}

std::vector<std::string> PendingMap::ids_of_session(std::string_view session_id) const {
    std::vector<std::string> ids;
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        for (const auto& [id, entry] : shard.entries) {
            if (entry.session_id == session_id)
                ids.push_back(id);
        }
    }
    return ids;
}

void PendingMap::clear() {
    for (auto& shard : shards_) {
        std::unordered_map<std::string, CallbackEntry> taken;
        {
            std::lock_guard lock(shard.mutex);
            taken.swap(shard.entries);
        }
        for (auto& [id, entry] : taken) {
            if (entry.slot)
                entry.slot->close();
        }
    }
}

std::size_t PendingMap::size() const {
    std::size_t total = 0;
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        total += shard.entries.size();
    }
    return total;
}

}  // namespace rudevezivi::services::local_bridge::websocket
