#include "radaviz/api/registry.hpp"

#include "radaviz/api/providers/anthropic.hpp"
#include "radaviz/api/providers/chat_constructors.hpp"
#include "radaviz/api/providers/minimax.hpp"
#include "radaviz/api/providers/vendor_constructors.hpp"
#include "radaviz/core/auth_store.hpp"
#include "radaviz/core/config.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace radaviz::api {

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> env_nonempty(const char* name) {
    auto value = env_value(name);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

struct Preset {
    std::string_view id;
    std::initializer_list<std::string_view> aliases;
};

// The OpenAI-compatible presets and the other ids that name them.
const Preset presets[] = {
    {"xai", {}},          {"zai", {}},          {"groq", {}},           {"qwen", {"alibaba"}},
    {"crof", {}},         {"zhipuai", {"zhipu"}}, {"vultr", {"vultr-ai"}}, {"ollama", {}},
    {"venice", {}},       {"nvidia", {}},       {"nebius", {}},         {"novita", {}},
    {"mistral", {}},      {"baseten", {}},      {"upstage", {}},        {"stepfun", {}},
    {"routing", {}},      {"lm-studio", {"lmstudio"}}, {"llama-cpp", {"llamacpp", "llama-server"}},
    {"deepseek", {}},     {"cerebras", {}},     {"moonshotai", {"moonshot"}}, {"ovhcloud", {}},
    {"scaleway", {}},     {"friendli", {}},     {"deepinfra", {}},      {"sambanova", {}},
    {"fireworks", {}},    {"synthetic", {}},    {"together-ai", {"togetherai"}}, {"perplexity", {}},
    {"openrouter", {}},   {"neuralwatt", {}},   {"huggingface", {}},    {"siliconflow", {}},
    {"opencode-go", {}},  {"opencode-zen", {}},
};

// The key variables that register a provider from the environment, in order.
struct EnvRow {
    const char* variable;
    std::string_view provider;
};
const EnvRow env_rows[] = {
    {"DEEPSEEK_API_KEY", "deepseek"},    {"GROQ_API_KEY", "groq"},           {"XAI_API_KEY", "xai"},
    {"OPENROUTER_API_KEY", "openrouter"}, {"TOGETHER_API_KEY", "together-ai"}, {"PERPLEXITY_API_KEY", "perplexity"},
    {"CEREBRAS_API_KEY", "cerebras"},    {"DEEPINFRA_API_KEY", "deepinfra"}, {"VENICE_API_KEY", "venice"},
    {"DASHSCOPE_API_KEY", "qwen"},       {"MISTRAL_API_KEY", "mistral"},     {"SAMBANOVA_API_KEY", "sambanova"},
    {"HF_TOKEN", "huggingface"},         {"MINIMAX_API_KEY", "minimax"},     {"NVIDIA_API_KEY", "nvidia"},
    {"SILICONFLOW_API_KEY", "siliconflow"}, {"MOONSHOT_API_KEY", "moonshotai"}, {"ZHIPU_API_KEY", "zhipuai"},
    {"ZAI_API_KEY", "zai"},              {"NEBIUS_API_KEY", "nebius"},       {"NOVITA_API_KEY", "novita"},
    {"OVHCLOUD_API_KEY", "ovhcloud"},    {"SCALEWAY_API_KEY", "scaleway"},   {"VULTR_API_KEY", "vultr"},
    {"BASETEN_API_KEY", "baseten"},      {"FRIENDLI_TOKEN", "friendli"},     {"UPSTAGE_API_KEY", "upstage"},
    {"STEPFUN_API_KEY", "stepfun"},      {"FIREWORKS_API_KEY", "fireworks"}, {"OPENCODE_API_KEY", "opencode-go"},
};

constexpr std::string_view own_constructor_ids[] = {"free",    "codex",         "azure",          "openai",
                                                    "google",  "cohere",        "minimax",        "anthropic",
                                                    "openai-codex", "custom-openai", "github-copilot", "amazon-bedrock"};

template <class... Args, class F>
SharedProvider call(const F& constructor, Args&&... args) {
    if (!constructor)
        return nullptr;
    return constructor(std::forward<Args>(args)...);
}

SharedProvider preset(std::string_view id, std::optional<std::string> key = std::nullopt,
                      std::optional<std::string> base_url = std::nullopt) {
    auto canonical = registry::openai_compat_preset_id(id);
    if (!canonical)
        return nullptr;
    return call(provider_constructors().openai_compat, *canonical, std::move(key), std::move(base_url));
}

SharedProvider minimax(std::string key, std::optional<std::string> base_url, std::optional<std::string> tier) {
    if (!MinimaxProvider::is_sendable_key(key)) {
        spdlog::warn("radaviz_api::registry: MiniMax key holds a control character; provider not registered");
        return nullptr;
    }
    try {
        MinimaxProvider provider(std::move(key));
        if (base_url)
            provider = std::move(provider).with_base_url(std::move(*base_url));
        if (tier)
            provider = std::move(provider).with_service_tier(std::move(*tier));
        return std::make_shared<const MinimaxProvider>(std::move(provider));
    } catch (const std::exception& error) {
        spdlog::warn("radaviz_api::registry: MiniMax provider not built error={}", error.what());
        return nullptr;
    }
}

SharedProvider anthropic(ClientConfig config) {
    auto built = AnthropicProvider::from_config(std::move(config));
    if (!built) {
        spdlog::warn("radaviz_api::registry: Anthropic provider not built error={}", built.error());
        return nullptr;
    }
    return std::move(*built);
}

// A non-empty JSON string option of a provider's entry.
std::optional<std::string> text_option(const core::config::Config& config, std::string_view id, const char* key) {
    auto entry = config.provider_configs.find(std::string(id));
    if (entry == config.provider_configs.end())
        return std::nullopt;
    auto option = entry->second.options.find(key);
    if (option == entry->second.options.end() || !option->second.is_string())
        return std::nullopt;
    auto text = option->second.get<std::string>();
    if (text.empty())
        return std::nullopt;
    return text;
}

std::string_view canonical_local_id(std::string_view id) {
    if (id == "llama-server" || id == "llamacpp")
        return "llama-cpp";
    if (id == "lmstudio")
        return "lm-studio";
    return id;
}

}  // namespace

