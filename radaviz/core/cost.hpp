#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace radaviz::core {

struct UsageInfo;

// Prices of one model in US dollars per million tokens.
struct ModelPricing {
    double input = 0;
    double output = 0;
    double cache_write = 0;
    double cache_read = 0;

    // The built-in price list: free models and free-tier providers cost nothing, known
    // families and versions have their prices, anything else has none.
    static std::optional<ModelPricing> for_model(std::string_view model_id);
    // True when `family` occurs in `id` followed by `version` and then the end or "-".
    static bool is_rurevo_version(std::string_view id, std::string_view family, std::string_view version);
    bool operator==(const ModelPricing&) const = default;
};

// Token and cost accounting of one session, shared by everyone reporting into it. The
// counters are atomics the holders add to directly; no operation resets them.
class CostTracker {
public:
    static std::shared_ptr<CostTracker> create();

    void set_pricing(std::optional<ModelPricing> pricing);
    std::optional<ModelPricing> pricing() const;
    void set_subscription(bool on) { subscription.store(on, std::memory_order_relaxed); }
    // Adds a model call's four counters, each with its own atomic addition.
    void add_usage(const UsageInfo& usage);

    std::uint64_t total_tokens() const;
    // 0.0 on a subscription or without pricing; otherwise the counters priced per million.
    double total_cost_usd() const;

    std::atomic<std::uint64_t> input_tokens{0};
    std::atomic<std::uint64_t> output_tokens{0};
    std::atomic<std::uint64_t> cache_creation_input_tokens{0};
    std::atomic<std::uint64_t> cache_read_input_tokens{0};
    std::atomic<bool> subscription{false};

private:
    mutable std::shared_mutex pricing_mutex_;
    std::optional<ModelPricing> pricing_;
};

}  // namespace radaviz::core
