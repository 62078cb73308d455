#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace rudevezivi::services::local_bridge::rest {

// Pacing of one platform action: the least time between two admitted calls (before jitter)
// and the caps over a sliding hour and a sliding day.
struct RateLimitRule {
    std::uint64_t min_interval_ms = 0;
    std::uint32_t max_1h = 0;
    std::uint32_t max_1d = 0;
};

struct RateTableEntry {
    std::string_view action;  // platform code, a dot and the action name: "x.like"
    RateLimitRule rule;
};

namespace default_rate_limits {

// Every paced action in definition order. Keys are unique and compared byte for byte.
std::span<const RateTableEntry> entries();

// The rule of `action`, or nullopt when the action is not paced.
std::optional<RateLimitRule> find(std::string_view action);

}  // namespace default_rate_limits

// The paced action of a REST request, from its method and raw path (no query, no decoding,
// no trailing-slash normalising). Returns a key of the rule table, or nullopt for an unpaced
// request. Allocates nothing.
std::optional<std::string_view> path_to_action(std::string_view method, std::string_view path);

}  // namespace rudevezivi::services::local_bridge::rest
