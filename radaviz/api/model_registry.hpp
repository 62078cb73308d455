#pragma once

#include "radaviz/api/catalog_snapshot.hpp"
#include "radaviz/api/model_catalog.hpp"
#include "radaviz/core/cost.hpp"
#include "radaviz/core/provider_config.hpp"
#include "util/result.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace radaviz::api {

// The engine's model catalog: the built-in snapshot, then a catalog cache file, then configured
// overrides. Completed by its creator, then shared read-only.
class ModelRegistry {
public:
    // Holds the built-in snapshot (empty when it does not parse).
    ModelRegistry();
    // Holds the given tables (tests, benchmarks).
    explicit ModelRegistry(CatalogTables tables);

    // Takes in a cache file (the snapshot's format, or entry key -> entry) when it reads; nothing otherwise.
    void load_cache(const std::filesystem::path& path);
    // Takes in a cache document already in memory; false when it was not used.
    bool load_cache_text(std::string_view text);
    void merge_entries(std::unordered_map<std::string, ModelEntry> entries);
    // Keeps the overrides (keyed "provider/model") and applies every kept override.
    void apply_model_overrides(const std::map<std::string, core::config::ModelOverride>& overrides);

    const ModelEntry* get(std::string_view provider, std::string_view model) const;
    // The first entry with a usable context window (at least 8192) for a model as users write it.
    const ModelEntry* resolve_entry(std::string_view provider, std::string_view model) const;
    std::optional<std::string> find_provider_for_model(std::string_view model) const;

    const std::unordered_map<std::string, ModelEntry>& entries() const { return entries_; }
    const std::unordered_map<std::string, ProviderEntry>& providers() const { return providers_; }

private:
    std::unordered_map<std::string, ModelEntry> entries_;
    std::unordered_map<std::string, ProviderEntry> providers_;
    std::map<std::string, core::config::ModelOverride> overrides_;
};

namespace model_registry {

// The smallest context window resolution accepts.
inline constexpr std::uint32_t min_usable_context_window = 8192;

void apply_overrides_to_entries(std::unordered_map<std::string, ModelEntry>& entries,
                                const std::map<std::string, core::config::ModelOverride>& overrides);
// "zen" and "opencode" -> "opencode-zen", "qwen" -> "alibaba", "openai-codex" -> "codex".
std::string_view catalog_alias(std::string_view provider);

// The catalog's prices of a model (from its price record), or none.
std::optional<core::ModelPricing> catalog_pricing(const ModelRegistry* registry, std::string_view provider,
                                                  std::string_view model);
// Subscription mode for subscription providers; otherwise the catalog's prices, else the built-in table.
void apply_session_cost_pricing(core::CostTracker& tracker, const ModelRegistry* registry, std::string_view provider,
                                std::string_view model, bool anthropic_subscription);

// ---- the catalog cache file ----

// "$XDG_CACHE_HOME/radaviz/models.json" (an absolute XDG_CACHE_HOME only), else "~/.cache/radaviz/models.json".
std::filesystem::path catalog_cache_path();
// Where the catalog is refreshed from: RADAVIZ_MODELS_URL when set and not empty, else the public database.
std::string catalog_base_url();
inline constexpr std::string_view default_catalog_base_url = "https://models.dev";
inline constexpr std::chrono::hours catalog_cache_max_age{24};

// Downloads "<base_url>/api.json", checks that it reads as a catalog with at least one model, and
// replaces the cache file atomically. The number of model entries it holds.
[[nodiscard]] rudevezivi::util::Result<std::size_t> refresh_catalog_cache(std::string_view base_url,
                                                                           const std::filesystem::path& path);
// True when the file is missing or older than `max_age`.
bool catalog_cache_is_stale(const std::filesystem::path& path, std::chrono::seconds max_age);

// The process-wide catalog: the snapshot and the cache file as found at the first call.
std::shared_ptr<const ModelRegistry> model_catalog();

}  // namespace model_registry
}  // namespace radaviz::api
