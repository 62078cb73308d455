#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

namespace rudevezivi::runtime::testing {

// Generous: only a hang reaches it.
inline constexpr auto deadline = std::chrono::seconds(20);

// Runs `work` on a strand of `runtime` and waits for its outcome from the test thread; nullopt (and a
// test failure) if it does not end before the deadline. Exceptions propagate.
template <class T>
std::optional<T> run_until_done(Runtime& runtime, boost::asio::awaitable<T> work) {
    auto future = boost::asio::co_spawn(runtime.make_strand(), std::move(work), boost::asio::use_future);
    if (future.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "coroutine did not finish before the deadline";
        return std::nullopt;
    }
    return future.get();
}

inline bool run_until_done(Runtime& runtime, boost::asio::awaitable<void> work) {
    auto future = boost::asio::co_spawn(runtime.make_strand(), std::move(work), boost::asio::use_future);
    if (future.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "coroutine did not finish before the deadline";
        return false;
    }
    future.get();
    return true;
}

}  // namespace rudevezivi::runtime::testing
