#include "services/hosted_service.hpp"

#include "util/text.hpp"

#include <cstdlib>
#include <mutex>

namespace rudevezivi::services::hosted_service {
namespace {

std::mutex g_mutex;
std::optional<std::string> g_base_url_override;
std::function<std::optional<std::string>()> g_token_provider;

std::string without_trailing_slashes(std::string url) {
    while (url.ends_with('/'))
        url.pop_back();
    return url;
}

}  // namespace

std::string service_base_url() {
    {
        std::lock_guard lock(g_mutex);
        if (g_base_url_override)
            return without_trailing_slashes(*g_base_url_override);
    }
    if (const char* value = std::getenv("RUDEVEZIVI_SERVICE_BASE_URL"); value != nullptr && !util::is_blank(value))
        return without_trailing_slashes(std::string(util::trim(value)));
    return kDefaultServiceBaseUrl;
}

void set_service_base_url(std::optional<std::string> url) {
    std::lock_guard lock(g_mutex);
    g_base_url_override = std::move(url);
}

std::optional<std::string> hosted_service_token() {
    std::function<std::optional<std::string>()> provider;
    {
        std::lock_guard lock(g_mutex);
        provider = g_token_provider;
    }
    if (!provider)
        return std::nullopt;
    return provider();
}

void set_hosted_service_token_provider(std::function<std::optional<std::string>()> provider) {
    std::lock_guard lock(g_mutex);
    g_token_provider = std::move(provider);
}

}  // namespace rudevezivi::services::hosted_service
