#include "radaviz/query/provider_route.hpp"

#include "radaviz/query/route.hpp"

namespace radaviz::query::route {

ProviderRoute resolve_provider_route(const api::ProviderRegistry& registry, const api::ModelRegistry* catalog,
                                     const core::config::Config& config, std::string_view model,
                                     const api::AnthropicClient& client) {
    std::optional<std::string> catalog_provider;
    const bool configured = config.provider && *config.provider != "anthropic";
    if (!configured && model.find('/') == std::string_view::npos) {
        if (catalog != nullptr) {
            catalog_provider = catalog->find_provider_for_model(model);
        } else {
            api::ModelRegistry built;
            built.load_cache(api::model_registry::catalog_cache_path());
            catalog_provider = built.find_provider_for_model(model);
        }
    }
    ProviderModel resolved = resolve_provider_and_model(config.provider, model, catalog_provider);
    ProviderRoute route{std::move(resolved.provider_id), std::move(resolved.model), nullptr, false};
    if (route.provider_id == "anthropic" && !client.config().api_key.empty())
        return route;
    route.use_provider = true;
    route.provider = api::registry::runtime_provider_for(route.provider_id);
    if (!route.provider)
        route.provider = registry.get(route.provider_id);
    if (api::registry::resolve_provider_api_base(config, route.provider_id)) {
        if (auto configured_provider = api::registry::provider_from_config(config, route.provider_id))
            route.provider = std::move(configured_provider);
    }
    return route;
}

}  // namespace radaviz::query::route
