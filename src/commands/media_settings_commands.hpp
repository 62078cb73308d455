#pragma once

#include "commands/command_registry.hpp"
#include "services/settings_records.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The media settings page: "read_media_config", "save_media_config", "get_media_cache_dir",
// "get_tts_voices", and "check_media_dependencies" (its probes come from the application layer).
namespace rudevezivi::commands {

// Provider keys never travel to the page in clear: a non-empty key becomes bullets followed by
// its last four characters (only bullets for keys shorter than twelve characters).
std::string mask_key(std::string_view key);
// Keys toward the page; hosted entries merged in front and empty active ids defaulted.
services::MediaSettings media_settings_for_page(services::MediaSettings stored);
// A key that comes back exactly as the page was given it keeps the stored key of that entry.
void restore_masked_keys(services::MediaSettings& incoming, const services::MediaSettings& stored);
// The first refusal of a save, or nothing: unknown video models, speech entries without a name
// or a key. Hosted entries are expected to be removed already.
[[nodiscard]] util::Result<void> check_media_settings(const services::MediaSettings& settings);
// The configured cache folder, else the per-user default under the XDG cache folder, which is
// created owner-only (0700).
[[nodiscard]] util::Result<std::filesystem::path> media_cache_dir(const services::MediaSettings& settings);

struct TtsVoiceOption {
    std::string value;
    std::string label;
    std::string gender;
    std::string trial_url;
    std::string language;
};
// Reads the relay's voice list reply ({"voices": [...]}); malformed entries are skipped.
[[nodiscard]] util::Result<std::vector<TtsVoiceOption>> parse_tts_voices(std::string_view body);

// One row of "check_media_dependencies".
struct DependencyStatus {
    std::string key;
    bool ready = false;
    std::string version;
    std::string install_hint;
    bool installable = false;
};
Json to_json(const DependencyStatus& status);

void register_media_settings_commands(CommandRegistry& registry);
// `check` runs the five probes (blocking); the command runs it on the blocking pool.
void register_media_dependency_command(CommandRegistry& registry, std::function<std::vector<DependencyStatus>()> check);

}  // namespace rudevezivi::commands
