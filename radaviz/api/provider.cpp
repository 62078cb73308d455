#include "radaviz/api/provider.hpp"

namespace radaviz::api {

boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> LlmProvider::discover_models() const {
    co_return std::vector<ModelInfo>{};
}

}  // namespace radaviz::api
