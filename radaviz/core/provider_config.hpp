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

// Reads every value of a JSON object with `read`; later duplicates win.
template <class T, class F>
json::Read<std::map<std::string, T>> read_record_map(const json::Node& node, F read) {
    if (!node.is_object())
        return std::unexpected(json::invalid_type(node, "a map"));
    std::map<std::string, T> out;
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        auto value = read(node.items[i]);
        if (!value)
            return std::unexpected(std::move(value).error());
        out.insert_or_assign(node.keys[i], std::move(*value));
    }
    return out;
}

// Writes a map of records as a JSON object (keys in ascending order).
template <class T>
nlohmann::ordered_json map_to_json(const std::map<std::string, T>& map) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [name, value] : map)
        out[name] = to_json(value);
    return out;
}

// null for none, the value otherwise.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
    if (!value)
        return nullptr;
    return nlohmann::ordered_json(*value);
}

}  // namespace radaviz::core::config
