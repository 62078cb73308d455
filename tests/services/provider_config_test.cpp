#include "services/ai_config.hpp"
#include "services/hosted_service.hpp"
#include "services/media_config.hpp"
#include "services_fixture.hpp"

#include <gmock/gmock.h>

namespace rudevezivi::services {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ServicesTest;
using util::Json;

// A hosted token and base URL the way the app supplies them, restored afterwards.
class ProviderConfigTest : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        hosted_service::set_service_base_url("http://127.0.0.1:9/");
        set_token(std::nullopt);
    }
    void TearDown() override {
        hosted_service::set_hosted_service_token_provider({});
        hosted_service::set_service_base_url(std::nullopt);
        ServicesTest::TearDown();
    }
    static void set_token(std::optional<std::string> token) {
        hosted_service::set_hosted_service_token_provider([token] { return token; });
    }
    void write_with(const char* section, Json value, const char* language = "en-US") {
        Json json = minimal_settings();
        json["ui"]["language"] = language;
        json[section] = std::move(value);
        write_settings(json);
    }
    static Json ai_provider(const char* id, bool enabled = true, const char* key = "") {
        return Json{{"id", id}, {"name", id}, {"api_key", key}, {"model", std::string("model-") + id}, {"enabled", enabled}};
    }
    static Json media_provider(const char* id, bool enabled = true, const char* key = "") {
        return Json{{"id", id}, {"name", id}, {"api_key", key}, {"model", std::string("model-") + id}, {"enabled", enabled}};
    }
};

TEST_F(ProviderConfigTest, ManagedIdsAreExact) {
    const std::pair<const char*, bool> cases[] = {{"rudevezivi-managed", true}, {"rudevezivi-managed-flash", true},
                                                  {"rudevezivi-managed ", false}, {"Rudevezivi-managed", false},
                                                  {"rudevezivi-managed-x", false}, {"", false}};
    for (const auto& [id, managed] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(ai_config::is_managed_id(id), managed);
    }
    const std::pair<const char*, bool> video[] = {{"rudevezivi-managed-video-2-0-fast", true},
                                                  {"rudevezivi-managed-image", false},
                                                  {"rudevezivi-managed-video ", false},
                                                  {"RUDEVEZIVI-MANAGED-VIDEO", false}};
    for (const auto& [id, managed] : video) {
        SCOPED_TRACE(id);
        EXPECT_EQ(media_config::is_managed_video_id(id), managed);
    }
}

TEST_F(ProviderConfigTest, ActiveAiProviderResolution) {
    struct Case {
        const char* name;
        Json ai;
        std::optional<std::string> token;
        std::optional<std::string> expected_id;  // none: no provider
        std::string expected_model = "";
    };
    const Case cases[] = {
        {"empty id uses the hosted default", {{"active_provider", ""}, {"providers", Json::array()}}, "tok",
         "rudevezivi-managed", "deepseek-v4-pro-ga-260813"},
        {"disabled configured provider is still returned",
         {{"active_provider", "a"}, {"providers", {ai_provider("a", false)}}}, std::nullopt, "a", "model-a"},
        {"first of two equal ids", {{"active_provider", "a"}, {"providers", {ai_provider("a"), ai_provider("a")}}},
         std::nullopt, "a", "model-a"},
        {"hosted flash beats a configured twin",
         {{"active_provider", "rudevezivi-managed-flash"}, {"providers", {ai_provider("rudevezivi-managed-flash")}}},
         "tok", "rudevezivi-managed-flash", "deepseek-v4-flash-ga"},
        {"no token means no hosted provider", {{"active_provider", ""}, {"providers", Json::array()}}, std::nullopt,
         std::nullopt},
        {"blank token means no hosted provider", {{"active_provider", ""}, {"providers", Json::array()}}, "  ",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_with("ai", c.ai);
        set_token(c.token);
        auto provider = ai_config::resolve_active_provider();
        ASSERT_EQ(provider.has_value(), c.expected_id.has_value());
        if (!provider)
            continue;
        EXPECT_EQ(provider->id, *c.expected_id);
        EXPECT_EQ(provider->model, c.expected_model);
        if (ai_config::is_managed_id(provider->id)) {
            EXPECT_EQ(provider->protocol, "openai");
            EXPECT_EQ(provider->base_url, "http://127.0.0.1:9/v1");
            EXPECT_EQ(provider->api_key, *c.token);
        }
    }
}

TEST_F(ProviderConfigTest, HostedNamesFollowTheInterfaceLanguage) {
    set_token(" tok ");
    const std::pair<const char*, const char*> cases[] = {
        {"en-US", "DeepSeek V4 Pro (Managed)"}, {"zh-CN", "DeepSeek V4 Pro（平台托管）"}, {"e", "DeepSeek V4 Pro（平台托管）"}};
    for (const auto& [language, name] : cases) {
        SCOPED_TRACE(language);
        write_with("ai", {{"active_provider", ""}, {"providers", Json::array()}, {"managed_effort_level", "high"}}, language);
        auto entries = ai_config::managed_entries(*ai_config::load_config());
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].name, name);
        EXPECT_EQ(entries[1].effort_level, "high");
        EXPECT_EQ(entries[1].api_key, "");
        EXPECT_EQ(ai_config::managed_provider_config("rudevezivi-managed")->api_key, " tok ");
    }
    EXPECT_FALSE(ai_config::managed_provider_config("rudevezivi-managed-flash2"));
    EXPECT_EQ(media_config::managed_video_entries()[2].name, "Seedance 2.0 Fast（平台托管·经济）");
    write_with("ai", {{"active_provider", ""}, {"providers", Json::array()}});
    EXPECT_EQ(media_config::managed_video_entries()[2].name, "Seedance 2.0 Fast (Managed · Economy)");
    EXPECT_EQ(media_config::managed_video_entries()[0].name, "Seedance 2.5 (Managed)");
}

