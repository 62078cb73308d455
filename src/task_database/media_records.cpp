#include "task_database/media_records.hpp"

#include "task_database/json_support.hpp"

#include <array>

namespace rudevezivi::task_database {
namespace {

constexpr std::array<std::string_view, 7> entry_texts = {"text_to_image", "generate",           "fixed", "image_video",
                                                         "video_gen",     "extract_transcript", "tts"};
constexpr std::array<std::string_view, 4> type_texts = {"image", "video", "text", "audio"};
constexpr std::array<std::string_view, 5> status_texts = {"pending", "running", "completed", "failed", "cancelled"};

template <class Enum, std::size_t N>
std::optional<Enum> find_text(const std::array<std::string_view, N>& texts, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (texts[i] == text)
            return static_cast<Enum>(i);
    return std::nullopt;
}

}  // namespace

std::string_view stored_text(MediaEntry entry) {
    return entry_texts[static_cast<std::size_t>(entry)];
}
std::string_view stored_text(MediaType type) {
    return type_texts[static_cast<std::size_t>(type)];
}
std::string_view stored_text(MediaStatus status) {
    return status_texts[static_cast<std::size_t>(status)];
}
std::optional<MediaEntry> media_entry_from(std::string_view text) {
    return find_text<MediaEntry>(entry_texts, text);
}
std::optional<MediaType> media_type_from(std::string_view text) {
    return find_text<MediaType>(type_texts, text);
}
std::optional<MediaStatus> media_status_from(std::string_view text) {
    return find_text<MediaStatus>(status_texts, text);
}

void to_json(util::Json& json, const MediaRecord& r) {
    using detail::opt_json;
    json = util::Json::object();
    json["id"] = r.id;
    json["entry"] = r.entry;
    json["type"] = r.type;
    json["sourceText"] = r.source_text;
    json["title"] = opt_json(r.title);
    json["status"] = r.status;
    json["provider"] = opt_json(r.provider);
    json["model"] = opt_json(r.model);
    json["outputPath"] = opt_json(r.output_path);
    json["error"] = opt_json(r.error);
    json["progress"] = r.progress;
    json["metadata"] = r.metadata ? *r.metadata : util::Json(nullptr);
    json["createdAt"] = r.created_at;
    json["updatedAt"] = r.updated_at;
}

util::Result<MediaFilter> read_media_filter(const util::Json& json) {
    MediaFilter filter;
    if (json.is_null())
        return filter;
    filter.entry = RDZ_TRY(util::read_optional_string(json, "entry"));
    filter.status = RDZ_TRY(util::read_optional_string(json, "status"));
    filter.limit = RDZ_TRY(util::read_optional_int(json, "limit"));
    return filter;
}

}  // namespace rudevezivi::task_database
