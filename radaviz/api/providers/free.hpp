#pragma once

#include "radaviz/api/provider.hpp"
#include "radaviz/api/registry.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace radaviz::api {

// Context window and output limit of a model reference ("groq/llama-3.3-70b-versatile") in the model
// catalog, when it has one. Entries come from the registry's free-upstream table, in its order.
using FreeModelCatalog = std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>(std::string_view)>;

// Free mode: each request goes to the configured free-tier services in turn until one answers. Each
// upstream is asked with its own provider (and so only ever with its own key); every answer is logged
// with the service that gave it.
class FreeProvider final : public LlmProvider {
public:
    struct Route {
        std::string model;
        std::size_t entry = 0;
        bool operator==(const Route&) const = default;
    };
    struct Attempt {
        std::size_t entry = 0;
        std::string model;
        bool operator==(const Attempt&) const = default;
    };

    FreeProvider(ProviderId id, std::vector<FreeEntry> entries, FreeModelCatalog catalog = {});

    const ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "Free (multi-provider)"; }
    boost::asio::awaitable<ProviderResult<ProviderResponse>> create_message(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<ProviderStream>> create_message_stream(ProviderRequest request) const override;
    boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> discover_models() const override;
    boost::asio::awaitable<ProviderResult<ProviderStatus>> health_check() const override;
    ProviderCapabilities capabilities() const override;

    const std::vector<FreeEntry>& entries() const { return entries_; }

    static std::optional<Route> resolve_route(const std::vector<FreeEntry>& entries, std::string_view model);
    static std::vector<Attempt> attempt_plan(const std::vector<FreeEntry>& entries, const std::optional<Route>& route);

private:
    ProviderError no_upstreams() const;
    ProviderError exhausted() const;

    ProviderId id_;
    std::vector<FreeEntry> entries_;
    FreeModelCatalog catalog_;
};

}  // namespace radaviz::api