const std::vector<FreeUpstream>& free_upstreams() {
    static const std::vector<FreeUpstream> rows = {
        {"groq", "Groq", "https://console.groq.com/keys", "llama-3.3-70b-versatile", "fast — Llama 3.3, GPT-OSS, Qwen3"},
        {"cerebras", "Cerebras", "https://cloud.cerebras.ai", "qwen-3-235b-a22b-instruct-2507", "wafer-scale — Qwen3 235B"},
        {"google", "Google Gemini", "https://aistudio.google.com/apikey", "gemini-2.5-flash", "Gemini 2.5 Flash"},
        {"mistral", "Mistral", "https://console.mistral.ai/api-keys", "mistral-large-latest",
         "Large · Medium · Codestral · Devstral"},
        {"sambanova", "SambaNova", "https://cloud.sambanova.ai/apis", "Meta-Llama-3.3-70B-Instruct",
         "DeepSeek V3 · Llama 4 · Gemma 3"},
        {"nvidia", "NVIDIA NIM", "https://build.nvidia.com", "meta/llama-3.3-70b-instruct", "NIM endpoints (trial)"},
        {"cohere", "Cohere", "https://dashboard.cohere.com/api-keys", "command-r-plus", "Command R+ (trial)"},
        {"openrouter", "OpenRouter", "https://openrouter.ai/keys", "openrouter/free",
         "19 free-tier models — $10 top-up lifts caps"},
        {"opencode-zen", "OpenCode Zen", "https://opencode.ai/auth", "minimax-m2.5-free", "MiniMax M2.5 · Big Pickle · Ring 2.6"},
        {"zai", "Z.ai", "https://z.ai/manage-apikey/apikey-list", "glm-4.6", "GLM-4.6 · GLM-4.7"},
        {"zhipuai", "Zhipu", "https://open.bigmodel.cn/usercenter/apikeys", "glm-4.5", "GLM-4.5 (CN endpoint)"},
    };
    return rows;
}

