#pragma once

#include "commands/command_registry.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

// Thumbnails of local videos for the forms that show chosen media: one frame made by ffmpeg,
// kept in the media cache, answered as a "data:image/jpeg;base64,…" address.
namespace rudevezivi::commands {

void register_video_thumbnail_commands(CommandRegistry& registry);

namespace video_thumbnail {

// The canonical regular file `path` names when it lies inside one of `roots` (links resolved);
// a bilingual refusal otherwise.
[[nodiscard]] util::Result<std::filesystem::path> confined_video(const std::string& path,
                                                                 const std::vector<std::filesystem::path>& roots);

// The cached (or newly made) JPEG frame of `video` inside `cache_dir`, as a data address.
[[nodiscard]] util::Result<std::string> make_thumbnail(const std::filesystem::path& video,
                                                       const std::filesystem::path& cache_dir);

}  // namespace video_thumbnail
}  // namespace rudevezivi::commands
