#pragma once

#include "radaviz/api/client.hpp"
#include "radaviz/api/model_registry.hpp"
#include "radaviz/api/registry.hpp"
#include "radaviz/core/cost.hpp"
#include "radaviz/core/effort.hpp"
#include "radaviz/core/provider_config.hpp"
#include "util/result.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Turns one AI provider entry of the settings into what an agent session of the engine needs: the
// model client, the provider the loop dispatches to when it is not the Anthropic one, the model
// catalog that knows the session model's context window, and a cost tracker priced for the model.
namespace rudevezivi::radaviz_provider {

struct RadavizProviderSetup {
    // Always built; the Anthropic route talks through it.
    std::shared_ptr<radaviz::api::AnthropicClient> client;
    // The engine provider id of a non-Anthropic route ("openai", or the kind the protocol names).
    std::optional<std::string> provider_id;
    // The engine provider entries a host adds to its configuration (empty, or the one of `provider_id`).
    std::map<std::string, radaviz::core::config::ProviderConfig> provider_entries;
    // Present with `provider_id`: its only provider, also the default.
    std::shared_ptr<radaviz::api::ProviderRegistry> registry;
    radaviz::core::EffortLevel effort = radaviz::core::EffortLevel::Medium;
};

inline constexpr std::string_view kAnthropicApiBase = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAiApiBase = "https://api.openai.com";

// Protocol "openai" (exactly) selects Chat Completions at the entry's base URL; a protocol naming another
// engine provider kind ("minimax", "azure", an OpenAI-compatible preset such as "deepseek" or "ollama")
// selects that provider; any other text the Anthropic Messages protocol. The only error is a client
// or provider that cannot be built: "Failed to create AI client: {}".
[[nodiscard]] util::Result<RadavizProviderSetup> build_radaviz_provider_setup(const std::string& api_key,
                                                                            const std::optional<std::string>& base_url,
                                                                            const std::string& protocol,
                                                                            std::string_view effort_level);

// The provider id a host passes to the context-window registry and the cost tracker for a protocol.
std::string provider_key_for_protocol(const std::string& protocol);

// The catalog a session of `model` at `provider_id` resolves its context window with; the same object
// for the same pair. Never fails.
std::shared_ptr<const radaviz::api::ModelRegistry> context_window_registry(const std::string& provider_id,
                                                                          const std::string& model);
// A cost tracker priced from the catalog (subscription mode for "codex", "openai-codex", "anthropic-oauth").
std::shared_ptr<radaviz::core::CostTracker> new_priced_cost_tracker(const std::string& provider_id,
                                                                  const std::string& model);

// Trimmed, trailing "/" removed, then every trailing "/v1" removed.
std::string normalize_openai_base(std::string_view base_url);

// The process-wide catalog (built-in snapshot plus the cache file found at the first call).
std::shared_ptr<const radaviz::api::ModelRegistry> model_catalog();

namespace catalog_entry {
// The entry of the provider that offers a model of that name, or none.
std::optional<radaviz::api::ModelEntry> lookup_by_model(const radaviz::api::ModelRegistry& catalog,
                                                        std::string_view model);
}  // namespace catalog_entry

// Where the app refreshes the model catalog from: RUDEVEZIVI_MODELS_URL when set (empty or "off":
// never), else the engine's own choice. None when refreshing is off.
std::optional<std::string> catalog_refresh_url();
// Starts, once per process and in the background, a refresh of the catalog cache file when it is
// missing or older than a day. The refreshed file serves the next start.
void start_catalog_refresh();

}  // namespace rudevezivi::radaviz_provider
