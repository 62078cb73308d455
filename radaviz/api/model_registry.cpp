#include "radaviz/api/model_registry.hpp"

#include "net/http_client.hpp"
#include "radaviz/api/client.hpp"
#include "util/files.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace radaviz::api {

namespace fs = std::filesystem;
namespace util = rudevezivi::util;
namespace net = rudevezivi::net;
using core::config::ModelOverride;

ModelRegistry::ModelRegistry() {
    auto tables = parse_snapshot_bytes(builtin_snapshot_bytes());
    if (!tables) {
        spdlog::warn("radaviz_api::model_registry: Embedded models snapshot failed to parse; registry empty");
        return;
    }
    providers_ = std::move(tables->providers);
    entries_ = std::move(tables->models);
    spdlog::debug("radaviz_api::model_registry: built-in models snapshot loaded providers={} models={}",
                  providers_.size(), entries_.size());
}

ModelRegistry::ModelRegistry(CatalogTables tables)
    : entries_(std::move(tables.models)), providers_(std::move(tables.providers)) {}

void ModelRegistry::load_cache(const fs::path& path) {
    auto text = util::read_file(path);
    if (!text)
        return;
    (void)load_cache_text(*text);
}

bool ModelRegistry::load_cache_text(std::string_view text) {
    if (!core::json::is_valid_utf8(text))
        return false;
    if (auto tables = parse_snapshot_bytes(text); tables && !tables->models.empty()) {
        merge_entries(std::move(tables->models));
        for (auto& [id, provider] : tables->providers)
            providers_.insert_or_assign(id, std::move(provider));
        if (!overrides_.empty())
            model_registry::apply_overrides_to_entries(entries_, overrides_);
        return true;
    }
    auto entries = wire::parse_with<std::unordered_map<std::string, ModelEntry>>(text, &catalog_json::read_entry_map);
    if (!entries)
        return false;
    merge_entries(std::move(*entries));
    if (!overrides_.empty())
        model_registry::apply_overrides_to_entries(entries_, overrides_);
    return true;
}

void ModelRegistry::merge_entries(std::unordered_map<std::string, ModelEntry> entries) {
    for (auto& [key, incoming] : entries) {
        auto existing = entries_.find(key);
        if (existing != entries_.end()) {
            const ModelEntry& old = existing->second;
            if (!incoming.family)
                incoming.family = old.family;
            if (!incoming.release_date)
                incoming.release_date = old.release_date;
            if (!incoming.last_updated)
                incoming.last_updated = old.last_updated;
            if (!incoming.knowledge)
                incoming.knowledge = old.knowledge;
            if (!incoming.info.release_date)
                incoming.info.release_date = old.info.release_date;
            if (!incoming.info.status)
                incoming.info.status = old.info.status;
            if (incoming.status == ModelStatus::Active && old.status != ModelStatus::Active)
                incoming.status = old.status;
            existing->second = std::move(incoming);
        } else {
            entries_.emplace(key, std::move(incoming));
        }
    }
}

void ModelRegistry::apply_model_overrides(const std::map<std::string, ModelOverride>& overrides) {
    for (const auto& [key, override_] : overrides)
        overrides_.insert_or_assign(key, override_);
    model_registry::apply_overrides_to_entries(entries_, overrides_);
}

namespace {

// "provider/model" in a reused buffer, so lookups do not allocate once it has grown.
const ModelEntry* find_entry(const std::unordered_map<std::string, ModelEntry>& entries, std::string_view provider,
                             std::string_view model) {
    thread_local std::string key;
    key.assign(provider);
    key.push_back('/');
    key.append(model);
    auto found = entries.find(key);
    return found == entries.end() ? nullptr : &found->second;
}

}  // namespace

const ModelEntry* ModelRegistry::get(std::string_view provider, std::string_view model) const {
    return find_entry(entries_, provider, model);
}

