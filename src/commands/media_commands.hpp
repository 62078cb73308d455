#pragma once

#include "commands/command_registry.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The media page's job commands: "list_media_generations", "query_media_generation",
// "rename_media_generation", "delete_media_generation", "cancel_media_generation",
// "create_tts_generation" and "save_image_to_path".
namespace rudevezivi::commands {

// "media-progress" / "media-complete" payloads.
Json media_progress_payload(std::string_view id, std::string_view step, double progress);
Json media_complete_payload(std::string_view id, std::string_view status, const std::optional<std::string>& image_url,
                            const std::optional<std::string>& output_path, const std::optional<std::string>& error);

// The media events, sent to every window; a failed send is logged and never fails the job.
void emit_media_progress(shell::AppHandle* app, std::string_view id, std::string_view step, double progress);
void emit_media_scene_progress(shell::AppHandle* app, std::string_view id, std::string_view step, std::uint32_t scene_index,
                               double progress, const std::optional<std::string>& scene_image);
void emit_media_progress_with_frames(shell::AppHandle* app, std::string_view id, std::string_view step, std::uint32_t current,
                                     double progress, std::uint32_t total);
void emit_media_complete(shell::AppHandle* app, std::string_view id, std::string_view status,
                         const std::optional<std::string>& image_url, const std::optional<std::string>& output_path,
                         const std::optional<std::string>& error);

// A source "save_image_to_path" may read: a regular file below one of `roots` (symbolic links
// resolved), returned canonical.
[[nodiscard]] util::Result<std::filesystem::path> allowed_image_source(const std::string& source,
                                                                      const std::vector<std::filesystem::path>& roots);
// True when a numeric address is loopback, private, link-local, unspecified or otherwise not public.
[[nodiscard]] bool is_non_public_address(std::string_view address);

void register_media_commands(CommandRegistry& registry);

}  // namespace rudevezivi::commands