TEST_F(ProviderConfigTest, ApiKeysAreEncryptedAtRestAndPlainForCallers) {
    write_with("ai", {{"active_provider", "a"}, {"providers", {ai_provider("a", true, "sk-plain-ai")}}});
    Json media = {{"active_image_provider", "i"}, {"image_providers", {media_provider("i", true, "sk-plain-img")}},
                  {"tts_providers", {{{"id", "t"}, {"name", "T"}, {"api_key", "sk-plain-tts"}, {"enabled", true}}}}};
    Json json = settings_json();
    json["media"] = media;
    write_settings(json);
    // Plain keys of an older file are handed out unchanged ...
    EXPECT_EQ(ai_config::load_config()->providers[0].api_key, "sk-plain-ai");
    EXPECT_EQ(media_config::load_config()->image_providers[0].api_key, "sk-plain-img");
    // ... and stored encrypted by the next save.
    ASSERT_TRUE(ai_config::save_config(*ai_config::load_config()));
    ASSERT_TRUE(media_config::save_config(*media_config::load_config()));
    EXPECT_THAT(settings_text(), Not(HasSubstr("sk-plain")));
    EXPECT_EQ(ai_config::load_config()->providers[0].api_key, "sk-plain-ai");
    auto loaded = media_config::load_config();
    EXPECT_EQ(loaded->image_providers[0].api_key, "sk-plain-img");
    EXPECT_EQ(loaded->tts_providers[0].api_key, "sk-plain-tts");
}

