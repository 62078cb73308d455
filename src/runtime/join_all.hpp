#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>
#include <vector>

namespace rudevezivi::runtime {

// Runs every coroutine of `work` side by side on the caller's executor (a strand keeps them on one
// thread) and returns their values in list order once all have ended. Cancelling the awaiting
// coroutine through Asio cancels every one of them and still waits for all to end. The first
// exception, in list order, is rethrown after all have ended.
template <class T>
boost::asio::awaitable<std::vector<T>> join_all(std::vector<boost::asio::awaitable<T>> work) {
    namespace asio = boost::asio;
    if (work.empty())
        co_return std::vector<T>{};
    auto executor = co_await asio::this_coro::executor;
    using Operation = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<T>>(), asio::deferred));
    std::vector<Operation> operations;
    operations.reserve(work.size());
    for (auto& item : work)
        operations.push_back(asio::co_spawn(executor, std::move(item), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(operations));
    auto [order, errors, values] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const auto& error : errors)
        if (error)
            std::rethrow_exception(error);
    co_return std::move(values);
}

}  // namespace rudevezivi::runtime
