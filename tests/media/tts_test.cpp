#include "media/tts.hpp"

#include "fake_http_server.hpp"
#include "fake_speech.hpp"
#include "scoped_env.hpp"
#include "services/hosted_service.hpp"
#include "services/media_config.hpp"
#include "services/settings_store.hpp"
#include "temp_home.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace {

using namespace rudevezivi;
using namespace std::chrono_literals;
namespace tts = media::tts;
namespace fs = std::filesystem;
using test_support::Mp3Headers;
using util::Json;

TEST(SegmentNarration, CutsAtSentenceEndsWithinTheByteLimit) {
    struct Case {
        std::string text;
        std::size_t max;
        std::vector<std::string> expected;
    } cases[] = {
        {"", 900, {""}},
        {"   ", 900, {"   "}},
        {"Hello. World.", 900, {"Hello. World."}},
        {"Hello. World.", 7, {"Hello.", " World."}},
        {"Wait...", 900, {"Wait..."}},
        {std::string(100, 'a') + "." + std::string(950, 'b') + ". c.", 900,
         {std::string(100, 'a') + ".", std::string(900, 'b'), std::string(50, 'b') + ".", " c."}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tts::segment_narration(c.text, c.max), c.expected) << c.text.substr(0, 20);
    std::string chinese;
    for (int i = 0; i < 400; ++i)
        chinese += "字";
    auto chunks = tts::segment_narration(chinese, 900);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].size(), 900u);
}

TEST(SentencesFile, PathRuleAndRoundTrip) {
    EXPECT_EQ(tts::segment_sentences_path("/x/seg-012.mp3"), fs::path("/x/seg-012.sentences.json"));
    EXPECT_EQ(tts::segment_sentences_path("a.mp3.mp3"), fs::path("a.sentences.json"));
    EXPECT_EQ(tts::segment_sentences_path("x.MP3"), fs::path("x.MP3.sentences.json"));
    test_support::TempHome home;
    auto audio = home.path() / "seg-000.mp3";
    EXPECT_TRUE(tts::read_segment_sentences(audio).empty());
    tts::write_segment_sentences(audio, {{1.0, 0.25, ""}});
    EXPECT_EQ(*util::read_file(home.path() / "seg-000.sentences.json"), R"([{"t":1.0,"dur":0.25,"text":""}])");
    tts::write_segment_sentences(audio, {});
    EXPECT_EQ(tts::read_segment_sentences(audio), (std::vector<tts::TtsBoundary>{{1.0, 0.25, ""}}));
    std::ofstream(home.path() / "seg-000.sentences.json") << R"([{"t":1,"text":"x"}])";
    EXPECT_TRUE(tts::read_segment_sentences(audio).empty());
}

TEST(SpeechStream, FramesGiveAudioTimingsOrAnError) {
    auto chunk = util::base64_encode("abc");
    auto body = Json{{"code", 0}, {"data", chunk}}.dump() + "\r\n" +
                Json{{"sentence", {{"text", "Hi."}, {"words", Json::array({{{"startTime", 0.1}, {"endTime", 0.4}}, {{"startTime", 0.5}, {"endTime", 0.9}}})}}}}.dump() +
                "\n" + Json{{"data", "YWJj"}, {"code", "x"}}.dump() + "\n" + Json{{"code", 20000000}}.dump() + "\nnot json";
    auto parsed = tts::parse_volcengine_tts_stream(body);
    ASSERT_TRUE(std::holds_alternative<tts::StreamAudio>(parsed));
    auto& audio = std::get<tts::StreamAudio>(parsed);
    EXPECT_EQ(audio.audio, "abc");
    ASSERT_EQ(audio.boundaries.size(), 1u);
    EXPECT_DOUBLE_EQ(audio.boundaries[0].t, 0.1);
    EXPECT_NEAR(audio.boundaries[0].dur, 0.8, 1e-9);
    auto failed = tts::parse_volcengine_tts_stream(Json{{"data", chunk}}.dump() + "\n" + Json{{"code", 45000000}}.dump());
    ASSERT_TRUE(std::holds_alternative<tts::StreamError>(failed));
    EXPECT_EQ(std::get<tts::StreamError>(failed).code, 45000000);
    EXPECT_EQ(std::get<tts::StreamError>(failed).message, "");
    auto backwards = tts::parse_volcengine_tts_stream(
        Json{{"sentence", {{"words", Json::array({{{"startTime", 0.9}}, {{"endTime", 0.2}}})}}}}.dump());
    EXPECT_EQ(std::get<tts::StreamAudio>(backwards).boundaries.at(0).dur, 0.0);
}

