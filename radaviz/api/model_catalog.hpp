#pragma once

#include "radaviz/api/provider_types.hpp"
#include "radaviz/core/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

// The records of the model catalog: prices, experimental modes and one entry per provider and model,
// with their JSON form (the form of the catalog cache file).
namespace radaviz::api {

// When a price tier applies.
struct CostTierCondition {
    std::string type;
    std::optional<std::uint64_t> size;
    bool operator==(const CostTierCondition&) const = default;
};

// One tiered price set.
struct CostTier {
    std::optional<double> input;
    std::optional<double> output;
    std::optional<double> cache_read;
    std::optional<double> cache_write;
    std::optional<double> input_audio;
    std::optional<double> output_audio;
    std::optional<double> reasoning;
    CostTierCondition tier;
    bool operator==(const CostTier&) const = default;
};

// The prices of a model in US dollars per million tokens; an absent price is not a price of 0.
struct CostBreakdown {
    std::optional<double> input;
    std::optional<double> output;
    std::optional<double> cache_read;
    std::optional<double> cache_write;
    std::optional<double> input_audio;
    std::optional<double> output_audio;
    std::optional<double> reasoning;
    std::vector<CostTier> tiers;
    std::unique_ptr<CostBreakdown> context_over_200k;

    CostBreakdown() = default;
    CostBreakdown(const CostBreakdown& other) { *this = other; }
    CostBreakdown(CostBreakdown&&) noexcept = default;
    CostBreakdown& operator=(const CostBreakdown& other);
    CostBreakdown& operator=(CostBreakdown&&) noexcept = default;
    CostBreakdown clone() const { return *this; }
    bool operator==(const CostBreakdown& other) const;
};

// A named variant of a model with its own prices and request additions.
struct ExperimentalMode {
    std::optional<CostBreakdown> cost;
    std::map<std::string, nlohmann::json> provider_body;
    std::map<std::string, std::string> provider_headers;
    bool operator==(const ExperimentalMode&) const = default;
};

// The model's own client package and API base where they differ from its provider's.
struct ProviderOverride {
    std::optional<std::string> npm;
    std::optional<std::string> api;
    bool operator==(const ProviderOverride&) const = default;
};

enum class ModelStatus : std::uint8_t { Active, Beta, Alpha, Deprecated };
// "Active", "Beta", "Alpha", "Deprecated".
std::string_view debug_name(ModelStatus status);

enum class Modality : std::uint8_t { Text, Audio, Image, Video, Pdf };

// Whether reasoning is interleaved with output (flag form), or the message field carrying it.
struct InterleavedReasoning {
    struct Field {
        std::string field;
        bool operator==(const Field&) const = default;
    };
    std::variant<bool, Field> value;
    bool operator==(const InterleavedReasoning&) const = default;
};

// What the catalog knows about one model as offered by one provider.
struct ModelEntry {
    ModelInfo info;
    std::optional<std::string> family;
    ModelStatus status = ModelStatus::Active;
    std::optional<std::string> release_date;
    std::optional<std::string> last_updated;
    std::optional<std::string> knowledge;
    bool open_weights = false;
    bool tool_calling = false;
    bool reasoning = false;
    bool structured_output = false;
    bool temperature = true;
    bool attachment = false;
    std::optional<InterleavedReasoning> interleaved;
    std::vector<Modality> modalities_input;
    std::vector<Modality> modalities_output;
    std::optional<double> cost_input;
    std::optional<double> cost_output;
    std::optional<double> cost_cache_read;
    std::optional<double> cost_cache_write;
    CostBreakdown cost;
    std::optional<ProviderOverride> provider_override;
    std::unordered_map<std::string, ExperimentalMode> experimental_modes;
    std::unordered_map<std::string, nlohmann::json> options;
    std::unordered_map<std::string, std::string> headers;

    // Whether the model takes images.
    bool vision() const;
    bool operator==(const ModelEntry&) const = default;
};

namespace catalog_json {

using core::json::Node;
using core::json::Read;

Read<CostTierCondition> read_tier_condition(const Node& node);
Read<CostTier> read_tier(const Node& node);
Read<CostBreakdown> read_cost(const Node& node);
Read<ExperimentalMode> read_experimental_mode(const Node& node);
Read<ProviderOverride> read_provider_override(const Node& node);
Read<ModelStatus> read_status(const Node& node);
Read<Modality> read_modality(const Node& node);
Read<InterleavedReasoning> read_interleaved(const Node& node);
Read<ModelEntry> read_entry(const Node& node);
// Entry key to entry, as the catalog cache file's second form holds them.
Read<std::unordered_map<std::string, ModelEntry>> read_entry_map(const Node& node);

std::string_view to_text(ModelStatus status);
std::string_view to_text(Modality modality);

nlohmann::ordered_json to_json(const CostTierCondition& condition);
nlohmann::ordered_json to_json(const CostTier& tier);
nlohmann::ordered_json to_json(const CostBreakdown& cost);
nlohmann::ordered_json to_json(const ExperimentalMode& mode);
nlohmann::ordered_json to_json(const ProviderOverride& record);
nlohmann::ordered_json to_json(const ModelEntry& entry);

// A whole text read as one entry; errors carry the position.
[[nodiscard]] std::expected<ModelEntry, std::string> parse_entry(std::string_view text);
// Compact text, keys in field order.
std::string entry_text(const ModelEntry& entry);

}  // namespace catalog_json

namespace model_registry {

// `over`'s prices key by key over `base`'s; tiers replaced whole; the over-200k records merged alike.
CostBreakdown merge_cost(const CostBreakdown& base, const CostBreakdown& over);

}  // namespace model_registry
}  // namespace radaviz::api
