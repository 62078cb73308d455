#pragma once

#include "services/vorizevovid/client.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Finds the connected extension instance that serves an account named by an agent tool, or the
// account signed in on a given instance. Errors are user-facing texts.
namespace rudevezivi::services::vorizevovid::instance_resolver {

struct InternalResolvedTarget {
    std::string platform;  // short code as the caller passed it
    std::string instance_id;
    std::optional<std::string> account_id;
    std::optional<std::string> account_label;
    bool operator==(const InternalResolvedTarget&) const = default;
};

using CacheKey = std::pair<std::string, std::string>;  // (platform code, "acct:…" or "inst:…")

// Account ids of the form "[screen_name:NAME]" name an account by its visible name.
boost::asio::awaitable<util::Result<InternalResolvedTarget>> resolve_target(const VorizEvovidClient& client,
                                                                            std::string platform,
                                                                            std::optional<std::string> account_id,
                                                                            std::optional<std::string> instance_id);
boost::asio::awaitable<util::Result<InternalResolvedTarget>> enrich_resolved_target(const VorizEvovidClient& client,
                                                                                    std::string platform,
                                                                                    std::string instance_id);

// Entries are valid for 300 whole seconds; the map is never trimmed.
std::optional<InternalResolvedTarget> lookup_cache(const CacheKey& key);
void insert_cache(const CacheKey& key, InternalResolvedTarget target);

// "x", "xhs", "ig", "dy", "tt", "fb", "sph" only.
util::Result<void> validate_platform(std::string_view platform);
// The platform's label in the interface language ("X (Twitter)", "Xiaohongshu"/"小红书", ...).
std::string platform_display_name(std::string_view platform);

// Tests: the monotonic clock of the cache, and emptying it.
void set_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);
void clear_cache_for_tests();

}  // namespace rudevezivi::services::vorizevovid::instance_resolver