const ModelEntry* ModelRegistry::resolve_entry(std::string_view provider, std::string_view model) const {
    std::string_view stripped = model;
    if (model.size() > provider.size() && model.starts_with(provider) && model[provider.size()] == '/')
        stripped = model.substr(provider.size() + 1);
    std::array<std::pair<std::string_view, std::string_view>, 3> candidates{};
    std::size_t count = 0;
    candidates[count++] = {provider, model};
    candidates[count++] = {provider, stripped};
    if (auto slash = stripped.find('/'); slash != std::string_view::npos)
        candidates[count++] = {stripped.substr(0, slash), stripped.substr(slash + 1)};
    for (std::size_t i = 0; i < count; ++i) {
        const auto [p, m] = candidates[i];
        for (std::string_view id : {p, model_registry::catalog_alias(p)}) {
            const ModelEntry* entry = get(id, m);
            if (entry != nullptr && entry->info.context_window >= model_registry::min_usable_context_window)
                return entry;
        }
    }
    return nullptr;
}

std::optional<std::string> ModelRegistry::find_provider_for_model(std::string_view model) const {
    if (model.find('/') != std::string_view::npos)
        return std::nullopt;
    struct Prefix {
        std::string_view prefix;
        std::string_view provider;
    };
    static constexpr Prefix prefixes[] = {
        {"rurevo", "anthropic"}, {"gpt-", "openai"},        {"o1", "openai"},         {"o3", "openai"},
        {"o4", "openai"},        {"gemini", "google"},      {"gemma", "google"},      {"deepseek", "deepseek"},
        {"mistral", "mistral"},  {"codestral", "mistral"},  {"pixtral", "mistral"},   {"grok", "xai"},
        {"command-r", "cohere"}, {"command-a", "cohere"},   {"sonar", "perplexity"}, {"glm-", "zai"},
    };
    for (const Prefix& row : prefixes) {
        if (model.starts_with(row.prefix))
            return std::string(row.provider);
    }
    for (const auto& [key, entry] : entries_) {
        if (entry.info.id == model)
            return entry.info.provider_id;
    }
    for (const auto& [key, entry] : entries_) {
        const std::string& id = entry.info.id;
        if (id.starts_with(model) || model.starts_with(id))
            return entry.info.provider_id;
    }
    return std::nullopt;
}