TEST(SpeechErrors, WordingFollowsStatusCodeAndMessage) {
    test_support::ScopedEnv env("RUDEVEZIVI_LANGUAGE", "en-US");
    struct Case {
        int kind;  // 0 relay, 1 provider
        int status;
        std::string body;
        std::string expected;
    } cases[] = {
        {0, 401, R"({"error":"insufficient_balance"})", "Your session has expired; log in again and retry"},
        {0, 402, R"({"error":"insufficient_balance","message":"x"})", "Insufficient token balance; recharge and retry"},
        {0, 500, "oops", "Speech synthesis failed (HTTP 500)"},
        {0, 500, R"({"message":"boom"})", "Speech synthesis failed: boom"},
        {0, 400, R"({"error":1,"message":"m"})", "Speech synthesis failed (HTTP 400)"},
        {0, 502, R"({"error":"upstream_error","code":"45000292"})",
         "The speech synthesis character quota is exhausted; subscribe to the official edition or buy a resource pack"},
        {0, 502, R"({"error":"upstream_error","code":1.5})", "Speech synthesis failed; retry later"},
        {1, 502, "bad gateway", "Speech synthesis failed: bad gateway"},
        {1, 503, "", "Speech synthesis failed (HTTP 503)"},
        {1, 400, "{}", "Speech synthesis failed (HTTP 400)"},
        {1, 400, R"({"code":55000000,"message":"AccountArrears"})",
         "The speech synthesis account is out of balance or in arrears; recharge and retry"},
    };
    for (const auto& c : cases) {
        auto text = c.kind == 0 ? tts::humanize_tts_error(c.status, c.body) : tts::humanize_custom_tts_http_error(c.status, c.body);
        EXPECT_EQ(text, c.expected) << c.body;
    }
    EXPECT_TRUE(tts::is_terminal_tts_error(tts::humanize_volcengine_tts_code(std::nullopt, "AccountArrears")));
    EXPECT_FALSE(tts::is_terminal_tts_error("Session has expired"));
}

TEST(SpeechVoice, ValidationAndRequestChecks) {
    test_support::ScopedEnv env("RUDEVEZIVI_LANGUAGE", "en-US");
    EXPECT_EQ(*tts::validate_tts_voice("  zh_female  "), "zh_female");
    EXPECT_TRUE(tts::validate_tts_voice("zh-CN"));
    EXPECT_TRUE(tts::validate_tts_voice("my_neural"));
    for (auto bad : {"x-XiaoxiaoNeural", "en-US-Guy", "   "})
        EXPECT_FALSE(tts::validate_tts_voice(bad)) << bad;
    namespace tg = media::tts_generation;
    auto ok = tg::validate_request({"  one   two\nthree  ", "v", std::string("   ")});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->text, "one   two\nthree");
    EXPECT_EQ(ok->title, "one two three");
    EXPECT_EQ(ok->segment_count, 1u);
    EXPECT_TRUE(tg::validate_request({std::string(50000, 'a'), "v", {}}));
    auto long_text = tg::validate_request({std::string(50001, 'a'), "v", {}});
    ASSERT_FALSE(long_text);
    EXPECT_NE(long_text.error().find("50001"), std::string::npos);
    EXPECT_EQ(tg::validate_request({" ", "Neural", {}}).error(), "Please enter the text to synthesize");
    EXPECT_DOUBLE_EQ(tg::progress_value(3, 4), 0.725);
    EXPECT_DOUBLE_EQ(tg::progress_value(0, 0), 0.05);
    EXPECT_EQ(tg::speech_output_path("/w", "U"), fs::path("/w/.rudevezivi/media_outputs/U/speech.mp3"));
}

