#pragma once

#include <optional>
#include <string>
#include <string_view>

// Which provider a turn's model belongs to, and the model id to send it.
namespace radaviz::query::route {

// True for the provider ids that may prefix a model id ("openai/gpt-5").
[[nodiscard]] bool is_known_provider_id(std::string_view id);

struct ProviderModel {
    std::string provider_id;
    std::string model;
    bool operator==(const ProviderModel&) const = default;
};

// A configured provider other than "anthropic" wins (its own "<id>/" prefix removed once); else a
// known provider prefix of the model; else the catalog's provider of the model (`catalog_provider`),
// else "anthropic".
[[nodiscard]] ProviderModel resolve_provider_and_model(const std::optional<std::string>& configured_provider,
                                                       std::string_view model,
                                                       const std::optional<std::string>& catalog_provider);

// Whether the turn goes straight through the run's Anthropic client.
[[nodiscard]] bool uses_direct_route(const ProviderModel& resolved, bool client_has_key);

}  // namespace radaviz::query::route
