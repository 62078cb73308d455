#pragma once

#include "services/settings_records.hpp"
#include "util/result.hpp"

#include <functional>
#include <string>

// The one in-memory copy of `settings.json`. Reads hand out a full copy from memory (the disk is
// read once, or again after a failed load); every change is an update sequence (load, change the
// copy, save) and update sequences never interleave. A load or save attempted on a thread that is
// already inside one fails at once with "settings cache is locked by the current thread".
namespace rudevezivi::services::settings_store {

inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kLockedByCurrentThread = "settings cache is locked by the current thread";
inline constexpr std::uint64_t kDefaultXSyncIntervalMs = 1800000;

[[nodiscard]] util::Result<Settings> load_settings();
// Normalises a copy (version 1, active AI provider, startup, bridge, x_oauth interval), writes it,
// reads the file back into the cache.
[[nodiscard]] util::Result<void> save_settings(const Settings& settings);
// The file with every load-time repair and migration applied (first-run settings when missing).
[[nodiscard]] util::Result<Settings> load_settings_from_disk();

// Runs `change` on a fresh copy and saves it, serialised against every other update sequence in
// the process. `change` may fail; then nothing is saved. Prefer this over load+save by hand.
[[nodiscard]] util::Result<void> update_settings(const std::function<util::Result<void>(Settings&)>& change);

// The settings of a first run: system-locale language, dark theme, default bridge addresses.
Settings first_run_settings();

[[nodiscard]] util::Result<Preferences> get_preferences();
[[nodiscard]] util::Result<void> save_preferences(const Preferences& preferences);

// "zh-CN" when the OS locale starts with "zh" (any case), else "en-US".
std::string default_language();
// Blank or exactly "last-workspace" becomes "workspace-selector".
void normalize_startup(std::string& startup);

// Local bridge section.
VorizEvovidConfig default_local_bridge_config();
void normalize_local_bridge_config(VorizEvovidConfig& config);
[[nodiscard]] util::Result<VorizEvovidConfig> get_local_bridge_config();
[[nodiscard]] util::Result<void> update_local_bridge_config(const VorizEvovidConfig& config);

// X sections. The client secret is stored encrypted; these hand it out in plain text.
struct XApiCredentialsConfig {
    std::string client_id;
    std::string client_secret;
    bool operator==(const XApiCredentialsConfig&) const = default;
};
util::Json to_json(const XApiCredentialsConfig& value);
// Both keys required and texts.
[[nodiscard]] util::Result<XApiCredentialsConfig> parse_x_api_credentials_config(const util::Json& json,
                                                                                 std::string_view path = "config");

[[nodiscard]] util::Result<void> update_x_oauth_config(const XOAuthConfig& config);
[[nodiscard]] util::Result<XApiCredentialsConfig> get_x_api_credentials_config();
[[nodiscard]] util::Result<void> update_x_api_credentials_config(const XApiCredentialsConfig& config);

// Empties the cache so the next load reads the file again. For tests and for a change of HOME.
void clear_cache();

}  // namespace rudevezivi::services::settings_store
