#include "commands/media_settings_commands.hpp"
#include "services/hosted_service.hpp"
#include "services/media_config.hpp"
#include "services/services_fixture.hpp"
#include "support/fake_http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace rudevezivi::commands {
namespace {

namespace asio = boost::asio;
namespace hosted_service = services::hosted_service;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using services::testing::ServicesTest;
using util::Json;

Json video(const std::string& id, const std::string& model, const std::string& key = "video-key-0000-abcd") {
    return Json{{"id", id}, {"name", "V " + id}, {"api_key", key}, {"base_url", "https://ark.example/api/v3"},
                {"model", model}, {"enabled", false}, {"protocol", "openai_images"}};
}
Json image(const std::string& id, const std::string& key) {
    return Json{{"id", id}, {"name", "I"}, {"api_key", key}, {"base_url", "http://127.0.0.1:7860"},
                {"model", ""}, {"enabled", true}, {"protocol", "sdwebui"}};
}
Json speech(const std::string& id, const std::string& name, const std::string& key) {
    return Json{{"id", id}, {"name", name}, {"api_key", key}, {"enabled", true}};
}

std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list)
        out.push_back(e.at("id").get<std::string>());
    return out;
}

class MediaSettingsCommandsTest : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        register_media_settings_commands(registry_);
    }
    void TearDown() override {
        hosted_service::set_service_base_url(std::nullopt);
        hosted_service::set_hosted_service_token_provider({});
        ServicesTest::TearDown();
    }

    util::Result<Json> call(const std::string& name, Json args = Json::object()) {
        const CommandEntry* entry = registry_.find(name);
        if (entry == nullptr || !entry->async)
            return util::fail("no async command " + name);
        CommandArgs command_args(name, &args);
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        std::optional<util::Result<Json>> result;
        asio::co_spawn(io, entry->async(command_args), [&](std::exception_ptr error, util::Result<Json> value) {
            result = error ? util::Result<Json>(util::fail("handler threw")) : std::move(value);
            work.reset();
        });
        io.run();
        return std::move(*result);
    }

    // A whole media section: the defaults with `fields` over them.
    static Json full_media(const Json& fields) {
        Json media = services::to_json(services::MediaSettings{});
        media.update(fields);
        return media;
    }
    void write_media(const Json& media) const {
        Json settings = minimal_settings();
        settings["media"] = full_media(media);
        write_settings(settings);
    }

    Json stored_media() const { return settings_json().value("media", Json::object()); }

    CommandRegistry registry_;
};

TEST_F(MediaSettingsCommandsTest, ReadMergesHostedEntriesOnceAndSaveStoresOnlyTheUsersOwn) {
    const std::vector<std::string> hosted_video = {"rudevezivi-managed-video", "rudevezivi-managed-video-2-0",
                                                   "rudevezivi-managed-video-2-0-fast", "rudevezivi-managed-video-2-0-mini"};
    auto empty = call("read_media_config");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_THAT(ids((*empty)["image_providers"]), ElementsAre("rudevezivi-managed-image", "rudevezivi-managed-image-flash"));
    EXPECT_EQ(ids((*empty)["video_providers"]), hosted_video);
    EXPECT_THAT(ids((*empty)["tts_providers"]), ElementsAre("rudevezivi-managed-tts"));
    EXPECT_EQ((*empty)["active_image_provider"], "rudevezivi-managed-image");
    EXPECT_EQ((*empty)["active_video_provider"], "rudevezivi-managed-video");
    EXPECT_EQ((*empty)["active_tts_provider"], "rudevezivi-managed-tts");

    // A user entry carrying a hosted id keeps its place; nothing is added twice.
    Json media = Json::object();
    media["image_providers"] = Json::array({image("mine", "sd-key"), image("rudevezivi-managed-image-flash", "")});
    media["video_providers"] = Json::array({video("v1", "doubao-seedance-2-0-260128")});
    media["tts_providers"] = Json::array({speech("t1", "Voice", "tts-secret-key-9876")});
    media["active_image_provider"] = "mine";
    write_media(media);
    auto first = call("read_media_config");
    auto second = call("read_media_config");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_THAT(ids((*first)["image_providers"]), ElementsAre("rudevezivi-managed-image", "mine", "rudevezivi-managed-image-flash"));

    ASSERT_TRUE(call("save_media_config", {{"config", *first}}));
    auto stored = stored_media();
    EXPECT_THAT(ids(stored["image_providers"]), ElementsAre("mine"));
    EXPECT_THAT(ids(stored["video_providers"]), ElementsAre("v1"));
    EXPECT_THAT(ids(stored["tts_providers"]), ElementsAre("t1"));
    EXPECT_EQ(stored["active_image_provider"], "mine");
}

