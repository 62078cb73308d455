#include "radaviz/core/error.hpp"

namespace radaviz::core {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

std::string RurevoError::to_string() const {
    return std::visit(
        Overloaded{
            [](const Api& e) { return "API error: " + e.message; },
            [](const ApiStatus& e) { return fmt::format("API error {}: {}", e.status, e.message); },
            [](const Authentication& e) { return "Authentication error: " + e.message; },
            [](const PermissionDenied& e) { return "Permission denied: " + e.message; },
            [](const ToolFailure& e) { return "Tool error: " + e.message; },
            [](const Io& e) { return "IO error: " + e.error.message(); },
            [](const Json& e) { return "JSON error: " + e.error.text(); },
            [](const Http& e) { return "HTTP error: " + e.error.text(); },
            [](const RateLimitExceeded&) { return std::string("Rate limit exceeded"); },
            [](const ContextWindowExceeded&) { return std::string("Context window exceeded"); },
            [](const MaxTokensReached&) { return std::string("Max tokens reached"); },
            [](const Cancelled&) { return std::string("Cancelled"); },
            [](const Configuration& e) { return "Configuration error: " + e.message; },
            [](const Mcp& e) { return "MCP error: " + e.message; },
            [](const Other& e) { return e.message; },
        },
        kind_);
}

}  // namespace radaviz::core
