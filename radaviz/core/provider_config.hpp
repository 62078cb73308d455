#pragma once

#include "radaviz/core/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace radaviz::core::config {

// The user's settings for one provider ("provider_configs" / "providers" entries).
struct ProviderConfig {
    std::optional<std::string> api_key;   // may hold "{env:NAME}" references
    std::optional<std::string> api_base;  // may hold "{env:NAME}" references
    bool enabled = true;                  // false: no key and no base URL are resolved
    std::vector<std::string> models_whitelist;
    std::vector<std::string> models_blacklist;
    std::map<std::string, nlohmann::json> options;  // provider-specific settings
    std::optional<std::uint64_t> request_timeout_secs;  // 0 counts as absent

    static ProviderConfig make_default() { return {}; }
    bool operator==(const ProviderConfig&) const = default;
};

// Corrections of the model catalog for one "provider/model".
struct ModelOverride {
    std::optional<std::uint32_t> context_window;
    std::optional<std::uint32_t> max_output_tokens;
    std::optional<std::string> name;
    std::optional<std::string> release_date;
    std::optional<std::string> status;
    bool operator==(const ModelOverride&) const = default;
};

json::Read<ProviderConfig> read_provider_config(const json::Node& node);
nlohmann::ordered_json to_json(const ProviderConfig& config);
json::Read<ModelOverride> read_model_override(const json::Node& node);
nlohmann::ordered_json to_json(const ModelOverride& override_);

// Maps from text to a record; a name given twice keeps the later value.
json::Read<std::map<std::string, ProviderConfig>> read_provider_map(const json::Node& node);
json::Read<std::map<std::string, ModelOverride>> read_model_override_map(const json::Node& node);

}  // namespace radaviz::core::config
