#include "radaviz/core/provider_config.hpp"

namespace radaviz::core::config {
namespace {

using json::assign;
using json::assign_optional;
using json::Field;
using json::Node;
using json::Read;

Read<std::map<std::string, nlohmann::json>> read_options(const Node& node) {
    if (!node.is_object())
        return std::unexpected(json::invalid_type(node, "a map"));
    std::map<std::string, nlohmann::json> out;
    for (std::size_t i = 0; i < node.items.size(); ++i)
        out.insert_or_assign(node.keys[i], json::to_value(node.items[i]));
    return out;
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
    P config;
    if (auto done = json::read_record<P>(node, config, fields, {"struct ProviderConfig", 2}); !done)
        return std::unexpected(std::move(done).error());
    return config;
}

nlohmann::ordered_json to_json(const ProviderConfig& config) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["api_key"] = optional_json(config.api_key);
    out["api_base"] = optional_json(config.api_base);
    out["enabled"] = config.enabled;
    out["models_whitelist"] = config.models_whitelist;
    out["models_blacklist"] = config.models_blacklist;
    nlohmann::ordered_json options = nlohmann::ordered_json::object();
    for (const auto& [name, value] : config.options)
        options[name] = nlohmann::ordered_json(value);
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
    M override_;
    if (auto done = json::read_record<M>(node, override_, fields, {"struct ModelOverride", 0}); !done)
        return std::unexpected(std::move(done).error());
    return override_;
}

nlohmann::ordered_json to_json(const ModelOverride& override_) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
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
    return read_record_map<ProviderConfig>(node, read_provider_config);
}

Read<std::map<std::string, ModelOverride>> read_model_override_map(const Node& node) {
    return read_record_map<ModelOverride>(node, read_model_override);
}

}  // namespace radaviz::core::config