ProviderConstructors& provider_constructors() {
    static ProviderConstructors constructors = with_vendor_constructors(chat_provider_constructors());
    return constructors;
}

namespace registry {

std::optional<std::string_view> openai_compat_preset_id(std::string_view id) {
    for (const Preset& row : presets) {
        if (row.id == id)
            return row.id;
        for (std::string_view alias : row.aliases) {
            if (alias == id)
                return row.id;
        }
    }
    return std::nullopt;
}

bool is_known_provider_id(std::string_view id) {
    if (openai_compat_preset_id(id))
        return true;
    for (std::string_view own : own_constructor_ids) {
        if (own == id)
            return true;
    }
    return false;
}

std::optional<std::string> resolve_provider_api_base(const core::config::Config& config, std::string_view id) {
    auto base = config.resolve_provider_api_base(id);
    if (!base)
        return std::nullopt;
    std::string url = std::move(*base);
    if (id == "openai") {
        while (!url.empty() && url.back() == '/')
            url.pop_back();
        while (url.ends_with("/v1"))
            url.resize(url.size() - 3);
        return url;
    }
    if (openai_compat_preset_id(id)) {
        while (!url.empty() && url.back() == '/')
            url.pop_back();
        if (!url.ends_with("/v1"))
            url += "/v1";
        return url;
    }
    return url;
}

SharedProvider provider_from_key(std::string_view id, std::string key) {
    if (openai_compat_preset_id(id))
        return preset(id, std::move(key));
    const ProviderConstructors& make = provider_constructors();
    if (id == "free")
        return build_free_provider();
    if (id == "codex" || id == "openai-codex")
        return call(make.codex_from_stored);
    if (id == "openai")
        return call(make.openai, std::move(key), std::optional<std::string>());
    if (id == "google")
        return call(make.google, std::move(key));
    if (id == "cohere")
        return call(make.cohere, std::move(key));
    if (id == "minimax")
        return minimax(std::move(key), std::nullopt, std::nullopt);
    if (id == "anthropic") {
        ClientConfig config = ClientConfig::defaults();
        config.api_key = std::move(key);
        return anthropic(std::move(config));
    }
    if (id == "custom-openai") {
        std::optional<std::string> preset_key;
        if (!key.empty())
            preset_key = std::move(key);
        return call(make.openai_compat, std::string_view("custom-openai"), std::move(preset_key),
                    std::optional<std::string>());
    }
    if (id == "github-copilot")
        return call(make.copilot, std::move(key));
    return nullptr;
}

SharedProvider provider_from_config(const core::config::Config& config, std::string_view id) {
    auto entry = config.provider_configs.find(std::string(id));
    if (entry != config.provider_configs.end() && !entry->second.enabled)
        return nullptr;
    std::optional<std::string> key = config.resolve_provider_api_key(id);
    std::optional<std::string> base = resolve_provider_api_base(config, id);
    if (base && base->empty())
        base.reset();
    const ProviderConstructors& make = provider_constructors();

    if (id == "xai" || id == "groq" || id == "deepseek" || id == "openrouter")
        return preset(id, std::move(key), std::move(base));
    if (id == "ollama" || id == "lmstudio" || id == "lm-studio" || id == "llamacpp" || id == "llama-cpp" ||
        id == "llama-server")
        return preset(id, std::nullopt, std::move(base));
    if (id == "openai")
        return call(make.openai, key.value_or(""), std::move(base));
    if (id == "azure") {
        if (!key)
            return nullptr;
        auto resource = text_option(config, id, "resource_name");
        if (!resource)
            resource = env_nonempty("AZURE_RESOURCE_NAME");
        if (!resource)
            return nullptr;
        return call(make.azure, std::move(*resource), std::move(*key));
    }
    if (id == "google" || id == "cohere" || id == "github-copilot") {
        if (!key)
            return nullptr;
        if (base) {
            const auto& at = id == "google" ? make.google_at : id == "cohere" ? make.cohere_at : make.copilot_at;
            if (at)
                return at(std::move(*key), std::move(*base));
        }
        const auto& constructor = id == "google" ? make.google : id == "cohere" ? make.cohere : make.copilot;
        return call(constructor, std::move(*key));
    }
    if (id == "minimax") {
        if (!key)
            return nullptr;
        return minimax(std::move(*key), std::move(base), text_option(config, id, "service_tier"));
    }
    if (id == "codex" || id == "openai-codex")
        return call(make.codex_from_stored);
    if (id == "free")
        return build_free_provider();
    if (id == "anthropic")
        return nullptr;
    if (!key)
        return nullptr;
    return provider_from_key(id, std::move(*key));
}

SharedProvider runtime_provider_for(std::string_view id) {
    if (id == "free")
        return build_free_provider();
    if (id == "codex" || id == "openai-codex")
        return call(provider_constructors().codex_from_stored);
    if (id == "ollama" || id == "lmstudio" || id == "lm-studio" || id == "llamacpp" || id == "llama-cpp" ||
        id == "llama-server")
        return preset(id);
    auto key = core::AuthStore::load().api_key_for(id);
    if (!key || key->empty())
        return nullptr;
    return provider_from_key(id, std::move(*key));
}

SharedProvider build_free_provider() {
    const core::AuthStore store = core::AuthStore::load();
    const ProviderConstructors& make = provider_constructors();
    std::vector<FreeEntry> entries;
    for (const FreeUpstream& row : free_upstreams()) {
        auto key = store.api_key_for(row.id);
        if (row.id == "opencode-zen" && !key)
            key = store.api_key_for("opencode-go");
        if (!key)
            continue;
        if (key->find_first_not_of(" \t\n\r\f\v") == std::string::npos)
            continue;
        SharedProvider provider;
        if (row.id == "google")
            provider = call(make.google, *key);
        else if (row.id == "cohere")
            provider = call(make.cohere, *key);
        else
            provider = preset(row.id, *key);
        if (!provider)
            continue;
        entries.push_back(FreeEntry{row, std::move(provider)});
    }
    if (entries.empty())
        return nullptr;
    return call(make.free, std::move(entries));
}

}  // namespace registry