// MP3 segments with and without ID3/Xing headers join into a file whose duration ffprobe reads as
// the sum of the parts; plain concatenation of Xing segments does not.
TEST(Mp3Join, DurationIsTheSumForBothHeaderStyles) {
    test_support::TempHome home;
    for (auto style : {Mp3Headers::Id3AndXing, Mp3Headers::Bare}) {
        auto first = test_support::make_speech_mp3("The first sentence is spoken here.", style, home.path());
        auto second = test_support::make_speech_mp3("And then a second, somewhat longer sentence follows it.", style, home.path());
        ASSERT_FALSE(first.empty());
        ASSERT_FALSE(second.empty());
        auto write = [&](const std::string& name, const std::string& bytes) {
            auto file = home.path() / name;
            std::ofstream(file, std::ios::binary) << bytes;
            return test_support::ffprobe_duration(file);
        };
        double d1 = write("a.mp3", first);
        double d2 = write("b.mp3", second);
        double joined = write("joined.mp3", tts::join_mp3_segments({first, second, first}));
        EXPECT_NEAR(joined, 2 * d1 + d2, 0.15) << (style == Mp3Headers::Bare ? "bare" : "id3+xing");
        // No per-segment header survives inside the joined stream.
        auto bytes = tts::join_mp3_segments({first, second, first});
        EXPECT_EQ(bytes.find("Xing"), std::string::npos);
        EXPECT_EQ(bytes.find("Info"), std::string::npos);
        EXPECT_EQ(bytes.rfind("ID3"), style == Mp3Headers::Bare ? std::string::npos : 0u);
    }
}

class SpeechGeneration : public ::testing::Test {
protected:
    void SetUp() override { services::settings_store::clear_cache(); }
    void TearDown() override { services::settings_store::clear_cache(); }
    void use_provider(const std::string& id, bool with_entry = true) {
        services::MediaSettings settings;
        settings.active_tts_provider = id;
        if (with_entry)
            settings.tts_providers.push_back({"mine", "My Volc", "key-1234567890", true});
        ASSERT_TRUE(services::media_config::save_config(settings));
    }
    test_support::TempHome home_;
    test_support::ScopedEnv env_{"RUDEVEZIVI_LANGUAGE", "en-US"};
};

TEST_F(SpeechGeneration, StreamingProviderWritesTheFileAndShiftedTimings) {
    test_support::FakeStreamingSpeechProvider provider;
    test_support::ScopedEnv url("RUDEVEZIVI_TTS_PROVIDER_URL", provider.base_url());
    use_provider("mine");
    std::string text = "First part of the narration. " + std::string(880, 'x') + ". Second part is here.";
    auto output = home_.path() / "out" / "speech.mp3";
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    tts::SpeechOptions options;
    options.segment_cache_dir = home_.path() / "cache";
    options.on_progress = [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); };
    runtime::CancellationToken token;
    auto result = tts::generate_speech_with_options(text, "v1", output, token, options);
    ASSERT_TRUE(result) << result.error();
    const auto n = tts::segment_narration(text, 900).size();
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(progress.front(), std::make_pair(std::size_t{0}, n));
    EXPECT_EQ(progress.back(), std::make_pair(n, n));
    ASSERT_EQ(result->boundaries.size(), n);
    EXPECT_GT(result->boundaries[1].t, result->boundaries[0].t + result->boundaries[0].dur - 1e-9);
    auto request = provider.server().requests().at(0);
    EXPECT_EQ(request.header("x-api-key"), "key-1234567890");
    EXPECT_EQ(request.header("x-api-resource-id"), "seed-tts-2.0");
    EXPECT_EQ(request.json()["req_params"]["audio_params"]["sample_rate"], 24000);
    double duration = test_support::ffprobe_duration(output);
    EXPECT_GT(duration, result->boundaries.back().t);
    EXPECT_TRUE(fs::exists(home_.path() / "out" / "speech.sentences.json"));
    EXPECT_TRUE(fs::exists(home_.path() / "cache" / "seg-001.mp3"));
    // A second run takes both segments from the cache.
    provider.server().clear_requests();
    ASSERT_TRUE(tts::generate_speech_with_options(text, "v1", output, token, options));
    EXPECT_TRUE(provider.server().requests().empty());

    provider.error_frame(45000292, "quota");
    auto failed = tts::generate_speech_with_options("Fresh text.", "v1", home_.path() / "bad" / "speech.mp3", token, {});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("quota is exhausted"), std::string::npos) << failed.error();
    EXPECT_FALSE(fs::exists(home_.path() / "bad" / "speech.mp3"));
}

