#pragma once

// Speech synthesis: route and voice checks, narration segmentation, sentence timing files, the
// hosted relay and the streaming provider exchanges, error wording, and whole-text generation
// into one MP3 file.
#include "runtime/cancellation.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rudevezivi::media::tts {

inline constexpr std::string_view kManagedProviderId = "rudevezivi-managed-tts";
inline constexpr std::string_view kModel = "seed-tts-2.0";
inline constexpr std::size_t kSegmentBytes = 900;
// The built-in host of the streaming provider; the media setting "tts_provider_base_url" and the
// environment variable RUDEVEZIVI_TTS_PROVIDER_URL override it (the environment wins).
inline constexpr std::string_view kDefaultProviderBaseUrl = "https://openspeech.bytedance.com";

struct TtsBoundary {
    double t = 0;
    double dur = 0;
    std::string text;
    bool operator==(const TtsBoundary&) const = default;
};
[[nodiscard]] std::string boundaries_json(const std::vector<TtsBoundary>& list, bool pretty);
[[nodiscard]] util::Result<std::vector<TtsBoundary>> parse_boundaries(const util::Json& array);

[[nodiscard]] std::vector<std::string> segment_narration(std::string_view text, std::size_t max_bytes);
[[nodiscard]] std::filesystem::path segment_sentences_path(const std::filesystem::path& audio);
[[nodiscard]] std::vector<TtsBoundary> read_segment_sentences(const std::optional<std::filesystem::path>& audio);
void write_segment_sentences(const std::filesystem::path& audio, const std::vector<TtsBoundary>& list);

struct TtsRoute {
    bool managed = true;
    std::string token;        // managed
    std::string provider_id;  // custom
    std::string api_key;      // custom
};
struct TtsRouteInfo {
    std::string provider;
    std::string label;
    std::string model{kModel};
};
[[nodiscard]] util::Result<TtsRoute> resolve_tts_route();
[[nodiscard]] util::Result<TtsRouteInfo> resolve_tts_route_info();
[[nodiscard]] util::Result<std::string> validate_tts_voice(std::string_view voice);
[[nodiscard]] std::string provider_base_url();

[[nodiscard]] std::string humanize_tts_error(int status, std::string_view body);
[[nodiscard]] std::string humanize_custom_tts_http_error(int status, std::string_view body);
[[nodiscard]] std::string humanize_volcengine_tts_code(std::optional<std::int64_t> code, std::string_view message);
[[nodiscard]] bool is_terminal_tts_error(std::string_view text);

struct TtsSegmentUsage {
    std::optional<std::uint64_t> billed_chars;
    std::optional<std::uint64_t> amount;
    std::optional<std::string> request_id;
    std::uint64_t text_chars = 0;
};

struct RelayReply {
    std::string audio;  // decoded
    std::vector<TtsBoundary> boundaries;
    TtsSegmentUsage usage;
};
// A 2xx relay body; the error is the user-facing parse or decode message.
[[nodiscard]] util::Result<RelayReply> parse_relay_response(std::string_view body);

struct StreamAudio {
    std::string audio;
    std::vector<TtsBoundary> boundaries;
};
struct StreamError {
    std::int64_t code = 0;
    std::string message;
};
[[nodiscard]] std::variant<StreamAudio, StreamError> parse_volcengine_tts_stream(std::string_view body);

struct SegmentResult {
    std::string audio;
    std::vector<TtsBoundary> boundaries;
    TtsSegmentUsage usage;
};
// One request (up to three attempts, 2 s apart); blocking, stops with "Cancelled" when the token fires.
[[nodiscard]] util::Result<SegmentResult> tts_once(std::string_view text, std::string_view voice, const TtsRoute& route,
                                                   const runtime::CancellationToken& token);

// MP3 joining: every segment loses its Xing/Info/VBRI frame (its counts would describe only that
// segment), segments after the first lose their leading ID3v2 tag, and all but the last their
// trailing ID3v1 tag.
[[nodiscard]] std::string strip_mp3_headers(std::string_view segment, bool keep_id3v2, bool keep_id3v1);
[[nodiscard]] std::string join_mp3_segments(const std::vector<std::string>& segments);

struct SpeechOptions {
    std::optional<std::filesystem::path> segment_cache_dir;
    std::function<void(const TtsSegmentUsage&)> on_segment;
    std::function<void(std::size_t done, std::size_t total)> on_progress;
};
struct TtsResult {
    std::vector<TtsBoundary> boundaries;
    std::vector<TtsSegmentUsage> segment_usage;
};
// Blocking: run it on the blocking pool.
[[nodiscard]] util::Result<TtsResult> generate_speech_with_options(std::string_view text, std::string_view voice,
                                                                   const std::filesystem::path& output,
                                                                   const runtime::CancellationToken& token,
                                                                   const SpeechOptions& options);

}  // namespace rudevezivi::media::tts

namespace rudevezivi::media::tts_generation {

inline constexpr std::size_t kMaxChars = 50000;

struct TtsGenerationParams {
    std::string text;
    std::string voice;
    std::optional<std::string> title;
};
struct ValidatedTtsRequest {
    std::string text;
    std::string voice;
    std::string title;
    std::size_t char_count = 0;
    std::size_t segment_count = 0;
};
[[nodiscard]] util::Result<ValidatedTtsRequest> validate_request(const TtsGenerationParams& params);
[[nodiscard]] std::filesystem::path speech_output_path(const std::filesystem::path& workspace, std::string_view id);
// done/total*0.9+0.05, with a total of 0 taken as 1.
[[nodiscard]] double progress_value(std::size_t done, std::size_t total);

}  // namespace rudevezivi::media::tts_generation