void ProviderRegistry::register_provider(SharedProvider provider) {
    if (!provider)
        return;
    std::string id = provider->id().str();
    providers_.insert_or_assign(std::move(id), std::move(provider));
}

SharedProvider ProviderRegistry::get(std::string_view id) const {
    if (auto found = providers_.find(id); found != providers_.end())
        return found->second;
    std::string_view canonical = canonical_local_id(id);
    if (canonical != id) {
        if (auto found = providers_.find(canonical); found != providers_.end())
            return found->second;
    }
    return nullptr;
}

void ProviderRegistry::set_default(std::string_view id) {
    std::string_view canonical = canonical_local_id(id);
    if (providers_.find(canonical) == providers_.end()) {
        const std::string message = fmt::format("set_default: provider '{}' is not registered", canonical);
        spdlog::critical("{}", message);
        std::fprintf(stderr, "%s\n", message.c_str());
        std::abort();
    }
    default_id_ = ProviderId(std::string(canonical));
}

std::vector<std::string> ProviderRegistry::ids() const {
    std::vector<std::string> out;
    out.reserve(providers_.size());
    for (const auto& [id, provider] : providers_)
        out.push_back(id);
    return out;
}

ProviderRegistry ProviderRegistry::with_anthropic(ClientConfig config) {
    ProviderRegistry registry;
    registry.register_provider(anthropic(std::move(config)));
    return registry;
}

