#include "radaviz/core/cost.hpp"

#include "radaviz/core/message.hpp"

#include <mutex>
#include <string>

namespace radaviz::core {
namespace {

struct PriceRow {
    std::string_view family;
    std::string_view version;
    std::optional<ModelPricing> pricing;
};

// Longer versions of a family come before their shorter prefixes.
const PriceRow price_rows[] = {
    {"haiku-", "5-5", std::nullopt},
    {"fable-", "5-1", ModelPricing{10, 50, 12.5, 0.25}},
    {"mythos-", "5-1", ModelPricing{10, 50, 12.5, 0.25}},
    {"fable-", "5", ModelPricing{10, 50, 12.5, 1.0}},
    {"mythos-", "5", ModelPricing{10, 50, 12.5, 1.0}},
    {"opus-", "5-5", ModelPricing{4, 20, 5, 0.2}},
    {"opus-", "5", ModelPricing{5, 25, 6.25, 0.5}},
    {"opus-", "4-8", ModelPricing{5, 25, 6.25, 0.5}},
    {"opus-", "4-7", ModelPricing{5, 25, 6.25, 0.5}},
    {"opus-", "4-6", ModelPricing{5, 25, 6.25, 0.5}},
    {"opus-", "4-5", ModelPricing{5, 25, 6.25, 0.5}},
    {"sonnet-", "5-5", ModelPricing{2, 10, 2.5, 0.1}},
    {"sonnet-", "5", ModelPricing{2, 10, 2.5, 0.2}},
    {"haiku-", "4-5", ModelPricing{1, 5, 1.25, 0.1}},
};

constexpr std::string_view free_tier_providers[] = {"groq",      "cerebras", "google",       "mistral",
                                                     "sambanova", "nvidia",   "cohere",       "openrouter",
                                                     "opencode-zen", "zai",   "zhipuai"};

}  // namespace

bool ModelPricing::is_rurevo_version(std::string_view id, std::string_view family, std::string_view version) {
    if (family.empty())
        return false;
    for (std::size_t at = id.find(family); at != std::string_view::npos; at = id.find(family, at + 1)) {
        std::string_view rest = id.substr(at + family.size());
        if (!rest.starts_with(version))
            continue;
        rest.remove_prefix(version.size());
        if (rest.empty() || rest.front() == '-')
            return true;
    }
    return false;
}

std::optional<ModelPricing> ModelPricing::for_model(std::string_view model_id) {
    constexpr ModelPricing free{0, 0, 0, 0};
    if (model_id.ends_with("-free") || model_id.starts_with("free/"))
        return free;
    for (std::string_view provider : free_tier_providers) {
        if (model_id.size() > provider.size() && model_id.starts_with(provider) && model_id[provider.size()] == '/')
            return free;
    }
    std::string normalized(model_id);
    for (char& c : normalized) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (c == '.')
            c = '-';
    }
    for (const PriceRow& row : price_rows) {
        if (is_rurevo_version(normalized, row.family, row.version))
            return row.pricing;
    }
    if (model_id.find("opus") != std::string_view::npos)
        return ModelPricing{15, 75, 18.75, 1.5};
    if (model_id.find("sonnet") != std::string_view::npos)
        return ModelPricing{3, 15, 3.75, 0.3};
    if (model_id.find("haiku") != std::string_view::npos)
        return ModelPricing{0.8, 4, 1.0, 0.08};
    return std::nullopt;
}

std::shared_ptr<CostTracker> CostTracker::create() {
    return std::make_shared<CostTracker>();
}

void CostTracker::set_pricing(std::optional<ModelPricing> pricing) {
    std::unique_lock lock(pricing_mutex_);
    pricing_ = pricing;
}

std::optional<ModelPricing> CostTracker::pricing() const {
    std::shared_lock lock(pricing_mutex_);
    return pricing_;
}

void CostTracker::add_usage(const UsageInfo& usage) {
    input_tokens.fetch_add(usage.input_tokens, std::memory_order_relaxed);
    output_tokens.fetch_add(usage.output_tokens, std::memory_order_relaxed);
    cache_creation_input_tokens.fetch_add(usage.cache_creation_input_tokens, std::memory_order_relaxed);
    cache_read_input_tokens.fetch_add(usage.cache_read_input_tokens, std::memory_order_relaxed);
}

std::uint64_t CostTracker::total_tokens() const {
    return input_tokens.load(std::memory_order_relaxed) + output_tokens.load(std::memory_order_relaxed) +
           cache_creation_input_tokens.load(std::memory_order_relaxed) +
           cache_read_input_tokens.load(std::memory_order_relaxed);
}

double CostTracker::total_cost_usd() const {
    if (subscription.load(std::memory_order_relaxed))
        return 0.0;
    auto prices = pricing();
    if (!prices)
        return 0.0;
    auto input = static_cast<double>(input_tokens.load(std::memory_order_relaxed));
    auto output = static_cast<double>(output_tokens.load(std::memory_order_relaxed));
    auto cache_creation = static_cast<double>(cache_creation_input_tokens.load(std::memory_order_relaxed));
    auto cache_read = static_cast<double>(cache_read_input_tokens.load(std::memory_order_relaxed));
    return (((input * prices->input + output * prices->output) + cache_creation * prices->cache_write) +
            cache_read * prices->cache_read) /
           1'000'000.0;
}

}  // namespace radaviz::core
