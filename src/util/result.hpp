#pragma once

#include <expected>
#include <string>
#include <utility>

namespace rudevezivi::util {

// The outcome of an operation whose failure is a message for the caller or the user.
template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for the error side: `return util::fail("taskId: missing");`.
inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

}  // namespace rudevezivi::util

// Yields the value of `expr`, or returns its error from the enclosing function.
#define RDZ_TRY(expr)                                            \
    __extension__({                                              \
        auto&& rdz_try_ = (expr);                                \
        if (!rdz_try_) [[unlikely]]                              \
            return std::unexpected(std::move(rdz_try_).error()); \
        std::move(rdz_try_).value();                             \
    })

// The same for coroutines. Await into a local first: g++ 12 fails on a co_await inside the macro.
#define RDZ_CO_TRY(expr)                                            \
    __extension__({                                                 \
        auto&& rdz_try_ = (expr);                                   \
        if (!rdz_try_) [[unlikely]]                                 \
            co_return std::unexpected(std::move(rdz_try_).error()); \
        std::move(rdz_try_).value();                                \
    })

// For Result<void>: returns the error, yields nothing.
#define RDZ_TRY_VOID(expr)                                       \
    do {                                                         \
        auto&& rdz_try_ = (expr);                                \
        if (!rdz_try_) [[unlikely]]                              \
            return std::unexpected(std::move(rdz_try_).error()); \
    } while (0)