ProviderRegistry& ProviderRegistry::with_openai_if_key_set() {
    if (auto key = env_value("OPENAI_API_KEY"))
        register_provider(call(provider_constructors().openai, std::move(*key), std::optional<std::string>()));
    return *this;
}

ProviderRegistry& ProviderRegistry::with_google_if_key_set() {
    auto key = env_value("GOOGLE_API_KEY");
    if (!key)
        key = env_value("GOOGLE_GENERATIVE_AI_API_KEY");
    if (key)
        register_provider(call(provider_constructors().google, std::move(*key)));
    return *this;
}

ProviderRegistry& ProviderRegistry::with_cohere_if_key_set() {
    register_provider(call(provider_constructors().cohere_from_env));
    return *this;
}

ProviderRegistry& ProviderRegistry::with_azure_if_configured() {
    register_provider(call(provider_constructors().azure_from_env));
    return *this;
}

ProviderRegistry& ProviderRegistry::with_bedrock_if_configured() {
    register_provider(call(provider_constructors().bedrock_from_env));
    return *this;
}

ProviderRegistry& ProviderRegistry::with_copilot_if_configured() {
    if (auto token = env_value("GITHUB_TOKEN"))
        register_provider(call(provider_constructors().copilot, std::move(*token)));
    return *this;
}

ProviderRegistry& ProviderRegistry::with_codex_if_configured() {
    register_provider(call(provider_constructors().codex_from_stored));
    return *this;
}

ProviderRegistry& ProviderRegistry::with_available_providers() {
    for (std::string_view local : {"ollama", "lm-studio", "llama-cpp"})
        register_provider(preset(local));
    for (const EnvRow& row : env_rows) {
        auto value = env_nonempty(row.variable);
        if (!value)
            continue;
        if (row.provider == "minimax")
            register_provider(minimax(std::move(*value), std::nullopt, std::nullopt));
        else
            register_provider(preset(row.provider));
    }
    return *this;
}

ProviderRegistry ProviderRegistry::from_environment(ClientConfig config) {
    ProviderRegistry registry = with_anthropic(std::move(config));
    registry.with_openai_if_key_set()
        .with_google_if_key_set()
        .with_azure_if_configured()
        .with_bedrock_if_configured()
        .with_copilot_if_configured()
        .with_codex_if_configured()
        .with_cohere_if_key_set()
        .with_available_providers();
    return registry;
}

ProviderRegistry ProviderRegistry::from_environment_with_auth_store(ClientConfig config) {
    ProviderRegistry registry = from_environment(std::move(config));
    const core::AuthStore store = core::AuthStore::load();
    for (const auto& [id, credential] : store.credentials) {
        if (registry.get(id))
            continue;
        auto key = store.api_key_for(id);
        if (!key || key->empty())
            continue;
        registry.register_provider(registry::provider_from_key(id, std::move(*key)));
    }
    return registry;
}

ProviderRegistry ProviderRegistry::from_config(const core::config::Config& config, ClientConfig client) {
    std::uint64_t timeout = config.resolve_request_timeout_secs(config.selected_provider_id());
    set_request_timeout_secs(timeout == 0 ? 600 : timeout);
    ProviderRegistry registry = from_environment_with_auth_store(std::move(client));
    const std::string selected = config.selected_provider_id();
    std::vector<std::string> ids;
    for (const auto& [id, entry] : config.provider_configs)
        ids.push_back(id);
    if (std::find(ids.begin(), ids.end(), selected) == ids.end())
        ids.push_back(selected);
    for (const std::string& id : ids)
        registry.register_provider(registry::provider_from_config(config, id));
    if (registry.get(selected))
        registry.set_default(selected);
    return registry;
}

}  // namespace radaviz::api
