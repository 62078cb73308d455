#pragma once

// Speech test assets: real MP3 audio made with espeak-ng and ffmpeg, the hosted speech relay
// (/v1/audio/speech, /v1/audio/voices) and the streaming speech provider (NDJSON frames), both
// on loopback.
#include "fake_http_server.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

namespace rudevezivi::test_support {

enum class Mp3Headers { Id3AndXing, Bare };

// Spoken `text` as MP3 bytes (mono, 24 kHz). Empty when espeak-ng or ffmpeg failed.
std::string make_speech_mp3(const std::string& text, Mp3Headers headers, const std::filesystem::path& scratch);
// The container duration as ffprobe reads it; negative on failure.
double ffprobe_duration(const std::filesystem::path& file);

struct SpeechFakeOptions {
    Mp3Headers headers = Mp3Headers::Id3AndXing;
    std::chrono::milliseconds delay{0};  // before each speech reply
};

class FakeSpeechRelay {
public:
    explicit FakeSpeechRelay(SpeechFakeOptions options = {});
    ~FakeSpeechRelay();
    FakeHttpServer& server() { return server_; }
    std::string base_url() const { return server_.base_url(); }
    int speech_requests() const { return speech_requests_.load(); }
    int voice_requests() const { return voice_requests_.load(); }

private:
    SpeechFakeOptions options_;
    std::filesystem::path scratch_;
    std::atomic<int> speech_requests_{0};
    std::atomic<int> voice_requests_{0};
    // Last: destroyed first, so a producer still running never sees the members above gone.
    FakeHttpServer server_;
};

class FakeStreamingSpeechProvider {
public:
    explicit FakeStreamingSpeechProvider(SpeechFakeOptions options = {});
    ~FakeStreamingSpeechProvider();
    std::string base_url() const { return server_.base_url(); }
    FakeHttpServer& server() { return server_; }
    // The next reply ends with an error frame of this code and message.
    void error_frame(std::int64_t code, std::string message);

private:
    SpeechFakeOptions options_;
    std::filesystem::path scratch_;
    std::atomic<bool> error_{false};
    std::int64_t error_code_ = 0;
    std::string error_message_;
    FakeHttpServer server_;
};

}  // namespace rudevezivi::test_support
