#include "radaviz/core/auth_store.hpp"
#include "radaviz/core/config.hpp"
#include "radaviz/core/env.hpp"
#include "radaviz/core/output_styles.hpp"

namespace radaviz::core::config {
namespace {

// Enough for any real configuration; a chain of variables that refers back to itself stops here.
constexpr std::size_t max_env_replacements = 1024;
constexpr std::size_t max_substituted_bytes = 1 << 20;

bool is_set(const std::optional<std::string>& text) {
    return text && !text->empty();
}

const ProviderConfig* entry_for(const Config& config, std::string_view provider) {
    auto it = config.provider_configs.find(std::string(provider));
    return it == config.provider_configs.end() ? nullptr : &it->second;
}

}  // namespace

std::string substitute_env_vars(std::string_view input) {
    std::string text(input);
    for (std::size_t replacements = 0; replacements < max_env_replacements; ++replacements) {
        std::size_t open = text.find("{env:");
        if (open == std::string::npos)
            break;
        std::size_t close = text.find('}', open);
        if (close == std::string::npos)
            break;
        std::string name = text.substr(open + 5, close - open - 5);
        std::string value = env_value(name).value_or(std::string());
        text.replace(open, close + 1 - open, value);
        if (text.size() > max_substituted_bytes)
            break;
    }
    return text;
}

std::string Config::selected_provider_id() const {
    if (provider)
        return *provider;
    if (model) {
        if (auto slash = model->find('/'); slash != std::string::npos)
            return model->substr(0, slash);
    }
    return std::string(default_provider_id);
}

std::string Config::effective_model() const {
    if (model)
        return *model;
    if (provider)
        return std::string(default_model_for_provider(std::string_view(*provider)));
    return std::string(default_model_for_provider(std::nullopt));
}

std::optional<std::string> Config::resolve_provider_api_key(std::string_view provider_id) const {
    const ProviderConfig* entry = entry_for(*this, provider_id);
    if (entry != nullptr && !entry->enabled)
        return std::nullopt;
    if (provider_id == selected_provider_id() && is_set(api_key))
        return substitute_env_vars(*api_key);
    if (entry != nullptr && is_set(entry->api_key))
        return substitute_env_vars(*entry->api_key);
    for (std::string_view var : api_key_env_vars_for_provider(provider_id)) {
        if (auto value = env_nonempty(std::string(var)))
            return substitute_env_vars(*value);
    }
    if (auto stored = AuthStore::load().api_key_for(provider_id))
        return substitute_env_vars(*stored);
    return std::nullopt;
}

std::optional<std::string> Config::resolve_api_key() const {
    return resolve_provider_api_key(selected_provider_id());
}

std::optional<std::string> Config::resolve_anthropic_api_key() const {
    if (is_set(api_key))
        return substitute_env_vars(*api_key);
    if (const ProviderConfig* entry = entry_for(*this, "anthropic"); entry != nullptr && is_set(entry->api_key))
        return substitute_env_vars(*entry->api_key);
    if (auto value = env_nonempty("ANTHROPIC_API_KEY"))
        return substitute_env_vars(*value);
    return std::nullopt;
}

std::optional<std::string> Config::resolve_provider_api_base(std::string_view provider_id) const {
    const ProviderConfig* entry = entry_for(*this, provider_id);
    if (entry != nullptr && !entry->enabled)
        return std::nullopt;
    if (entry != nullptr && is_set(entry->api_base))
        return substitute_env_vars(*entry->api_base);
    if (auto var = api_base_env_var_for_provider(provider_id)) {
        if (auto value = env_nonempty(std::string(*var)))
            return substitute_env_vars(*value);
    }
    if (auto base = default_api_base_for_provider(provider_id))
        return substitute_env_vars(*base);
    return std::nullopt;
}

std::string Config::resolve_api_base() const {
    if (auto base = resolve_provider_api_base(selected_provider_id()))
        return *base;
    return resolve_anthropic_api_base();
}

std::string Config::resolve_anthropic_api_base() const {
    if (auto base = resolve_provider_api_base("anthropic"))
        return *base;
    return std::string(anthropic_public_api_base);
}

std::uint64_t Config::resolve_request_timeout_secs(std::string_view provider_id) const {
    if (const ProviderConfig* entry = entry_for(*this, provider_id);
        entry != nullptr && entry->request_timeout_secs.value_or(0) != 0)
        return *entry->request_timeout_secs;
    if (request_timeout_secs.value_or(0) != 0)
        return *request_timeout_secs;
    return default_request_timeout_secs;
}

std::optional<EffortLevel> Config::effective_effort_level() const {
    if (!effort)
        return std::nullopt;
    return EffortLevel::from_str(*effort);
}

OutputStyle Config::effective_output_style() const {
    if (!output_style)
        return OutputStyle::Default;
    return OutputStyle::from_str(*output_style);
}

std::optional<std::string> Config::resolve_output_style_prompt() const {
    std::string name = output_style.value_or("default");
    auto style = output_styles::find_style(output_styles::all_styles(Settings::config_dir()), name);
    if (!style)
        return std::nullopt;
    for (char c : style->prompt) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')
            return style->prompt;
    }
    return std::nullopt;
}

}  // namespace radaviz::core::config