TEST_F(SpeechGeneration, RelayRetriesTransientStatusesAndStopsOnCancel) {
    test_support::FakeHttpServer relay;
    services::hosted_service::set_service_base_url(relay.base_url());
    auto audio = util::base64_encode("ID3fake-audio");
    relay.respond_sequence("POST", "/v1/audio/speech",
                           {{503, {}, "busy"}, {200, {}, Json{{"audio", audio}, {"billedChars", 5}, {"requestId", "r1"}}.dump()}});
    tts::TtsRoute route;
    route.token = "tok";
    runtime::CancellationToken token;
    auto ok = tts::tts_once("你好世界", "v", route, token);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->usage.text_chars, 4u);
    EXPECT_EQ(ok->usage.billed_chars, 5u);
    EXPECT_EQ(relay.requests().size(), 2u);
    EXPECT_EQ(relay.requests()[0].header("authorization"), "Bearer tok");

    test_support::FakeHttpServer limited;
    services::hosted_service::set_service_base_url(limited.base_url());
    limited.respond("POST", "/v1/audio/speech", 429, "{}");
    std::thread cancel([&] {
        std::this_thread::sleep_for(300ms);
        token.cancel();
    });
    auto cancelled = tts::tts_once("x", "v", route, token);
    cancel.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Cancelled");

    struct Case {
        const char* body;
        const char* error;
    } cases[] = {{R"({"audio":null})", "Failed to parse the speech synthesis response"},
                 {R"({"audio":"QQ==","amount":1.5})", "Failed to parse the speech synthesis response"},
                 {R"({"audio":""})", "Speech synthesis returned empty audio"}};
    for (const auto& c : cases) {
        test_support::FakeHttpServer odd;
        services::hosted_service::set_service_base_url(odd.base_url());
        odd.respond("POST", "/v1/audio/speech", 200, c.body);
        runtime::CancellationToken fresh;
        auto result = tts::tts_once("x", "v", route, fresh);
        ASSERT_FALSE(result) << c.body;
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    }
    services::hosted_service::set_service_base_url(std::nullopt);
}

TEST_F(SpeechGeneration, ProviderHostIsASettingTheEnvironmentOverrides) {
    test_support::ScopedEnv unset("RUDEVEZIVI_TTS_PROVIDER_URL", std::nullopt);
    EXPECT_EQ(tts::provider_base_url(), tts::kDefaultProviderBaseUrl);
    services::MediaSettings settings;
    settings.tts_provider_base_url = "http://127.0.0.1:9/";
    ASSERT_TRUE(services::media_config::save_config(settings));
    EXPECT_EQ(tts::provider_base_url(), "http://127.0.0.1:9");
    test_support::ScopedEnv env("RUDEVEZIVI_TTS_PROVIDER_URL", "http://127.0.0.1:7");
    EXPECT_EQ(tts::provider_base_url(), "http://127.0.0.1:7");
}

TEST_F(SpeechGeneration, RouteFollowsTheActiveProvider) {
    struct Case {
        std::string active;
        bool ok;
        bool managed;
        bool with_entry;
    } cases[] = {{"", true, true, true},
                 {"rudevezivi-managed-tts", true, true, true},
                 {"Rudevezivi-managed-tts", false, false, false},
                 {"mine", true, false, true}};
    for (const auto& c : cases) {
        use_provider(c.active, c.with_entry);
        auto route = tts::resolve_tts_route();
        ASSERT_EQ(static_cast<bool>(route), c.ok) << c.active;
        if (route)
            EXPECT_EQ(route->managed, c.managed) << c.active;
    }
    use_provider("mine");
    EXPECT_EQ(tts::resolve_tts_route_info()->label, "My Volc");
}

}  // namespace
