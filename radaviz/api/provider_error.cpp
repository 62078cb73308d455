#include "radaviz/api/provider_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace radaviz::api {

namespace {

std::string seconds_one_decimal(std::chrono::nanoseconds delay) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(delay);
    const double seconds = static_cast<double>(whole.count()) + static_cast<double>((delay - whole).count()) / 1e9;
    return fmt::format("{:.1f}", seconds);
}

}  // namespace

std::string ProviderError::to_string() const {
    const std::string& p = provider.str();
    struct Visitor {
        const std::string& p;
        std::string operator()(const ContextOverflow& e) const {
            auto text = fmt::format("[{}] Context overflow: {}", p, e.message);
            if (e.max_tokens)
                text += fmt::format(" (max {} tokens)", *e.max_tokens);
            return text;
        }
        std::string operator()(const RateLimited& e) const {
            auto text = fmt::format("[{}] Rate limited", p);
            if (e.retry_after)
                text += fmt::format("; retry after {}s", seconds_one_decimal(*e.retry_after));
            return text;
        }
        std::string operator()(const AuthFailed& e) const { return fmt::format("[{}] Authentication failed: {}", p, e.message); }
        std::string operator()(const QuotaExceeded& e) const { return fmt::format("[{}] Quota exceeded: {}", p, e.message); }
        std::string operator()(const ModelNotFound& e) const {
            auto text = fmt::format("[{}] Model not found: {}", p, e.model);
            if (!e.suggestions.empty())
                text += fmt::format(" (suggestions: {})", fmt::join(e.suggestions, ", "));
            return text;
        }
        std::string operator()(const ServerError& e) const {
            if (e.status)
                return fmt::format("[{}] Server error {}: {}", p, *e.status, e.message);
            return fmt::format("[{}] Server error: {}", p, e.message);
        }
        std::string operator()(const InvalidRequest& e) const { return fmt::format("[{}] Invalid request: {}", p, e.message); }
        std::string operator()(const ContentFiltered& e) const { return fmt::format("[{}] Content filtered: {}", p, e.message); }
        std::string operator()(const StreamError& e) const { return fmt::format("[{}] Stream error: {}", p, e.message); }
        std::string operator()(const Other& e) const {
            if (e.status)
                return fmt::format("[{}] Error {}: {}", p, *e.status, e.message);
            return fmt::format("[{}] Error: {}", p, e.message);
        }
    };
    return std::visit(Visitor{p}, kind);
}

core::RurevoError ProviderError::into_rurevo() && {
    using core::RurevoError;
    if (is<ContextOverflow>())
        return RurevoError::ContextWindowExceeded{};
    if (is<RateLimited>())
        return RurevoError::RateLimitExceeded{};
    if (auto* auth = std::get_if<AuthFailed>(&kind))
        return RurevoError::Authentication{std::move(auth->message)};
    if (auto* server = std::get_if<ServerError>(&kind); server && server->status)
        return RurevoError::api_status(*server->status, std::move(server->message), server->retry_after);
    return RurevoError::api(to_string());
}

}  // namespace radaviz::api
