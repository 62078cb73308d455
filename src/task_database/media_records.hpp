#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rudevezivi::task_database {

enum class MediaEntry { TextToImage, Generate, Fixed, ImageVideo, VideoGen, ExtractTranscript, Tts };
enum class MediaType { Image, Video, Text, Audio };
enum class MediaStatus { Pending, Running, Completed, Failed, Cancelled };

std::string_view stored_text(MediaEntry entry);
std::string_view stored_text(MediaType type);
std::string_view stored_text(MediaStatus status);
std::optional<MediaEntry> media_entry_from(std::string_view text);
std::optional<MediaType> media_type_from(std::string_view text);
std::optional<MediaStatus> media_status_from(std::string_view text);

// One `media_generations` row. Entry, type and status are the stored texts, not validated.
struct MediaRecord {
    std::string id;
    std::string entry;
    std::string type;
    std::string source_text;
    std::optional<std::string> title;
    std::string status;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> output_path;
    std::optional<std::string> error;
    double progress = 0;
    std::optional<util::Json> metadata;  // absent when NULL or not JSON
    std::int64_t created_at = 0;         // Unix seconds
    std::int64_t updated_at = 0;
};

void to_json(util::Json& json, const MediaRecord& record);

struct CreateMediaRecordInput {
    std::string id;
    MediaEntry entry = MediaEntry::Generate;
    MediaType type = MediaType::Video;
    std::string source_text;
    std::optional<std::string> title;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<util::Json> metadata;
};

// Absent fields leave their column unchanged; no field can be cleared.
struct UpdateMediaRecordInput {
    std::optional<MediaStatus> status;
    std::optional<std::string> output_path;
    std::optional<std::string> error;
    std::optional<double> progress;
    std::optional<std::string> title;
    std::optional<util::Json> metadata;
};

struct MediaFilter {
    std::optional<std::string> entry;
    std::optional<std::string> status;
    std::optional<std::int64_t> limit;  // 50 when absent, capped at 200
};

[[nodiscard]] util::Result<MediaFilter> read_media_filter(const util::Json& json);

// A row as the clean-up scans see it.
struct MediaRefRaw {
    std::string id;
    std::optional<std::string> output_path;
    std::optional<std::string> metadata;  // unparsed
};

}  // namespace rudevezivi::task_database
