#include "chat/provider_setup.hpp"

#include "radaviz/api/providers/azure.hpp"
#include "radaviz/api/providers/minimax.hpp"
#include "runtime/runtime.hpp"
#include "services/logging.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <mutex>

namespace rudevezivi::radaviz_provider {
namespace {

namespace api = radaviz::api;
namespace logging = services::logging;

constexpr std::string_view kTarget = "rudevezivi::radaviz_provider";

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

bool blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

std::string debug_form(const std::optional<std::string>& text) {
    return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

std::string without_trailing_slashes(std::string_view text) {
    std::string out(trim(text));
    while (out.ends_with('/'))
        out.pop_back();
    return out;
}

// The engine provider kind a protocol text names beyond "openai": MiniMax, Azure OpenAI or an
// OpenAI-compatible preset (under its canonical id).
std::optional<std::string> provider_kind(const std::string& protocol) {
    if (protocol == "minimax" || protocol == "azure" || protocol == "google" || protocol == "cohere" ||
        protocol == "copilot" || protocol == "bedrock" || protocol == "codex")
        return protocol;
    if (protocol == "gemini")
        return std::string("google");
    if (protocol == "github-copilot")
        return std::string("copilot");
    if (protocol == "amazon-bedrock")
        return std::string("bedrock");
    if (auto preset = api::registry::openai_compat_preset_id(protocol))
        return std::string(*preset);
    return std::nullopt;
}

// The Azure resource an endpoint names: the first label of its host.
std::string azure_resource(std::string_view endpoint) {
    auto rest = endpoint;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos)
        rest = rest.substr(scheme + 3);
    return std::string(rest.substr(0, rest.find_first_of(".:/")));
}

util::Result<api::SharedProvider> build_provider(const std::string& kind, const std::string& api_key,
                                                 const std::optional<std::string>& base_url) {
    const std::optional<std::string> base =
        blank(base_url) ? std::nullopt : std::optional<std::string>(without_trailing_slashes(*base_url));
    api::SharedProvider provider;
    if (kind == "minimax") {
        if (!api::MinimaxProvider::is_sendable_key(api_key))
            return util::fail(std::string("the API key holds a control character"));
        try {
            api::MinimaxProvider minimax(api_key);
            if (base)
                minimax = std::move(minimax).with_base_url(*base);
            provider = std::make_shared<const api::MinimaxProvider>(std::move(minimax));
        } catch (const std::exception& error) {
            return util::fail(std::string(error.what()));
        }
    } else if (kind == "azure") {
        if (!base)
            return util::fail(std::string("Azure OpenAI needs the resource's endpoint as its base URL"));
        api::AzureProvider azure(azure_resource(*base), api_key);
        provider = std::make_shared<const api::AzureProvider>(std::move(azure).with_endpoint(*base));
    } else if (kind == "google" || kind == "cohere" || kind == "copilot") {
        // Gemini, Cohere and Copilot: the entry's key (token) at its base URL, else the public address.
        const auto& make = api::provider_constructors();
        const auto& at = kind == "google" ? make.google_at : kind == "cohere" ? make.cohere_at : make.copilot_at;
        const auto& plain = kind == "google" ? make.google : kind == "cohere" ? make.cohere : make.copilot;
        if (base && at)
            provider = at(api_key, *base);
        else if (plain)
            provider = plain(api_key);
    } else if (kind == "bedrock") {
        // AWS credentials (or a bearer token) and the region come from the environment.
        if (const auto& make = api::provider_constructors().bedrock_from_env)
            provider = make();
    } else if (kind == "codex") {
        // The ChatGPT sign-in tokens stored for the account profile.
        if (const auto& make = api::provider_constructors().codex_from_stored)
            provider = make();
    } else if (const auto& make = api::provider_constructors().openai_compat) {
        provider = make(kind, api_key, base);
    }
    if (!provider)
        return util::fail(fmt::format("provider '{}' could not be built", kind));
    return provider;
}

std::mutex& registries_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::shared_ptr<const api::ModelRegistry>, std::less<>>& registries() {
    static std::map<std::string, std::shared_ptr<const api::ModelRegistry>, std::less<>> cache;
    return cache;
}

// The catalog with `entry` also filed under (provider id, model as passed) at window `window`.
std::shared_ptr<const api::ModelRegistry> registry_with_clone(const std::string& provider_id, const std::string& model,
                                                             const std::string& name, api::ModelEntry entry) {
    const auto window = entry.info.context_window;
    const auto source = entry.info.id;
    auto fresh = std::make_shared<api::ModelRegistry>(*model_catalog());
    entry.info.id = model;
    entry.info.provider_id = provider_id;
    entry.info.context_window = window;
    std::unordered_map<std::string, api::ModelEntry> entries;
    entries.emplace(provider_id + "/" + model, std::move(entry));
    fresh->merge_entries(std::move(entries));
    logging::info(kTarget,
                  "[RadavizProvider] context window: provider={}, model=\"{}\" \xE2\x86\x92 {} tokens (from {}:{}, "
                  "capabilities cloned)",
                  provider_id, name, window, "catalog", source);
    return fresh;
}

}  // namespace

std::string normalize_openai_base(std::string_view base_url) {
    std::string out = without_trailing_slashes(base_url);
    while (out.ends_with("/v1"))
        out.resize(out.size() - 3);
    return out;
}

std::string provider_key_for_protocol(const std::string& protocol) {
    if (protocol == "openai")
        return "openai";
    if (auto kind = provider_kind(protocol)) {
        if (*kind == "copilot")
            return "github-copilot";
        if (*kind == "bedrock")
            return "amazon-bedrock";
        return *kind;
    }
    return "anthropic";
}

util::Result<RadavizProviderSetup> build_radaviz_provider_setup(const std::string& api_key,
                                                                const std::optional<std::string>& base_url,
                                                                const std::string& protocol,
                                                                std::string_view effort_level) {
    RadavizProviderSetup setup;
    setup.effort = radaviz::core::EffortLevel::from_str(effort_level).value_or(radaviz::core::EffortLevel::Medium);
    const bool openai = protocol == "openai";
    const auto kind = openai ? std::optional<std::string>("openai") : provider_kind(protocol);

    auto config = api::ClientConfig::defaults();
    config.api_key = api_key;
    config.api_base = !kind && !blank(base_url) ? *base_url : std::string(kAnthropicApiBase);
    while (config.api_base.ends_with('/'))  // "/v1/messages" is appended
        config.api_base.pop_back();
    config.timeout = std::chrono::seconds(600);
    auto client = api::AnthropicClient::create(std::move(config));
    if (!client)
        return util::fail(fmt::format("Failed to create AI client: {}", client.error()));
    setup.client = std::make_shared<api::AnthropicClient>(std::move(*client));
    logging::info(kTarget, "[RadavizProvider] provider setup: protocol={}, effort_level={}, base_url={}", protocol,
                  setup.effort.name(), debug_form(base_url));
    if (!kind)
        return setup;

    radaviz::core::config::ProviderConfig entry;
    entry.api_key = api_key;
    api::SharedProvider provider;
    if (openai) {
        const auto base = normalize_openai_base(blank(base_url) ? kOpenAiApiBase : std::string_view(*base_url));
        entry.api_base = base;
        if (const auto& make = api::provider_constructors().openai)
            provider = make(api_key, base);
        if (!provider)
            return util::fail(std::string("Failed to create AI client: the OpenAI provider could not be built"));
    } else {
        if (!blank(base_url))
            entry.api_base = without_trailing_slashes(*base_url);
        auto built = build_provider(*kind, api_key, base_url);
        if (!built)
            return util::fail(fmt::format("Failed to create AI client: {}", built.error()));
        provider = std::move(*built);
    }
    // The provider's own id names it in the registry and the catalog ("github-copilot", "amazon-bedrock").
    const std::string id = provider->id().str();
    auto registry = std::make_shared<api::ProviderRegistry>();
    registry->register_provider(std::move(provider));
    registry->set_default(id);
    setup.provider_id = id;
    setup.provider_entries.emplace(id, std::move(entry));
    setup.registry = std::move(registry);
    return setup;
}

std::shared_ptr<const api::ModelRegistry> model_catalog() { return api::model_registry::model_catalog(); }

namespace catalog_entry {

std::optional<api::ModelEntry> lookup_by_model(const api::ModelRegistry& catalog, std::string_view model) {
    auto provider = catalog.find_provider_for_model(model);
    if (!provider)
        return std::nullopt;
    if (const auto* entry = catalog.resolve_entry(*provider, model))
        return *entry;
    return std::nullopt;
}

}  // namespace catalog_entry

std::shared_ptr<const api::ModelRegistry> context_window_registry(const std::string& provider_id,
                                                                  const std::string& model) {
    const std::string key = provider_id + "/" + model;
    {
        std::lock_guard lock(registries_mutex());
        if (auto it = registries().find(key); it != registries().end())
            return it->second;
    }
    auto catalog = model_catalog();
    const std::string name(trim(std::string_view(model).substr(0, model.find('#'))));
    std::shared_ptr<const api::ModelRegistry> result = catalog;
    if (catalog->resolve_entry(provider_id, name) == nullptr) {
        std::optional<api::ModelEntry> hit;
        std::string candidate = name;
        for (int cut = 0; cut <= 4 && !hit; ++cut) {
            hit = catalog_entry::lookup_by_model(*catalog, candidate);
            const auto dash = candidate.rfind('-');
            if (dash == std::string::npos)
                break;
            candidate.resize(dash);
        }
        if (hit)
            result = registry_with_clone(provider_id, model, name, std::move(*hit));
        else
            logging::warn(kTarget,
                          "[RadavizProvider] context window unknown: provider={}, model=\"{}\" \xE2\x80\x94 using the "
                          "conservative 100k default (no family guess); add a model override if this model has a "
                          "larger window",
                          provider_id, name);
    }
    std::lock_guard lock(registries_mutex());
    registries().insert_or_assign(key, result);
    return result;
}

std::shared_ptr<radaviz::core::CostTracker> new_priced_cost_tracker(const std::string& provider_id,
                                                                  const std::string& model) {
    auto tracker = radaviz::core::CostTracker::create();
    const auto catalog = model_catalog();
    api::model_registry::apply_session_cost_pricing(*tracker, catalog.get(), provider_id, model, false);
    return tracker;
}

std::optional<std::string> catalog_refresh_url() {
    if (const char* url = std::getenv("RUDEVEZIVI_MODELS_URL"); url != nullptr) {
        const std::string_view text = trim(url);
        if (text.empty() || text == "off")
            return std::nullopt;
        return std::string(text);
    }
    return api::model_registry::catalog_base_url();
}

void start_catalog_refresh() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto url = catalog_refresh_url();
        if (!url) {
            logging::info(kTarget, "[RadavizProvider] model catalog refresh is off");
            return;
        }
        const auto path = api::model_registry::catalog_cache_path();
        if (!api::model_registry::catalog_cache_is_stale(path, api::model_registry::catalog_cache_max_age))
            return;
        auto task = [url = *url, path]() -> boost::asio::awaitable<void> {
            auto job = [url, path] { return api::model_registry::refresh_catalog_cache(url, path); };
            auto refreshed = co_await runtime::global().spawn_blocking("model catalog refresh", std::move(job));
            if (refreshed)
                logging::info(kTarget, "[RadavizProvider] model catalog refreshed: {} models in {}", *refreshed,
                              path.string());
            else
                logging::warn(kTarget, "[RadavizProvider] model catalog refresh failed: {}", refreshed.error());
        };
        if (auto spawned = runtime::global().spawn("model catalog refresh", std::move(task)); !spawned)
            logging::warn(kTarget, "[RadavizProvider] model catalog refresh not started: {}", spawned.error());
    });
}

}  // namespace rudevezivi::radaviz_provider
