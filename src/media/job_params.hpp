#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The parameter objects the interface sends with the media job commands. Each reader knows its own
// keys and ignores the rest; an optional field may be absent or null, a defaulted field takes its
// default only when the key is absent (null, like any other wrong type, is refused), and a missing
// required key is reported by its name.
namespace rudevezivi::media::params {

struct GenerationParams {
    std::optional<std::uint32_t> n_scenes;
    std::optional<std::uint32_t> min_words;
    std::optional<std::uint32_t> max_words;
    std::optional<std::string> split_mode;
    std::optional<std::string> tts_voice;
    std::optional<std::string> aspect_ratio;
    std::optional<std::string> bgm;
};

struct ImageVideoFrame {
    std::string image_path;
    std::string narration;
};

struct ImageVideoParams {
    std::vector<ImageVideoFrame> frames;
    std::optional<std::string> title;
    std::string tts_voice;
    float tts_speed = 1.2F;
    std::string aspect_ratio;
    std::optional<std::string> bgm;
    float bgm_volume = 0.2F;
};

struct TtsGenerationParams {
    std::string text;
    std::string voice;
    std::optional<std::string> title;
};

struct VideoGenerationParams {
    std::string prompt;
    std::optional<std::string> first_frame_path;
    std::optional<std::string> reference_video_url;
    std::optional<std::string> aspect_ratio;
    std::optional<std::uint32_t> duration_secs;
    std::optional<std::string> resolution;
    bool generate_audio = false;
    std::vector<std::string> reference_images;
    std::vector<std::string> reference_audios;
    bool reference_only = false;
};

struct VideoRetryOverrides {
    std::optional<std::string> tts_voice;
    std::optional<std::string> aspect_ratio;
    std::optional<float> tts_speed;
};

struct TextToImageParams {
    std::string prompt;
    bool llm_optimize = false;
    std::optional<std::string> aspect_ratio;
    std::uint32_t count = 1;
};

[[nodiscard]] util::Result<GenerationParams> read_generation_params(const util::Json& json);
[[nodiscard]] util::Result<ImageVideoFrame> read_image_video_frame(const util::Json& json);
[[nodiscard]] util::Result<ImageVideoParams> read_image_video_params(const util::Json& json);
[[nodiscard]] util::Result<TtsGenerationParams> read_tts_generation_params(const util::Json& json);
[[nodiscard]] util::Result<VideoGenerationParams> read_video_generation_params(const util::Json& json);
[[nodiscard]] util::Result<VideoRetryOverrides> read_video_retry_overrides(const util::Json& json);
[[nodiscard]] util::Result<TextToImageParams> read_text_to_image_params(const util::Json& json);

// {"imagePath", "narration"} in that order: the form slideshow records keep in their metadata.
[[nodiscard]] util::Json write_image_video_frame(const ImageVideoFrame& frame);

}  // namespace rudevezivi::media::params