TEST_F(ProviderConfigTest, ActiveImageAndVideoResolution) {
    struct Case {
        const char* name;
        Json media;
        std::optional<std::string> token;
        std::optional<std::string> image;
        std::optional<std::string> video;
        std::string model;
    };
    const Case cases[] = {
        {"empty ids use the hosted defaults", {{"active_image_provider", ""}, {"image_providers", Json::array()}}, "tok",
         "rudevezivi-managed-image", "rudevezivi-managed-video", "doubao-seedance-2-5"},
        {"hosted flash beats a configured twin",
         {{"active_image_provider", "rudevezivi-managed-image-flash"},
          {"image_providers", {media_provider("rudevezivi-managed-image-flash")}}},
         "tok", "rudevezivi-managed-image-flash", "rudevezivi-managed-video", "doubao-seedance-2-5"},
        {"disabled entries give none",
         {{"active_image_provider", "i"}, {"image_providers", {media_provider("i", false)}},
          {"active_video_provider", "v"}, {"video_providers", {media_provider("v", false)}}},
         "tok", std::nullopt, std::nullopt, "model-v"},
        {"blank token: image yes, video no", {{"active_image_provider", ""}, {"image_providers", Json::array()}}, " ",
         "rudevezivi-managed-image", std::nullopt, "doubao-seedance-2-5"},
        {"no token, hosted tier still names its model",
         {{"active_image_provider", ""}, {"image_providers", Json::array()},
          {"active_video_provider", "rudevezivi-managed-video-2-0-fast"}},
         std::nullopt, std::nullopt, std::nullopt, "doubao-seedance-2-0-fast"},
        {"unknown video id has no model",
         {{"active_image_provider", ""}, {"image_providers", Json::array()}, {"active_video_provider", "gone"}},
         std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_with("media", c.media);
        set_token(c.token);
        auto image = media_config::resolve_active_image_provider();
        ASSERT_EQ(image.has_value(), c.image.has_value());
        if (image) {
            EXPECT_EQ(image->id, *c.image);
            EXPECT_EQ(image->protocol, ImageProviderProtocol::OpenaiImages);
        }
        auto video = media_config::resolve_active_video_provider();
        ASSERT_EQ(video.has_value(), c.video.has_value());
        if (video) {
            EXPECT_EQ(video->id, *c.video);
        }
        EXPECT_EQ(media_config::resolve_active_video_model(), c.model);
    }
}

TEST(VideoCapabilities, LookUpByModelWithOneDateSuffix) {
    const std::pair<std::string, std::optional<std::size_t>> cases[] = {
        {"doubao-seedance-2-0-fast", 2},        {"doubao-seedance-2-0-fast-250101", 2}, {"doubao-seedance-2-5-260813", 0},
        {"doubao-seedance-2-0-fast-25010", {}}, {"doubao-seedance-2-0-fast-2501011", {}},
        {"doubao-seedance-2-5-260813-260813", {}}, {" doubao-seedance-2-5", {}}, {"DOUBAO-SEEDANCE-2-5", {}},
        {"-123456", {}},
    };
    const auto& tiers = media_config::managed_video_tiers();
    for (const auto& [model, tier] : cases) {
        SCOPED_TRACE(model);
        auto found = media_config::video_capabilities_for_model(model);
        ASSERT_EQ(found.has_value(), tier.has_value());
        if (found) {
            EXPECT_EQ(*found, tiers[*tier].capabilities);
        }
    }
    const auto fallback = media_config::video_capabilities_or_default("other");
    EXPECT_EQ(fallback.max_reference_audios, 10u);
    EXPECT_EQ(fallback.max_duration_seconds, 30u);
    EXPECT_EQ(fallback.prompt_timeline, media_config::VideoPromptTimeline::Second);
}

TEST(MediaSettingsFolders, CacheAndAnimationRoots) {
    MediaSettings media;
    EXPECT_EQ(media.get_media_cache_dir().filename(), "rudevezivi_media");
    media.media_cache_dir = "  ";
    EXPECT_EQ(media.get_media_cache_dir(), "  ");
    const std::filesystem::path workspace = "/w";
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "/w/.rudevezivi/media_outputs/animation"}, {"  ", "/w/.rudevezivi/media_outputs/animation"},
        {" out/anim ", "/w/out/anim"}, {"/abs/anim", "/abs/anim"}, {"~/anim", "/w/~/anim"}};
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("<null>"));
        media.animation_output_dir = value;
        EXPECT_EQ(media.get_animation_output_root(workspace), expected);
    }
}

TEST(ManagedEntryFilter, RemovesHostedEntriesInOrder) {
    MediaSettings media;
    media.video_providers = {{"a"}, {"rudevezivi-managed-video-2-0"}, {"b"}};
    media.image_providers = {{"rudevezivi-managed-image"}, {"c"}};
    media.tts_providers = {{"rudevezivi-managed-tts"}};
    media_config::remove_managed_entries(media);
    ASSERT_EQ(media.video_providers.size(), 2u);
    EXPECT_EQ(media.video_providers[0].id, "a");
    EXPECT_EQ(media.video_providers[1].id, "b");
    EXPECT_EQ(media.image_providers.size(), 1u);
    EXPECT_TRUE(media.tts_providers.empty());
}

TEST(EnsureValidActiveProvider, RepairsOnlyIdsThatNameNothing) {
    using ai_config::ProviderConfig;
    const std::vector<ProviderConfig> two = {{"p1"}, {"p2"}};
    struct Case {
        std::string active;
        std::vector<ProviderConfig> providers;
        std::string expected;
    };
    const Case cases[] = {{"gone", two, "p1"}, {"gone", {}, ""}, {"rudevezivi-managed", {}, "rudevezivi-managed"},
                          {"", two, ""}, {"p2", two, "p2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.active);
        AiSettings ai{c.active, c.providers};
        ai.ensure_valid_active_provider();
        EXPECT_EQ(ai.active_provider, c.expected);
    }
}

}  // namespace
}  // namespace rudevezivi::services
