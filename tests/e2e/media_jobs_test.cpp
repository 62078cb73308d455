// Speech jobs through the headless application: the hosted relay is a loopback fake that speaks
// with espeak-ng, so the file the job writes is real MP3 audio.
#include "fake_speech.hpp"
#include "headless_app.hpp"
#include "temp_home.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace rudevezivi;
using test_support::eventually;
using test_support::HeadlessApp;
using util::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string app_binary = RDZ_APP_BINARY;

class MediaJobsApp : public testing::Test {
protected:
    std::vector<std::pair<std::string, std::string>> env(const test_support::FakeSpeechRelay& relay) {
        return {{"RUDEVEZIVI_SERVICE_BASE_URL", relay.base_url()}};
    }
    void open_workspace(HeadlessApp& app) { app.ok("set_current_workspace", Json{{"path", workspace_.string()}}); }
    std::string start_speech(HeadlessApp& app, const std::string& text) {
        auto id = app.ok("create_tts_generation", Json{{"params", Json{{"text", text}, {"voice", "zh_female_test"}}}});
        EXPECT_TRUE(id.is_string()) << id.dump();
        return id.is_string() ? id.get<std::string>() : std::string();
    }
    Json record(HeadlessApp& app, const std::string& id) { return app.ok("query_media_generation", Json{{"id", id}}); }
    fs::path job_dir(const std::string& id) const { return workspace_ / ".rudevezivi" / "media_outputs" / id; }

    test_support::TempHome home_;
    fs::path workspace_ = home_.make_workspace();
};

TEST_F(MediaJobsApp, SpeechJobWritesPlayableAudioWithSentencesAndReportsProgress) {
    test_support::FakeSpeechRelay relay;
    HeadlessApp app(app_binary, home_, env(relay));
    open_workspace(app);
    // Two segments: the second sentence pushes the text past the 900-byte segment size.
    std::string text = "This is the first sentence of the narration. " + std::string(880, 'a') + ". And here the speech ends.";
    auto id = start_speech(app, text);
    auto pending = record(app, id);
    EXPECT_EQ(pending["entry"], "tts");
    EXPECT_EQ(pending["metadata"]["segmentCount"], 3);
    auto done = app.wait_event("media-complete", [&](const Json& p) { return p["id"] == id; }, 60s);
    ASSERT_TRUE(done) << app.process().stderr_text();
    ASSERT_EQ((*done)["status"], "completed") << done->dump();
    EXPECT_TRUE(app.wait_event("media-progress", [&](const Json& p) { return p["id"] == id && p["step"] == "tts_preparing"; }, 1s));
    auto framed = app.wait_event("media-progress", [&](const Json& p) { return p["id"] == id && p.value("frameCurrent", 0) == 3; }, 1s);
    ASSERT_TRUE(framed);
    EXPECT_DOUBLE_EQ((*framed)["progress"].get<double>(), 0.95);
    EXPECT_EQ((*framed)["frameTotal"], 3);

    auto audio = job_dir(id) / "speech.mp3";
    EXPECT_EQ((*done)["outputPath"], audio.string());
    auto stored = record(app, id);
    EXPECT_EQ(stored["status"], "completed");
    EXPECT_EQ(stored["progress"], 1.0);
    EXPECT_EQ(stored["metadata"]["sentenceCount"], 3);
    double duration = test_support::ffprobe_duration(audio);
    double spoken = stored["metadata"]["durationSecs"].get<double>();
    EXPECT_GT(duration, 0);
    // The joined audio lasts as long as its segments together (each sentence ends 50 ms before its segment).
    EXPECT_NEAR(duration, spoken + 0.05, 0.3);
    auto sentences = util::parse_json(*util::read_file(job_dir(id) / "speech.sentences.json"));
    ASSERT_TRUE(sentences && sentences->size() == 3);
    EXPECT_GT((*sentences)[2]["t"].get<double>(), (*sentences)[1]["t"].get<double>());
    EXPECT_EQ(relay.speech_requests(), 3);

    auto listed = app.ok("list_media_generations", Json{{"filter", Json{{"entry", "tts"}, {"status", "completed"}}}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], id);
    EXPECT_EQ(app.ok("list_media_generations", Json{{"filter", Json{{"limit", 0}}}}).size(), 0u);
    app.ok("rename_media_generation", Json{{"id", id}, {"title", ""}});
    EXPECT_EQ(record(app, id)["title"], "");
    app.ok("delete_media_generation", Json{{"id", id}});
    EXPECT_FALSE(fs::exists(job_dir(id)));
    EXPECT_TRUE(app.wait_event("media-complete", [&](const Json& p) { return p["id"] == id && p["status"] == "deleted"; }, 1s));
    auto missing = app.call("query_media_generation", Json{{"id", id}});
    EXPECT_EQ(missing["err"], "Generation record not found");
}

