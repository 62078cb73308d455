#pragma once

#include "util/json.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Helpers of the publish tool that other parts of the application use.
namespace rudevezivi::publish_to_platform {

// A copy of `value` in which every string longer than `limit` code points is cut to its first 120
// and last 80 code points around "…[truncated N chars]…".
util::Json compact_json_value(const util::Json& value, std::size_t limit);

// "Publish to X (Twitter), Douyin (2 platforms)" for the raw input text of a publish call; none
// when the text holds no target with a platform.
std::optional<std::string> summarize_publish_targets(std::string_view input_json);

// The folders a publish may read files from: the workspace and the media folders, canonical.
std::vector<std::filesystem::path> publish_media_roots(const std::filesystem::path& workspace);

// The real location of a local media path (links followed; relative paths from `workspace`) when
// it is a regular file inside one of `roots` whose content is an image or a video; otherwise the
// refusal to show.
[[nodiscard]] std::optional<std::filesystem::path> confined_media_file(const std::string& path,
                                                                       const std::filesystem::path& workspace,
                                                                       const std::vector<std::filesystem::path>& roots,
                                                                       std::string* refusal);

}  // namespace rudevezivi::publish_to_platform
