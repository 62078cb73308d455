#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace radaviz::core {

// The error of the JSON reader or writer, with its own text.
struct JsonError {
    std::string message;
    const std::string& text() const { return message; }
};

// The error of the HTTP client, with its own text.
struct HttpError {
    std::string message;
    const std::string& text() const { return message; }
};

// The one error type of the engine. Its display texts are part of the contract: the retry
// logic and the context-overflow detector read them. Move-only: code that needs it twice
// takes its display text.
class RurevoError {
public:
    struct Api { std::string message; };
    struct ApiStatus {
        std::uint16_t status = 0;
        std::string message;
        std::optional<std::chrono::nanoseconds> retry_after;
    };
    struct Authentication { std::string message; };
    struct PermissionDenied { std::string message; };
    struct ToolFailure { std::string message; };
    struct Io { std::error_code error; };
    struct Json { JsonError error; };
    struct Http { HttpError error; };
    struct RateLimitExceeded {};
    struct ContextWindowExceeded {};
    struct MaxTokensReached {};
    struct Cancelled {};
    struct Configuration { std::string message; };
    struct Mcp { std::string message; };
    struct Other { std::string message; };

    using Kind = std::variant<Api, ApiStatus, Authentication, PermissionDenied, ToolFailure, Io, Json, Http,
                              RateLimitExceeded, ContextWindowExceeded, MaxTokensReached, Cancelled, Configuration,
                              Mcp, Other>;

    template <class K>
        requires std::is_constructible_v<Kind, K&&>
    RurevoError(K&& kind) : kind_(std::forward<K>(kind)) {}  // NOLINT: built from its kinds
    RurevoError(RurevoError&&) noexcept = default;
    RurevoError& operator=(RurevoError&&) noexcept = default;
    RurevoError(const RurevoError&) = delete;
    RurevoError& operator=(const RurevoError&) = delete;

    static RurevoError api(std::string message) { return Api{std::move(message)}; }
    static RurevoError api_status(std::uint16_t status, std::string message,
                                  std::optional<std::chrono::nanoseconds> retry_after = std::nullopt) {
        return ApiStatus{status, std::move(message), retry_after};
    }
    static RurevoError io(std::error_code error) { return Io{error}; }
    static RurevoError json(JsonError error) { return Json{std::move(error)}; }
    static RurevoError http(HttpError error) { return Http{std::move(error)}; }
    static RurevoError other(std::string message) { return Other{std::move(message)}; }

    const Kind& kind() const { return kind_; }
    template <class K>
    bool is() const { return std::holds_alternative<K>(kind_); }
    template <class K>
    const K* as() const { return std::get_if<K>(&kind_); }

    // The display text: "API error: ...", "Rate limit exceeded", ...
    std::string to_string() const;

private:
    Kind kind_;
};

}  // namespace radaviz::core

template <>
struct fmt::formatter<radaviz::core::RurevoError> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const radaviz::core::RurevoError& error, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};
