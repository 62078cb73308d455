#include "media/job_params.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace rudevezivi::media::params {
namespace {

using util::Json;

std::string type_word(const Json& value) {
    if (value.is_null())
        return "null";
    if (value.is_boolean())
        return fmt::format("boolean `{}`", value.get<bool>());
    if (value.is_number_integer() || value.is_number_unsigned())
        return fmt::format("integer `{}`", value.dump());
    if (value.is_number_float())
        return fmt::format("floating point `{}`", value.dump());
    if (value.is_string())
        return fmt::format("string {}", value.dump());
    if (value.is_array())
        return "sequence";
    return "map";
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", type_word(value), expected);
}

// One object's fields; remembers the first failure so readers stay linear.
class Fields {
public:
    explicit Fields(const Json& object) : object_(object) {}

    [[nodiscard]] const Json* find(const char* key) const {
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    util::Result<std::string> required_text(const char* key) const {
        const Json* v = find(key);
        if (!v)
            return util::fail(fmt::format("missing field `{}`", key));
        return text(*v);
    }
    util::Result<std::optional<std::string>> optional_text(const char* key) const {
        const Json* v = find(key);
        if (!v || v->is_null())
            return std::optional<std::string>{};
        auto t = text(*v);
        if (!t)
            return util::fail(t.error());
        return std::optional<std::string>(std::move(*t));
    }
    util::Result<std::string> text_or(const char* key, std::string fallback) const {
        const Json* v = find(key);
        return v ? text(*v) : util::Result<std::string>(std::move(fallback));
    }
    util::Result<std::optional<std::uint32_t>> optional_u32(const char* key) const {
        const Json* v = find(key);
        if (!v || v->is_null())
            return std::optional<std::uint32_t>{};
        auto n = u32(*v);
        if (!n)
            return util::fail(n.error());
        return std::optional<std::uint32_t>(*n);
    }
    util::Result<std::uint32_t> u32_or(const char* key, std::uint32_t fallback) const {
        const Json* v = find(key);
        return v ? u32(*v) : util::Result<std::uint32_t>(fallback);
    }
    util::Result<float> f32_or(const char* key, float fallback) const {
        const Json* v = find(key);
        return v ? f32(*v) : util::Result<float>(fallback);
    }
    util::Result<std::optional<float>> optional_f32(const char* key) const {
        const Json* v = find(key);
        if (!v || v->is_null())
            return std::optional<float>{};
        auto n = f32(*v);
        if (!n)
            return util::fail(n.error());
        return std::optional<float>(*n);
    }
    util::Result<bool> bool_or(const char* key, bool fallback) const {
        const Json* v = find(key);
        if (!v)
            return fallback;
        if (!v->is_boolean())
            return util::fail(invalid_type(*v, "a boolean"));
        return v->get<bool>();
    }
    util::Result<std::vector<std::string>> texts_or_empty(const char* key) const {
        const Json* v = find(key);
        std::vector<std::string> out;
        if (!v)
            return out;
        if (!v->is_array())
            return util::fail(invalid_type(*v, "a sequence"));
        for (const auto& item : *v) {
            auto t = text(item);
            if (!t)
                return util::fail(t.error());
            out.push_back(std::move(*t));
        }
        return out;
    }

private:
    static util::Result<std::string> text(const Json& v) {
        if (!v.is_string())
            return util::fail(invalid_type(v, "a string"));
        return v.get<std::string>();
    }
    static util::Result<std::uint32_t> u32(const Json& v) {
        if (v.is_number_unsigned()) {
            const auto n = v.get<std::uint64_t>();
            if (n > std::numeric_limits<std::uint32_t>::max())
                return util::fail(fmt::format("invalid value: integer `{}`, expected u32", n));
            return static_cast<std::uint32_t>(n);
        }
        if (v.is_number_integer())
            return util::fail(fmt::format("invalid value: integer `{}`, expected u32", v.get<std::int64_t>()));
        return util::fail(invalid_type(v, "u32"));
    }
    static util::Result<float> f32(const Json& v) {
        if (!v.is_number())
            return util::fail(invalid_type(v, "f32"));
        return static_cast<float>(v.get<double>());
    }

    const Json& object_;
};

util::Result<Fields> object_fields(const Json& json, std::string_view record) {
    if (!json.is_object())
        return util::fail(invalid_type(json, fmt::format("struct {}", record)));
    return Fields(json);
}

}  // namespace

util::Result<GenerationParams> read_generation_params(const Json& json) {
    auto f = RDZ_TRY(object_fields(json, "GenerationParams"));
    GenerationParams out;
    out.n_scenes = RDZ_TRY(f.optional_u32("nScenes"));
    out.min_words = RDZ_TRY(f.optional_u32("minWords"));
    out.max_words = RDZ_TRY(f.optional_u32("maxWords"));
    out.split_mode = RDZ_TRY(f.optional_text("splitMode"));
    out.tts_voice = RDZ_TRY(f.optional_text("ttsVoice"));
    out.aspect_ratio = RDZ_TRY(f.optional_text("aspectRatio"));
    out.bgm = RDZ_TRY(f.optional_text("bgm"));
    return out;
}

util::Result<ImageVideoFrame> read_image_video_frame(const Json& json) {
    auto f = RDZ_TRY(object_fields(json, "ImageVideoFrame"));
    ImageVideoFrame out;
    out.image_path = RDZ_TRY(f.required_text("imagePath"));
    out.narration = RDZ_TRY(f.required_text("narration"));
    return out;
}

util::Result<ImageVideoParams> read_image_video_params(const Json& json) {
    auto f = RDZ_TRY(object_fields(json, "ImageVideoParams"));
    ImageVideoParams out;
    const Json* frames = f.find("frames");
    if (!frames)
        return util::fail("missing field `frames`");
    if (!frames->is_array())
        return util::fail(invalid_type(*frames, "a sequence"));
    for (const auto& item : *frames)
        out.frames.push_back(RDZ_TRY(read_image_video_frame(item)));
    out.title = RDZ_TRY(f.optional_text("title"));
    out.tts_voice = RDZ_TRY(f.text_or("ttsVoice", ""));
    out.tts_speed = RDZ_TRY(f.f32_or("ttsSpeed", 1.2F));
    out.aspect_ratio = RDZ_TRY(f.text_or("aspectRatio", ""));
    out.bgm = RDZ_TRY(f.optional_text("bgm"));
    out.bgm_volume = RDZ_TRY(f.f32_or("bgmVolume", 0.2F));
    return out;
}

util::Result<TtsGenerationParams> read_tts_generation_params(const Json& json) {
    auto f = RDZ_TRY(object_fields(json, "TtsGenerationParams"));
    TtsGenerationParams out;
    out.text = RDZ_TRY(f.required_text("text"));
    out.voice = RDZ_TRY(f.required_text("voice"));
    out.title = RDZ_TRY(f.optional_text("title"));
    return out;
}

util::Result<VideoGenerationParams> read_video_generation_params(const Json& json) {
    auto f = RDZ_TRY(object_fields(json, "VideoGenerationParams"));
    VideoGenerationParams out;
    out.prompt = RDZ_TRY(f.required_text("prompt"));
    out.first_frame_path = RDZ_TRY(f.optional_text("firstFramePath"));
    out.reference_video_url = RDZ_TRY(f.optional_text("referenceVideoUrl"));
    out.aspect_ratio = RDZ_TRY(f.optional_text("aspectRatio"));
    out.duration_secs = RDZ_TRY(f.optional_u32("durationSecs"));
    out.resolution = RDZ_TRY(f.optional_text("resolution"));
    out.generate_audio = RDZ_TRY(f.bool_or("generateAudio", false));
    out.reference_images = RDZ_TRY(f.texts_or_empty("referenceImages"));
    out.reference_audios = RDZ_TRY(f.texts_or_empty("referenceAudios"));
    out.reference_only = RDZ_TRY(f.bool_or("referenceOnly", false));
    return out;
}

util::Result<VideoRetryOverrides> read_video_retry_overrides(const Json& json) {
    auto f = RDZ_TRY(object_fields(json, "VideoRetryOverrides"));
    VideoRetryOverrides out;
    out.tts_voice = RDZ_TRY(f.optional_text("ttsVoice"));
    out.aspect_ratio = RDZ_TRY(f.optional_text("aspectRatio"));
    out.tts_speed = RDZ_TRY(f.optional_f32("ttsSpeed"));
    return out;
}

util::Result<TextToImageParams> read_text_to_image_params(const Json& json) {
    auto f = RDZ_TRY(object_fields(json, "TextToImageParams"));
    TextToImageParams out;
    out.prompt = RDZ_TRY(f.required_text("prompt"));
    out.llm_optimize = RDZ_TRY(f.bool_or("llmOptimize", false));
    out.aspect_ratio = RDZ_TRY(f.optional_text("aspectRatio"));
    out.count = RDZ_TRY(f.u32_or("count", 1));
    return out;
}

Json write_image_video_frame(const ImageVideoFrame& frame) {
    return Json{{"imagePath", frame.image_path}, {"narration", frame.narration}};
}

}  // namespace rudevezivi::media::params
