#pragma once

#include "services/settings_records.hpp"
#include "util/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The media provider settings (the `media` section, keys decrypted for callers), the hosted
// image, video and speech entries, the video tier table with each model's capabilities, and the
// choice of the active image and video-model provider.
namespace rudevezivi::services::media_config {

inline constexpr const char* kManagedImageId = "rudevezivi-managed-image";
inline constexpr const char* kManagedImageFlashId = "rudevezivi-managed-image-flash";
inline constexpr const char* kManagedVideoId = "rudevezivi-managed-video";
inline constexpr const char* kManagedTtsId = "rudevezivi-managed-tts";

[[nodiscard]] util::Result<MediaSettings> load_config();
// Replaces the whole `media` section, non-empty keys encrypted; no validation here.
[[nodiscard]] util::Result<void> save_config(const MediaSettings& settings);
// The animation output root of `workspace_root`; the default under the workspace when the
// settings cannot be read.
std::filesystem::path resolve_animation_output_root(const std::filesystem::path& workspace_root);

enum class VideoPromptTimeline { Second, Shot };
std::string_view to_string(VideoPromptTimeline value);  // "Second", "Shot"

struct VideoModelCapabilities {
    std::vector<std::string> resolutions;
    std::uint32_t max_reference_images = 0;
    std::uint32_t max_reference_audios = 0;
    double max_reference_audio_seconds = 0;
    std::uint32_t min_duration_seconds = 0;
    std::uint32_t max_duration_seconds = 0;
    VideoPromptTimeline prompt_timeline = VideoPromptTimeline::Second;
    bool operator==(const VideoModelCapabilities&) const = default;
};

struct ManagedVideoTier {
    std::string_view id;
    std::string_view display_name;  // Chinese form; see localized_tier_name
    std::string_view model;
    VideoModelCapabilities capabilities;
};
// The hosted video tiers; the first (2.5) is the default.
const std::vector<ManagedVideoTier>& managed_video_tiers();

bool is_managed_image_id(std::string_view id);
bool is_managed_video_id(std::string_view id);
bool is_managed_tts_id(std::string_view id);

MediaProviderConfig managed_image_entry_with(std::string id, std::string name, std::string model);
MediaProviderConfig managed_image_entry();
MediaProviderConfig managed_image_flash_entry();
std::vector<MediaProviderConfig> managed_image_entries();
std::vector<MediaProviderConfig> managed_video_entries();
TtsProviderConfig managed_tts_entry();
std::string localized_tier_name(std::string_view display_name);

std::optional<MediaProviderConfig> managed_video_provider_config(std::string_view tier_id);
std::optional<MediaProviderConfig> resolve_active_image_provider();
std::optional<MediaProviderConfig> resolve_active_video_provider();
std::string resolve_active_video_model();
std::optional<VideoModelCapabilities> video_capabilities_for_model(std::string_view model);
VideoModelCapabilities video_capabilities_or_default(std::string_view model);

// Removes the hosted entries from the three lists (before the media settings page saves).
void remove_managed_entries(MediaSettings& settings);

}  // namespace rudevezivi::services::media_config
