#include "media/job_params.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace rudevezivi::media::params;
using rudevezivi::util::Json;

Json parse(const char* text) {
    return Json::parse(text);
}

// Each case reads one object with one reader and expects either an error containing `error`, or success.
TEST(MediaJobParams, RequiredDefaultedAndOptionalKeys) {
    struct Case {
        const char* name;
        std::function<std::string(const Json&)> read;  // "" on success, else the error
        const char* json;
        const char* error;
    };
    auto err = [](auto result) { return result ? std::string() : result.error(); };
    const Case cases[] = {
        {"image video without frames", [&](const Json& j) { return err(read_image_video_params(j)); }, R"({})", "missing field `frames`"},
        {"image video null voice", [&](const Json& j) { return err(read_image_video_params(j)); }, R"({"frames":[],"ttsVoice":null})",
         "invalid type: null, expected a string"},
        {"image video null speed", [&](const Json& j) { return err(read_image_video_params(j)); }, R"({"frames":[],"ttsSpeed":null})",
         "invalid type: null, expected f32"},
        {"frame without narration", [&](const Json& j) { return err(read_image_video_params(j)); },
         R"({"frames":[{"imagePath":"/a.png"}]})", "missing field `narration`"},
        {"video without prompt", [&](const Json& j) { return err(read_video_generation_params(j)); }, R"({"aspectRatio":"9:16"})",
         "missing field `prompt`"},
        {"video duration negative", [&](const Json& j) { return err(read_video_generation_params(j)); },
         R"({"prompt":"p","durationSecs":-1})", "expected u32"},
        {"video duration too large", [&](const Json& j) { return err(read_video_generation_params(j)); },
         R"({"prompt":"p","durationSecs":4294967296})", "expected u32"},
        {"video duration max", [&](const Json& j) { return err(read_video_generation_params(j)); },
         R"({"prompt":"p","durationSecs":4294967295})", ""},
        {"video audio flag as text", [&](const Json& j) { return err(read_video_generation_params(j)); },
         R"({"prompt":"p","generateAudio":"yes"})", "expected a boolean"},
        {"video reference list of numbers", [&](const Json& j) { return err(read_video_generation_params(j)); },
         R"({"prompt":"p","referenceImages":[1]})", "expected a string"},
        {"tts without voice", [&](const Json& j) { return err(read_tts_generation_params(j)); }, R"({"text":"hi"})",
         "missing field `voice`"},
        {"tts null title", [&](const Json& j) { return err(read_tts_generation_params(j)); }, R"({"text":"hi","voice":"v","title":null})", ""},
        {"text to image null count", [&](const Json& j) { return err(read_text_to_image_params(j)); }, R"({"prompt":"p","count":null})",
         "invalid type: null"},
        {"generation all absent", [&](const Json& j) { return err(read_generation_params(j)); }, R"({"unknown":1})", ""},
        {"generation null scenes", [&](const Json& j) { return err(read_generation_params(j)); }, R"({"nScenes":null})", ""},
        {"generation float scenes", [&](const Json& j) { return err(read_generation_params(j)); }, R"({"nScenes":2.5})", "expected u32"},
        {"overrides not an object", [&](const Json& j) { return err(read_video_retry_overrides(j)); }, R"([1])", "expected struct"},
    };
    for (const auto& c : cases) {
        const std::string got = c.read(parse(c.json));
        if (std::string(c.error).empty())
            EXPECT_EQ(got, "") << c.name;
        else
            EXPECT_NE(got.find(c.error), std::string::npos) << c.name << ": " << got;
    }
}

TEST(MediaJobParams, DefaultsApplyOnlyWhenTheKeyIsAbsent) {
    auto iv = read_image_video_params(parse(R"({"frames":[{"imagePath":"/a.png","narration":"hi","extra":1}]})"));
    ASSERT_TRUE(iv) << iv.error();
    EXPECT_FLOAT_EQ(iv->tts_speed, 1.2F);
    EXPECT_FLOAT_EQ(iv->bgm_volume, 0.2F);
    EXPECT_EQ(iv->tts_voice, "");
    EXPECT_EQ(iv->aspect_ratio, "");
    ASSERT_EQ(iv->frames.size(), 1U);
    EXPECT_EQ(write_image_video_frame(iv->frames[0]).dump(), R"({"imagePath":"/a.png","narration":"hi"})");

    auto speed = read_image_video_params(parse(R"({"frames":[],"ttsSpeed":1.1,"bgmVolume":0})"));
    ASSERT_TRUE(speed);
    EXPECT_FLOAT_EQ(speed->tts_speed, 1.1F);
    EXPECT_FLOAT_EQ(speed->bgm_volume, 0.0F);

    auto video = read_video_generation_params(parse(R"({"prompt":"a cat"})"));
    ASSERT_TRUE(video);
    EXPECT_FALSE(video->generate_audio);
    EXPECT_FALSE(video->reference_only);
    EXPECT_TRUE(video->reference_images.empty());
    EXPECT_TRUE(video->reference_audios.empty());
    EXPECT_FALSE(video->duration_secs);

    auto one = read_text_to_image_params(parse(R"({"prompt":"p"})"));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->count, 1U);
    EXPECT_FALSE(one->llm_optimize);
    auto zero = read_text_to_image_params(parse(R"({"prompt":"p","count":0})"));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->count, 0U);

    auto overrides = read_video_retry_overrides(parse(R"({"ttsSpeed":1.5,"aspectRatio":null})"));
    ASSERT_TRUE(overrides);
    ASSERT_TRUE(overrides->tts_speed);
    EXPECT_FLOAT_EQ(*overrides->tts_speed, 1.5F);
    EXPECT_FALSE(overrides->aspect_ratio);
}

}  // namespace
