#pragma once

#include "radaviz/api/provider_error.hpp"
#include "radaviz/api/provider_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace radaviz::api {

template <class T>
using ProviderResult = std::expected<T, ProviderError>;

// A streamed answer: items until the end; may be moved to and consumed by any task.
class ProviderEventStream {
public:
    virtual ~ProviderEventStream() = default;
    // The next item, or nothing once the stream has ended.
    virtual boost::asio::awaitable<std::optional<ProviderResult<StreamEvent>>> next() = 0;
};
using ProviderStream = std::unique_ptr<ProviderEventStream>;

// The one interface through which hosts talk to a model provider. Held in shared ownership and used
// from several tasks at once; the awaitables must complete before the provider is released.
class LlmProvider {
public:
    virtual ~LlmProvider() = default;

    virtual const ProviderId& id() const = 0;
    virtual std::string_view name() const = 0;
    virtual boost::asio::awaitable<ProviderResult<ProviderResponse>> create_message(ProviderRequest request) const = 0;
    virtual boost::asio::awaitable<ProviderResult<ProviderStream>> create_message_stream(
        ProviderRequest request) const = 0;
    // Providers without a model list answer an empty one at once, sending nothing.
    virtual boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> discover_models() const;
    virtual boost::asio::awaitable<ProviderResult<ProviderStatus>> health_check() const = 0;
    virtual ProviderCapabilities capabilities() const = 0;
};

}  // namespace radaviz::api
