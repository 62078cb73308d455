#pragma once

#include "services/settings_records.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The language-model provider settings (the `ai` section, keys decrypted for callers) and the
// choice of the provider an agent run talks to: a configured one or one of the two hosted ones
// ("rudevezivi-managed", "rudevezivi-managed-flash") served under the hosted service's "/v1".
namespace rudevezivi::services::ai_config {

inline constexpr const char* kManagedId = "rudevezivi-managed";
inline constexpr const char* kManagedFlashId = "rudevezivi-managed-flash";

// The `ai` section with every non-empty `api_key` decrypted (a key that does not decrypt, e.g. an
// older plain key, is handed out unchanged).
[[nodiscard]] util::Result<AiSettings> load_config();
// Replaces the `ai` section, non-empty keys encrypted; an update sequence of the settings store.
[[nodiscard]] util::Result<void> save_config(const AiSettings& settings);

// Exactly the two hosted ids.
bool is_managed_id(std::string_view id);
// The two hosted entries for display (empty `api_key`), names in the interface language.
std::vector<ProviderConfig> managed_entries(const AiSettings& settings);
// The hosted entry ready for use (token as `api_key`); none without a non-blank token or for any
// other id.
std::optional<ProviderConfig> managed_provider_config(std::string_view id);
// The provider agent runs use: the hosted default for an empty or unknown id, the hosted entry
// for a hosted id, else the first configured entry with that id (enabled or not).
std::optional<ProviderConfig> resolve_active_provider();

}  // namespace rudevezivi::services::ai_config
