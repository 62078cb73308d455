#pragma once

#include "radaviz/api/client.hpp"
#include "radaviz/api/model_registry.hpp"
#include "radaviz/api/registry.hpp"
#include "radaviz/core/config.hpp"

#include <string>
#include <string_view>

namespace radaviz::query::route {

// How one request reaches its model: the run's Anthropic client, or a provider object.
struct ProviderRoute {
    std::string provider_id;
    std::string model;
    api::SharedProvider provider;  // null on the direct path, or when none could be found
    bool use_provider = false;
};

// The route of a request for `model`. `catalog` places bare model names (null: the built-in catalog
// with the cache file, built for this call).
[[nodiscard]] ProviderRoute resolve_provider_route(const api::ProviderRegistry& registry,
                                                   const api::ModelRegistry* catalog,
                                                   const core::config::Config& config, std::string_view model,
                                                   const api::AnthropicClient& client);

}  // namespace radaviz::query::route
