#include "radaviz/core/provider_config.hpp"

#include "radaviz/core/record_json.hpp"

namespace radaviz::core::config {
namespace {

Read<std::map<std::string, nlohmann::json>> read_options(const Node& node) {
    return json::read_map<nlohmann::json>(node, json::read_any);
}

}  // namespace

Read<ProviderConfig> read_provider_config(const Node& node) {
    using P = ProviderConfig;
    static constexpr Field<P> fields[] = {
        {"api_key", "", false, &assign_optional<&P::api_key, P, json::read_string>},
        {"api_base", "", false, &assign_optional<&P::api_base, P, json::read_string>},
        {"enabled", "", false, &assign<&P::enabled, P, json::read_bool>},
        {"models_whitelist", "", false, &assign<&P::models_whitelist, P, json::read_string_list>},
        {"models_blacklist", "", false, &assign<&P::models_blacklist, P, json::read_string_list>},
        {"options", "", false, &assign<&P::options, P, read_options>},
        {"requestTimeoutSecs", "request_timeout_secs", false,
         &assign_optional<&P::request_timeout_secs, P, json::read_u64>},
    };
    return json::read_record_as<P>(node, fields, {"struct ProviderConfig", 2});
}

Json to_json(const ProviderConfig& config) {
    Json out = Json::object();
    out["api_key"] = optional_json(config.api_key);
    out["api_base"] = optional_json(config.api_base);
    out["enabled"] = config.enabled;
    out["models_whitelist"] = config.models_whitelist;
    out["models_blacklist"] = config.models_blacklist;
    Json options = Json::object();
    for (const auto& [name, value] : config.options)
        options[name] = Json(value);
    out["options"] = std::move(options);
    if (config.request_timeout_secs)
        out["requestTimeoutSecs"] = *config.request_timeout_secs;
    return out;
}

Read<ModelOverride> read_model_override(const Node& node) {
    using M = ModelOverride;
    static constexpr Field<M> fields[] = {
        {"contextWindow", "context_window", false, &assign_optional<&M::context_window, M, json::read_u32>},
        {"maxOutputTokens", "max_output_tokens", false, &assign_optional<&M::max_output_tokens, M, json::read_u32>},
        {"name", "", false, &assign_optional<&M::name, M, json::read_string>},
        {"releaseDate", "release_date", false, &assign_optional<&M::release_date, M, json::read_string>},
        {"status", "", false, &assign_optional<&M::status, M, json::read_string>},
    };
    return json::read_record_as<M>(node, fields, {"struct ModelOverride", 0});
}

Json to_json(const ModelOverride& override_) {
    Json out = Json::object();
    if (override_.context_window)
        out["contextWindow"] = *override_.context_window;
    if (override_.max_output_tokens)
        out["maxOutputTokens"] = *override_.max_output_tokens;
    if (override_.name)
        out["name"] = *override_.name;
    if (override_.release_date)
        out["releaseDate"] = *override_.release_date;
    if (override_.status)
        out["status"] = *override_.status;
    return out;
}

Read<std::map<std::string, ProviderConfig>> read_provider_map(const Node& node) {
    return json::read_map<ProviderConfig>(node, read_provider_config);
}

Read<std::map<std::string, ModelOverride>> read_model_override_map(const Node& node) {
    return json::read_map<ModelOverride>(node, read_model_override);
}

}  // namespace radaviz::core::config
