#include "fake_speech.hpp"

#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace rudevezivi::test_support {
namespace {

namespace fs = std::filesystem;

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string run_capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

fs::path scratch_dir() {
    auto dir = fs::temp_directory_path() / ("rdz-speech-" + util::uuid_v4());
    fs::create_directories(dir);
    return dir;
}

}  // namespace

std::string make_speech_mp3(const std::string& text, Mp3Headers headers, const fs::path& scratch) {
    auto base = scratch / util::uuid_v4();
    auto wav = base.string() + ".wav";
    auto mp3 = base.string() + ".mp3";
    std::string flags = headers == Mp3Headers::Id3AndXing ? "-id3v2_version 3 -write_xing 1 -metadata title=seg"
                                                          : "-id3v2_version 0 -write_xing 0";
    std::string command = "espeak-ng -w " + shell_quote(wav) + " " + shell_quote(text) +
                          " >/dev/null 2>&1 && ffmpeg -v error -y -i " + shell_quote(wav) + " -ac 1 -ar 24000 -c:a libmp3lame -b:a 64k " +
                          flags + " " + shell_quote(mp3) + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        return {};
    auto bytes = util::read_file(mp3);
    fs::remove(wav);
    fs::remove(mp3);
    return bytes ? *bytes : std::string();
}

double ffprobe_duration(const fs::path& file) {
    auto out = run_capture("ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 " +
                           shell_quote(file.string()) + " 2>/dev/null");
    try {
        return std::stod(out);
    } catch (...) {
        return -1;
    }
}

namespace {
// Duration of MP3 bytes, through a scratch file.
double bytes_duration(const std::string& bytes, const fs::path& scratch) {
    auto file = scratch / (util::uuid_v4() + ".mp3");
    std::ofstream(file, std::ios::binary) << bytes;
    auto d = ffprobe_duration(file);
    fs::remove(file);
    return d;
}
}  // namespace

FakeSpeechRelay::FakeSpeechRelay(SpeechFakeOptions options) : options_(options), scratch_(scratch_dir()) {
    server_.on_stream(
        "POST", "/v1/audio/speech",
        [this](const RecordedRequest& request, FakeStream& stream) {
            ++speech_requests_;
            if (options_.delay.count() > 0)
                std::this_thread::sleep_for(options_.delay);
            auto body = request.json();
            auto text = body.value("text", std::string());
            auto audio = make_speech_mp3(text, options_.headers, scratch_);
            double duration = bytes_duration(audio, scratch_);
            util::Json reply{{"audio", util::base64_encode(audio)},
                             {"boundaries", util::Json::array({util::Json{{"t", 0.0}, {"dur", duration > 0 ? duration - 0.05 : 0.5}, {"text", text}}})},
                             {"billedChars", text.size()},
                             {"amount", 3},
                             {"requestId", util::uuid_v4()},
                             {"extra", "ignored"}};
            stream.send(reply.dump());
        },
        "application/json");
    server_.on_stream(
        "GET", "/v1/audio/voices",
        [this](const RecordedRequest&, FakeStream& stream) {
            ++voice_requests_;
            stream.send(util::Json{{"voices", util::Json::array({util::Json{{"value", "zh_female_test"}, {"label", "Test Female"}, {"gender", "female"}, {"language", "zh"}},
                                                                 util::Json{{"value", "en_male_test"}, {"label", "Test Male"}, {"gender", "male"}, {"language", "en"}}})}}
                            .dump());
        },
        "application/json");
}

FakeSpeechRelay::~FakeSpeechRelay() {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
}

FakeStreamingSpeechProvider::FakeStreamingSpeechProvider(SpeechFakeOptions options) : options_(options), scratch_(scratch_dir()) {
    server_.on_stream(
        "POST", "/api/v3/tts/unidirectional",
        [this](const RecordedRequest& request, FakeStream& stream) {
            if (options_.delay.count() > 0)
                std::this_thread::sleep_for(options_.delay);
            auto body = request.json();
            auto text = body["req_params"].value("text", std::string());
            auto audio = make_speech_mp3(text, options_.headers, scratch_);
            double duration = bytes_duration(audio, scratch_);
            auto half = audio.size() / 2;
            stream.send(util::Json{{"code", 0}, {"data", util::base64_encode(audio.substr(0, half))}}.dump() + "\n");
            if (error_.exchange(false)) {
                stream.send(util::Json{{"code", error_code_}, {"message", error_message_}}.dump() + "\n");
                return;
            }
            stream.send(util::Json{{"code", 0}, {"data", util::base64_encode(audio.substr(half))}}.dump() + "\r\n");
            stream.send(util::Json{{"code", 0},
                                   {"sentence", util::Json{{"text", text},
                                                           {"words", util::Json::array({util::Json{{"startTime", 0.0}, {"endTime", 0.2}},
                                                                                        util::Json{{"startTime", 0.3}, {"endTime", duration > 0 ? duration - 0.05 : 0.5}}})}}}}
                            .dump() + "\n");
            stream.send("not json\n");
            stream.send(util::Json{{"code", 20000000}}.dump());
        },
        "application/x-ndjson");
}

FakeStreamingSpeechProvider::~FakeStreamingSpeechProvider() {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
}

void FakeStreamingSpeechProvider::error_frame(std::int64_t code, std::string message) {
    error_code_ = code;
    error_message_ = std::move(message);
    error_ = true;
}

}  // namespace rudevezivi::test_support
