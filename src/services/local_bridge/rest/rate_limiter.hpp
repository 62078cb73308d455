#pragma once

#include "services/local_bridge/rest/rate_table.hpp"
#include "util/json.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rudevezivi::services::local_bridge::rest {

using Instant = std::chrono::steady_clock::time_point;

// Source of monotonic time; tests substitute their own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

class RealClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
};

// Maps a maximum in milliseconds to an extra wait in [0, maximum].
using JitterSource = std::function<std::uint64_t(std::uint64_t max_ms)>;

// Uniform in [0, max_ms] from a per-thread generator seeded from the system's random source.
std::uint64_t random_jitter(std::uint64_t max_ms);

// Why a call may not run now.
struct RateLimitExceeded {
    std::string action;
    std::string_view window;  // "min_interval", "1h" or "1d"
    std::uint64_t retry_after_ms = 0;
    std::uint32_t current = 0;  // calls counted in the window (0 for "min_interval")
    std::uint32_t max = 0;      // the window's cap (0 for "min_interval")
};

struct RateLimitAccountUsage {
    std::string account_id;  // the bucket
    std::uint32_t current_1h = 0;
    std::uint32_t current_1d = 0;
};

// One row of the usage view.
struct RateLimitStatus {
    std::string action;
    std::uint32_t window_1h_max = 0;
    std::uint32_t window_1d_max = 0;
    std::uint64_t min_interval_ms = 0;
    std::vector<RateLimitAccountUsage> accounts;
};

util::Json to_json(const RateLimitStatus& status);

// Per-bucket, per-action pacing of platform actions. The bucket is the browser instance id
// serving the call, or "default". Actions missing from the rule table are never limited.
// Thread-safe; nothing is persisted, so a new limiter starts with empty counters.
class RateLimiter {
public:
    explicit RateLimiter(std::shared_ptr<const Clock> clock = std::make_shared<RealClock>(),
                         JitterSource jitter = random_jitter);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Admits and counts the call, or refuses it and counts nothing.
    [[nodiscard]] std::expected<void, RateLimitExceeded> check(std::string_view bucket, std::string_view action);

    // One row per action of the rule table, ascending by key; an account is listed under an
    // action while it has a call in the last day.
    std::vector<RateLimitStatus> snapshot() const;

private:
    friend class RateLimitRollback;

    struct ActionCounter {
        std::deque<Instant> window_1h;  // oldest first
        std::deque<Instant> window_1d;
        std::optional<Instant> last_call;
        std::uint64_t jitter_ms = 0;
    };
    struct Key {
        std::string bucket;
        std::string action;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<Key, ActionCounter, KeyHash> counters;
    };
    static constexpr std::size_t shard_count = 16;

    Shard& shard_of(const Key& key);
    void rollback(std::string_view bucket, std::string_view action);

    std::shared_ptr<const Clock> clock_;
    JitterSource jitter_;
    std::array<Shard, shard_count> shards_;
};

// Uncounts an admitted call when dropped, unless disarmed after the call succeeded. Create it
// right after an admitting check with the same bucket and action. Must not outlive the limiter.
class RateLimitRollback {
public:
    RateLimitRollback(RateLimiter& limiter, std::string bucket, std::string action);
    RateLimitRollback(RateLimitRollback&& other) noexcept;
    RateLimitRollback& operator=(RateLimitRollback&&) = delete;
    RateLimitRollback(const RateLimitRollback&) = delete;
    RateLimitRollback& operator=(const RateLimitRollback&) = delete;
    ~RateLimitRollback();

    void disarm() { disarmed_ = true; }

private:
    RateLimiter* limiter_;
    std::string bucket_;
    std::string action_;
    bool disarmed_ = false;
};

}  // namespace rudevezivi::services::local_bridge::rest
