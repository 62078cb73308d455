#pragma once

#include "radaviz/core/error.hpp"
#include "radaviz/core/provider_id.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace radaviz::api {

// The error of every provider operation; each case belongs to `provider`.
struct ProviderError {
    struct ContextOverflow {
        std::string message;
        std::optional<std::uint64_t> max_tokens;
    };
    struct RateLimited {
        std::optional<std::chrono::nanoseconds> retry_after;
    };
    struct AuthFailed {
        std::string message;
    };
    struct QuotaExceeded {
        std::string message;
    };
    struct ModelNotFound {
        std::string model;
        std::vector<std::string> suggestions;
    };
    struct ServerError {
        std::optional<std::uint16_t> status;
        std::string message;
        std::optional<std::chrono::nanoseconds> retry_after;
        bool retryable = false;
    };
    struct InvalidRequest {
        std::string message;
    };
    struct ContentFiltered {
        std::string message;
    };
    struct StreamError {
        std::string message;
        std::optional<std::string> raw;
    };
    struct Other {
        std::optional<std::uint16_t> status;
        std::string message;
        std::optional<std::string> body;
    };
    using Kind = std::variant<ContextOverflow, RateLimited, AuthFailed, QuotaExceeded, ModelNotFound, ServerError,
                              InvalidRequest, ContentFiltered, StreamError, Other>;

    core::ProviderId provider;
    Kind kind;

    template <class K>
    bool is() const { return std::holds_alternative<K>(kind); }
    template <class K>
    const K* as() const { return std::get_if<K>(&kind); }

    // "[{provider}] ..." as the display text of each case.
    std::string to_string() const;
    // The engine error for hosts that speak RurevoError.
    core::RurevoError into_rurevo() &&;
};

}  // namespace radaviz::api
