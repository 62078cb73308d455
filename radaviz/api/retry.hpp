#pragma once

#include "net/http_headers.hpp"
#include "radaviz/core/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace radaviz::api {

struct ProviderError;

// A retry policy. Waits never exceed 60 s, whatever `max_delay` says.
struct RetryConfig {
    std::chrono::nanoseconds initial_delay = std::chrono::seconds(1);
    std::chrono::nanoseconds max_delay = std::chrono::seconds(60);
    double multiplier = 2.0;
    std::uint32_t max_retries = 5;

    // Exponential wait of retry `n` (1 for the first), shortened by up to a quarter by a jitter taken
    // from the nanoseconds of `now`.
    std::chrono::nanoseconds backoff(std::uint32_t n) const;
    std::chrono::nanoseconds backoff(std::uint32_t n, std::chrono::system_clock::time_point now) const;
    // The server's delay (capped, no jitter) when there is one, else the backoff.
    std::chrono::nanoseconds delay_for(std::uint32_t n, std::optional<std::chrono::nanoseconds> server_delay) const;
    std::chrono::nanoseconds delay_for(std::uint32_t n, std::optional<std::chrono::nanoseconds> server_delay,
                                       std::chrono::system_clock::time_point now) const;
};

// The verdict on one failure.
struct RetryClass {
    enum class Kind : std::uint8_t { Fatal, Retry, RetryAfter };
    Kind kind = Kind::Fatal;
    std::chrono::nanoseconds after{0};  // for RetryAfter

    static RetryClass fatal() { return {Kind::Fatal, {}}; }
    static RetryClass retry() { return {Kind::Retry, {}}; }
    static RetryClass retry_after(std::chrono::nanoseconds delay) { return {Kind::RetryAfter, delay}; }
    bool operator==(const RetryClass&) const = default;
};

namespace retry {

// The HTTP statuses worth another attempt.
bool is_retryable_status(std::uint16_t status);

// The delay the server asks for in "retry-after-ms" or "retry-after".
std::optional<std::chrono::nanoseconds> retry_after(const rudevezivi::net::HttpHeaders& headers);
std::optional<std::chrono::nanoseconds> retry_after(const rudevezivi::net::HttpHeaders& headers,
                                                    std::chrono::system_clock::time_point now);
// `ms` is a decimal count of milliseconds; `seconds` a count of seconds or an HTTP date.
std::optional<std::chrono::nanoseconds> parse_retry_after(std::optional<std::string_view> ms,
                                                          std::optional<std::string_view> seconds,
                                                          std::chrono::system_clock::time_point now);

bool is_fatal_message(std::string_view text);
RetryClass classify_message(std::string_view text);
RetryClass classify_rurevo_error(const core::RurevoError& error);
RetryClass classify_stream_error(std::string_view error_type, std::string_view message);
RetryClass classify_provider_error(const ProviderError& error);

}  // namespace retry
}  // namespace radaviz::api