TEST_F(MediaJobsApp, CancelStopsTheJobAndDeleteWaitsForIt) {
    test_support::FakeSpeechRelay relay({test_support::Mp3Headers::Bare, 3s});
    HeadlessApp app(app_binary, home_, env(relay));
    open_workspace(app);
    auto id = start_speech(app, "A sentence that will never be spoken.");
    ASSERT_TRUE(app.wait_event("media-progress", [&](const Json& p) { return p["id"] == id; }));
    auto refused = app.call("delete_media_generation", Json{{"id", id}});
    EXPECT_EQ(refused["err"], "The task is still running. Cancel it or wait for it to finish before deleting");
    app.ok("cancel_media_generation", Json{{"id", id}});
    auto done = app.wait_event("media-complete", [&](const Json& p) { return p["id"] == id; }, 10s);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["status"], "cancelled");
    EXPECT_EQ((*done)["error"], "Cancelled");
    EXPECT_EQ(record(app, id)["status"], "cancelled");
    EXPECT_FALSE(fs::exists(job_dir(id)));
    app.ok("cancel_media_generation", Json{{"id", id}});
    app.ok("delete_media_generation", Json{{"id", id}});
}

TEST_F(MediaJobsApp, ARunningSpeechRowIsFailedAtTheNextStart) {
    test_support::FakeSpeechRelay relay({test_support::Mp3Headers::Bare, 8s});
    std::string id;
    {
        HeadlessApp app(app_binary, home_, env(relay));
        open_workspace(app);
        id = start_speech(app, "Interrupted speech.");
        ASSERT_TRUE(app.wait_event("media-progress", [&](const Json& p) { return p["id"] == id; }));
        EXPECT_EQ(record(app, id)["status"], "running");
        ::kill(app.process().pid(), SIGKILL);
    }
    HeadlessApp app(app_binary, home_, env(relay));
    open_workspace(app);
    auto row = record(app, id);
    EXPECT_EQ(row["status"], "failed");
    EXPECT_NE(row["error"].get<std::string>().find("Speech synthesis was interrupted"), std::string::npos) << row.dump();
}

TEST_F(MediaJobsApp, VoiceListIsFetchedOnceAndServedFromTheCache) {
    test_support::FakeSpeechRelay relay;
    HeadlessApp app(app_binary, home_, env(relay));
    auto first = app.ok("get_tts_voices");
    auto second = app.ok("get_tts_voices");
    EXPECT_EQ(first["voices"].size(), 2u);
    EXPECT_FALSE(first["fromCache"].get<bool>());
    EXPECT_TRUE(second["fromCache"].get<bool>());
    EXPECT_EQ(relay.voice_requests(), 1);
}

TEST_F(MediaJobsApp, RequestsAreCheckedBeforeAnyRecordExists) {
    test_support::FakeSpeechRelay relay;
    HeadlessApp app(app_binary, home_, env(relay));
    auto no_workspace = app.call("create_tts_generation", Json{{"params", Json{{"text", "hi"}, {"voice", "v"}}}});
    EXPECT_EQ(no_workspace["err"], "The database is not initialized. Please select a workspace first");
    open_workspace(app);
    struct Case {
        Json params;
        std::string error;
    } cases[] = {{Json{{"text", "  "}, {"voice", "v"}}, "Please enter the text to synthesize"},
                 {Json{{"text", "hi"}, {"voice", "zh-CN-XiaoxiaoNeural"}}, "The voice zh-CN-XiaoxiaoNeural is not a Volcengine"}};
    for (const auto& c : cases) {
        auto answer = app.call("create_tts_generation", Json{{"params", c.params}});
        EXPECT_TRUE(answer["err"].get<std::string>().starts_with(c.error)) << answer.dump();
    }
    EXPECT_EQ(app.ok("list_media_generations").size(), 0u);
    auto saved = app.call("save_image_to_path", Json{{"imageUrl", (home_.path() / ".bashrc").string()}, {"destPath", (home_.path() / "out.png").string()}});
    EXPECT_TRUE(saved.contains("err"));
    auto local = app.call("save_image_to_path", Json{{"imageUrl", "http://127.0.0.1:9/x.png"}, {"destPath", (home_.path() / "out.png").string()}});
    EXPECT_NE(local["err"].get<std::string>().find("refused"), std::string::npos) << local.dump();
}

}  // namespace
