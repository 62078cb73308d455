#pragma once

#include <functional>
#include <optional>
#include <string>

// What the host supplies about the application's hosted service: its base URL (for the
// prompt-template library and the hosted AI/media relay under "<base>/v1") and the bearer
// service token of the hosted relay entries. Both are read afresh on every use.
namespace rudevezivi::services::hosted_service {

// The built-in base URL, used when neither an override nor RUDEVEZIVI_SERVICE_BASE_URL is set.
inline constexpr const char* kDefaultServiceBaseUrl = "https://service.rudevezivi.com";

// The override, else the environment variable RUDEVEZIVI_SERVICE_BASE_URL when not blank, else
// the built-in URL; trailing slashes removed.
std::string service_base_url();
// Sets (or with nullopt clears) the process-wide override.
void set_service_base_url(std::optional<std::string> url);

// The current service token from the installed provider; none without a provider.
std::optional<std::string> hosted_service_token();
// Installs the provider of the token (the app does this once it can obtain one).
void set_hosted_service_token_provider(std::function<std::optional<std::string>()> provider);

}  // namespace rudevezivi::services::hosted_service