TEST_F(MediaSettingsCommandsTest, KeysAreMaskedTowardThePageAndAnUnchangedMaskKeepsTheStoredKey) {
    Json media = Json::object();
    media["image_providers"] = Json::array({image("a", "sk-image-1111-2222-WXYZ"), image("b", "short")});
    media["tts_providers"] = Json::array({speech("t1", "Voice", "tts-secret-key-9876")});
    write_media(media);
    auto read = call("read_media_config");
    ASSERT_TRUE(read);
    const std::string text = read->dump();
    for (const char* secret : {"sk-image-1111-2222-WXYZ", "short", "tts-secret-key-9876"})
        EXPECT_THAT(text, ::testing::Not(HasSubstr(secret)));
    auto& images = (*read)["image_providers"];
    EXPECT_EQ(images[2]["api_key"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022WXYZ");
    EXPECT_EQ(images[3]["api_key"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");

    // Entry b gets a new key; a and the speech entry come back masked and keep theirs.
    images[3]["api_key"] = "new-key";
    ASSERT_TRUE(call("save_media_config", {{"config", *read}}));
    auto again = call("read_media_config");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["image_providers"][3]["api_key"], mask_key("new-key"));
    auto loaded = services::media_config::load_config();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->image_providers[0].api_key, "sk-image-1111-2222-WXYZ");
    EXPECT_EQ(loaded->image_providers[1].api_key, "new-key");
    EXPECT_EQ(loaded->tts_providers[0].api_key, "tts-secret-key-9876");
}

TEST_F(MediaSettingsCommandsTest, RefusedSavesWriteNothing) {
    write_media(Json{{"image_providers", Json::array({image("keep", "k")})}});
    const std::string before = settings_text();
    struct Case {
        const char* name;
        Json video_providers;
        Json tts_providers;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"disabled unknown video model", Json::array({video("v", "sora-2")}), Json::array(),
         "Video models only support Volcengine Ark Seedance (2.5 / 2.0 / fast / mini)"},
        {"blank name beats empty key", Json::array(), Json::array({speech("t", "   ", "")}), "TTS service name cannot be empty"},
        {"blank key", Json::array(), Json::array({speech("t", "Voice", "  ")}), "TTS API Key cannot be empty"},
    };
    for (const auto& c : cases) {
        Json config = full_media({{"video_providers", c.video_providers}, {"tts_providers", c.tts_providers}});
        auto saved = call("save_media_config", {{"config", config}});
        ASSERT_FALSE(saved) << c.name;
        EXPECT_EQ(saved.error(), c.message) << c.name;
        EXPECT_EQ(settings_text(), before) << c.name;
    }
}

TEST_F(MediaSettingsCommandsTest, DefaultCacheFolderIsPerUserAndOwnerOnly) {
    const auto cache = home_.path() / "xdg-cache";
    services::testing::ScopedEnv xdg("XDG_CACHE_HOME", cache.string());
    std::filesystem::create_directories(cache / "rudevezivi_media");
    ::chmod((cache / "rudevezivi_media").c_str(), 0755);
    auto folder = call("get_media_cache_dir");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, Json((cache / "rudevezivi_media").string()));
    struct stat info {};
    ASSERT_EQ(::stat((cache / "rudevezivi_media").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    write_media(Json{{"media_cache_dir", "/srv/chosen"}});
    EXPECT_EQ(*call("get_media_cache_dir"), Json("/srv/chosen"));
    EXPECT_FALSE(std::filesystem::exists("/srv/chosen"));
}

TEST_F(MediaSettingsCommandsTest, VoiceListIsCachedAndServedStaleWhenTheRelayFails) {
    test_support::FakeHttpServer relay;
    relay.respond_sequence("GET", "/v1/audio/voices", {net::json_response(200,
                       Json{{"voices", Json::array({Json{{"value", "v1"}, {"label", "Warm"}, {"gender", "female"}},
                                                    Json{{"value", "v2"}, {"label", 7}, {"gender", "male"}},
                                                    Json{{"value", "v3"}, {"label", "Deep"}, {"gender", "male"},
                                                         {"trialUrl", "http://x/a.mp3"}, {"language", "en"}}})}}),
                                                       net::text_response(502, "down")});
    hosted_service::set_service_base_url(relay.base_url());
    hosted_service::set_hosted_service_token_provider([] { return std::optional<std::string>("tok"); });

    auto fetched = call("get_tts_voices");
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ((*fetched)["fromCache"], false);
    ASSERT_EQ((*fetched)["voices"].size(), 2u);
    EXPECT_EQ((*fetched)["voices"][0], (Json{{"value", "v1"}, {"label", "Warm"}, {"gender", "female"}, {"trialUrl", ""}, {"language", "zh"}}));
    EXPECT_EQ(relay.requests().at(0).header("authorization"), "Bearer tok");

    auto cached = call("get_tts_voices");
    ASSERT_TRUE(cached);
    EXPECT_EQ((*cached)["fromCache"], true);
    EXPECT_EQ((*cached)["degraded"], false);
    EXPECT_EQ(relay.requests().size(), 1u);

    // An old cache of the same relay is used, marked degraded, when the relay fails.
    auto path = home_.path() / ".rudevezivi" / "cache" / "tts_voices.json";
    auto text = util::read_file(path);
    ASSERT_TRUE(text);
    Json old = Json::parse(*text);
    old["fetchedAt"] = 1000;
    ASSERT_TRUE(util::write_file_atomic(path, old.dump()));
    auto degraded = call("get_tts_voices");
    ASSERT_TRUE(degraded) << degraded.error();
    EXPECT_EQ((*degraded)["degraded"], true);
    EXPECT_EQ((*degraded)["fetchedAt"], 1000);

    std::filesystem::remove(path);
    auto failed = call("get_tts_voices");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "The voice list service returned 502 Bad Gateway");
}

}  // namespace
}  // namespace rudevezivi::commands
