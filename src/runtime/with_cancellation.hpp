#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/errors.hpp"
#include "runtime/sleep.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace rudevezivi::runtime {

namespace detail {

template <class T>
struct RaceValue {
    using type = util::Result<T>;
};
template <class U>
struct RaceValue<util::Result<U>> {
    using type = util::Result<U>;
};

template <class R, class T>
boost::asio::awaitable<void> store_outcome(boost::asio::awaitable<T> work, std::shared_ptr<std::optional<R>> out) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        out->emplace();
    } else if constexpr (std::is_same_v<T, R>) {
        out->emplace(co_await std::move(work));
    } else {
        out->emplace(std::in_place, co_await std::move(work));
    }
}

// Runs `work` and `stopper` side by side on the current executor; whichever ends first cancels the
// other through Asio, and both have ended when this returns. A stopper ending normally means `error`.
template <class T>
boost::asio::awaitable<typename RaceValue<T>::type> race(boost::asio::awaitable<T> work,
                                                         boost::asio::awaitable<void> stopper,
                                                         std::string_view error) {
    using R = typename RaceValue<T>::type;
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto outcome = std::make_shared<std::optional<R>>();
    auto [order, work_error, stopper_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, store_outcome<R>(std::move(work), outcome), asio::deferred),
            asio::co_spawn(executor, std::move(stopper), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (work_error)
            std::rethrow_exception(work_error);
        co_return std::move(**outcome);
    }
    if (stopper_error)
        std::rethrow_exception(stopper_error);
    co_return util::fail(std::string(error));
}

}  // namespace detail

// Runs `work` until it ends or `token` is cancelled, whichever comes first. On cancellation `work` is
// cancelled through Asio and waited for, then the result is cancelled_error. A Result from `work` is
// passed on as it is; void becomes Result<void>. Exceptions from `work` propagate.
template <class T>
boost::asio::awaitable<typename detail::RaceValue<T>::type> with_cancellation(CancellationToken token,
                                                                              boost::asio::awaitable<T> work) {
    if (token.is_cancelled())
        co_return util::fail(std::string(cancelled_error));
    co_return co_await detail::race(std::move(work), token.cancelled(), cancelled_error);
}

// Runs `work` for at most `timeout`; past it `work` is cancelled as above and the result is
// timed_out_error.
template <class T>
boost::asio::awaitable<typename detail::RaceValue<T>::type> with_timeout(Clock::duration timeout,
                                                                         boost::asio::awaitable<T> work) {
    co_return co_await detail::race(std::move(work), sleep_for(timeout), timed_out_error);
}

}  // namespace rudevezivi::runtime
