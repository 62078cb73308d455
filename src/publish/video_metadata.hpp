#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

// Duration, picture size, codecs, frame rate and bit rates of a local video, read from its MP4 /
// QuickTime header by our own reader, with `ffprobe` as the fallback for other containers and for
// files the reader cannot read. Never fails: when neither works the result holds zeros.
namespace rudevezivi::publish_to_platform {

// {"audioBitrate", "audioChannels", "audioCodec", "audioSampleRate", "bitrate", "codec",
//  "durationMs", "frameRate", "height", "width"}, or {"durationMs": 0, "height": 0, "width": 0}.
util::Result<util::Json> extract_video_metadata(const std::filesystem::path& path);

// The container reader alone (the error says why it could not read the file).
util::Result<util::Json> read_mp4_metadata(const std::filesystem::path& path);
// ffprobe alone, found on the search path.
util::Result<util::Json> try_ffprobe_metadata(const std::filesystem::path& path);

// "30000/1001" → 29.97…, "25" → 25, "0/0" → 0, "abc" → 0.
double parse_frame_rate_str(std::string_view text);

}  // namespace rudevezivi::publish_to_platform