namespace model_registry {

std::string_view catalog_alias(std::string_view provider) {
    if (provider == "zen" || provider == "opencode")
        return "opencode-zen";
    if (provider == "qwen")
        return "alibaba";
    if (provider == "openai-codex")
        return "codex";
    return provider;
}

void apply_overrides_to_entries(std::unordered_map<std::string, ModelEntry>& entries,
                                const std::map<std::string, ModelOverride>& overrides) {
    for (const auto& [key, override_] : overrides) {
        if (!override_.context_window && !override_.max_output_tokens && !override_.name && !override_.release_date &&
            !override_.status)
            continue;
        const auto slash = key.find('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 == key.size()) {
            spdlog::warn("radaviz_api::model_registry: model override key must be \"provider/model\"; skipping key={}",
                         key);
            continue;
        }
        auto found = entries.find(key);
        if (found != entries.end()) {
            ModelEntry& entry = found->second;
            if (override_.context_window)
                entry.info.context_window = *override_.context_window;
            if (override_.max_output_tokens)
                entry.info.max_output_tokens = *override_.max_output_tokens;
            if (override_.name)
                entry.info.name = *override_.name;
            if (override_.release_date) {
                entry.release_date = override_.release_date;
                entry.info.release_date = override_.release_date;
            }
            if (override_.status) {
                entry.info.status = override_.status;
                entry.status = model_status_from_str(*override_.status);
            }
            continue;
        }
        ModelEntry entry;
        entry.info.id = key.substr(slash + 1);
        entry.info.provider_id = key.substr(0, slash);
        entry.info.name = override_.name.value_or(entry.info.id);
        entry.info.context_window = override_.context_window.value_or(0);
        entry.info.max_output_tokens = override_.max_output_tokens.value_or(0);
        entry.info.release_date = override_.release_date;
        entry.info.status = override_.status;
        entry.status = override_.status ? model_status_from_str(*override_.status) : ModelStatus::Active;
        entry.release_date = override_.release_date;
        entry.tool_calling = true;
        entry.temperature = true;
        entry.modalities_input = {Modality::Text};
        entry.modalities_output = {Modality::Text};
        entries.emplace(key, std::move(entry));
    }
}

std::optional<core::ModelPricing> catalog_pricing(const ModelRegistry* registry, std::string_view provider,
                                                  std::string_view model) {
    if (registry == nullptr)
        return std::nullopt;
    const ModelEntry* entry = registry->resolve_entry(provider, model);
    if (entry == nullptr) {
        auto owner = registry->find_provider_for_model(model);
        if (!owner)
            return std::nullopt;
        entry = registry->get(*owner, model);
        if (entry == nullptr)
            return std::nullopt;
    }
    const CostBreakdown& cost = entry->cost;
    if (!cost.input && !cost.output)
        return std::nullopt;
    return core::ModelPricing{cost.input.value_or(0), cost.output.value_or(0), cost.cache_write.value_or(0),
                              cost.cache_read.value_or(0)};
}

void apply_session_cost_pricing(core::CostTracker& tracker, const ModelRegistry* registry, std::string_view provider,
                                std::string_view model, bool anthropic_subscription) {
    const bool subscription = provider == "codex" || provider == "openai-codex" || provider == "anthropic-oauth" ||
                              (provider == "anthropic" && anthropic_subscription);
    tracker.set_subscription(subscription);
    if (subscription) {
        tracker.set_pricing(std::nullopt);
        return;
    }
    auto pricing = catalog_pricing(registry, provider, model);
    if (!pricing)
        pricing = core::ModelPricing::for_model(model);
    tracker.set_pricing(pricing);
}

fs::path catalog_cache_path() {
    fs::path base;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0' && fs::path(xdg).is_absolute())
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        base = fs::path(home) / ".cache";
    else
        base = fs::temp_directory_path();
    return base / "radaviz" / "models.json";
}

std::string catalog_base_url() {
    if (const char* url = std::getenv("RADAVIZ_MODELS_URL"); url != nullptr && *url != '\0')
        return url;
    return std::string(default_catalog_base_url);
}

util::Result<std::size_t> refresh_catalog_cache(std::string_view base_url, const fs::path& path) {
    std::string url(base_url);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    url += "/api.json";
    if (auto refused = insecure_base_reason(url))
        return util::fail(*refused);
    net::HttpRequest request;
    request.url = url;
    request.headers.set("accept", "application/json");
    request.total_timeout = std::chrono::seconds(30);
    request.max_response_bytes = 64u * 1024 * 1024;
    static const net::HttpClient http;
    auto response = http.send(request);
    if (!response)
        return util::fail("catalog download failed: " + response.error());
    if (!response->ok())
        return util::fail("catalog download failed: HTTP " + std::to_string(response->status));
    auto tables = read_snapshot(response->body);
    if (!tables)
        return util::fail("catalog download is not a model catalog: " + tables.error());
    if (tables->models.empty())
        return util::fail("catalog download holds no models");
    if (auto written = util::write_file_atomic(path, response->body, fs::perms::owner_read | fs::perms::owner_write |
                                                                          fs::perms::group_read | fs::perms::others_read);
        !written)
        return util::fail(written.error());
    return tables->models.size();
}

bool catalog_cache_is_stale(const fs::path& path, std::chrono::seconds max_age) {
    std::error_code error;
    const auto written = fs::last_write_time(path, error);
    if (error)
        return true;
    return fs::file_time_type::clock::now() - written > max_age;
}

std::shared_ptr<const ModelRegistry> model_catalog() {
    static const std::shared_ptr<const ModelRegistry> catalog = [] {
        auto registry = std::make_shared<ModelRegistry>();
        registry->load_cache(catalog_cache_path());
        return std::shared_ptr<const ModelRegistry>(std::move(registry));
    }();
    return catalog;
}

}  // namespace model_registry
}  // namespace radaviz::api
