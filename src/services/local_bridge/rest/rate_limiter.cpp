#include "services/local_bridge/rest/rate_limiter.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

namespace rudevezivi::services::local_bridge::rest {
namespace {

using namespace std::chrono_literals;

constexpr auto hour = std::chrono::seconds(3600);
constexpr auto day = std::chrono::seconds(86400);
constexpr std::uint64_t max_jitter_bound_ms = 10'000;

std::uint64_t whole_ms(std::chrono::steady_clock::duration duration) {
    if (duration <= std::chrono::steady_clock::duration::zero())
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

void prune(std::deque<Instant>& window, Instant cutoff) {
    while (!window.empty() && window.front() < cutoff)
        window.pop_front();
}

}  // namespace

std::uint64_t random_jitter(std::uint64_t max_ms) {
    if (max_ms == 0)
        return 0;
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::uint64_t>(0, max_ms)(generator);
}

util::Json to_json(const RateLimitStatus& status) {
    util::Json accounts = util::Json::array();
    for (const auto& usage : status.accounts)
        accounts.push_back({{"accountId", usage.account_id},
                            {"current1h", usage.current_1h},
                            {"current1d", usage.current_1d}});
    return {{"action", status.action},
            {"window1hMax", status.window_1h_max},
            {"window1dMax", status.window_1d_max},
            {"minIntervalMs", status.min_interval_ms},
            {"accounts", std::move(accounts)}};
}

std::size_t RateLimiter::KeyHash::operator()(const Key& key) const noexcept {
    const std::size_t bucket = std::hash<std::string>{}(key.bucket);
    return bucket ^ (std::hash<std::string>{}(key.action) + 0x9e3779b97f4a7c15ULL + (bucket << 6) + (bucket >> 2));
}

RateLimiter::RateLimiter(std::shared_ptr<const Clock> clock, JitterSource jitter)
    : clock_(std::move(clock)), jitter_(std::move(jitter)) {}

RateLimiter::Shard& RateLimiter::shard_of(const Key& key) {
    return shards_[KeyHash{}(key) % shard_count];
}

std::expected<void, RateLimitExceeded> RateLimiter::check(std::string_view bucket, std::string_view action) {
    const auto rule = default_rate_limits::find(action);
    if (!rule)
        return {};
    const Instant now = clock_->now();

    Key key{std::string(bucket), std::string(action)};
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    ActionCounter& counter = shard.counters[std::move(key)];

    // Instants are signed durations from the clock's epoch, so the cut-offs stay meaningful
    // even when the monotonic clock is younger than the window.
    prune(counter.window_1h, now - hour);
    prune(counter.window_1d, now - day);

    if (counter.last_call) {
        const auto elapsed = std::max(now - *counter.last_call, Instant::duration::zero());
        const auto required = std::chrono::milliseconds(rule->min_interval_ms + counter.jitter_ms);
        if (elapsed < required)
            return std::unexpected(RateLimitExceeded{std::string(action), "min_interval", whole_ms(required - elapsed), 0, 0});
    }
    if (counter.window_1h.size() >= rule->max_1h) {
        const auto wait = counter.window_1h.empty() ? 3'600'000 : whole_ms(counter.window_1h.front() + hour - now);
        return std::unexpected(RateLimitExceeded{std::string(action), "1h", wait,
                                                 static_cast<std::uint32_t>(counter.window_1h.size()), rule->max_1h});
    }
    if (counter.window_1d.size() >= rule->max_1d) {
        const auto wait = counter.window_1d.empty() ? 86'400'000 : whole_ms(counter.window_1d.front() + day - now);
        return std::unexpected(RateLimitExceeded{std::string(action), "1d", wait,
                                                 static_cast<std::uint32_t>(counter.window_1d.size()), rule->max_1d});
    }

    counter.window_1h.push_back(now);
    counter.window_1d.push_back(now);
    counter.last_call = now;
    counter.jitter_ms = jitter_ ? jitter_(std::min(rule->min_interval_ms / 5, max_jitter_bound_ms)) : 0;
    return {};
}

void RateLimiter::rollback(std::string_view bucket, std::string_view action) {
    Key key{std::string(bucket), std::string(action)};
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    auto found = shard.counters.find(key);
    if (found == shard.counters.end())
        return;
    ActionCounter& counter = found->second;
    if (!counter.window_1h.empty())
        counter.window_1h.pop_back();
    if (!counter.window_1d.empty())
        counter.window_1d.pop_back();
    counter.last_call = counter.window_1h.empty() ? std::nullopt : std::optional<Instant>(counter.window_1h.back());
    counter.jitter_ms = 0;
}

std::vector<RateLimitStatus> RateLimiter::snapshot() const {
    const Instant now = clock_->now();
    const Instant hour_cutoff = now - hour;
    const Instant day_cutoff = now - day;

    std::map<std::string, std::vector<RateLimitAccountUsage>, std::less<>> usage_by_action;
    for (const auto& shard : shards_) {
        std::shared_lock lock(shard.mutex);
        for (const auto& [key, counter] : shard.counters) {
            const auto in_hour = std::count_if(counter.window_1h.begin(), counter.window_1h.end(),
                                               [&](Instant at) { return at >= hour_cutoff; });
            const auto in_day = std::count_if(counter.window_1d.begin(), counter.window_1d.end(),
                                              [&](Instant at) { return at >= day_cutoff; });
            if (in_hour == 0 && in_day == 0)
                continue;
            usage_by_action[key.action].push_back(
                {key.bucket, static_cast<std::uint32_t>(in_hour), static_cast<std::uint32_t>(in_day)});
        }
    }

    std::vector<RateTableEntry> entries(default_rate_limits::entries().begin(), default_rate_limits::entries().end());
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.action < b.action; });
    std::vector<RateLimitStatus> rows;
    rows.reserve(entries.size());
    for (const auto& entry : entries) {
        RateLimitStatus row{std::string(entry.action), entry.rule.max_1h, entry.rule.max_1d, entry.rule.min_interval_ms, {}};
        if (auto found = usage_by_action.find(entry.action); found != usage_by_action.end())
            row.accounts = std::move(found->second);
        rows.push_back(std::move(row));
    }
    return rows;
}

RateLimitRollback::RateLimitRollback(RateLimiter& limiter, std::string bucket, std::string action)
    : limiter_(&limiter), bucket_(std::move(bucket)), action_(std::move(action)) {}

RateLimitRollback::RateLimitRollback(RateLimitRollback&& other) noexcept
    : limiter_(other.limiter_), bucket_(std::move(other.bucket_)), action_(std::move(other.action_)),
      disarmed_(other.disarmed_) {
    other.disarmed_ = true;
}

RateLimitRollback::~RateLimitRollback() {
    if (!disarmed_)
        limiter_->rollback(bucket_, action_);
}

}  // namespace rudevezivi::services::local_bridge::rest
