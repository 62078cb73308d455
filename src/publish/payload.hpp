#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The publish request a publish tool reads from its input: the target accounts and one optional
// payload per platform. Reading is strict: wrong types fail, unknown keys are skipped, and the
// first failure (in ascending key order, then missing required fields) is the one reported.
namespace rudevezivi::publish_to_platform {

struct PublishTarget {
    std::string platform;
    std::optional<std::string> instance_id;
    std::optional<std::string> account_id;
    bool operator==(const PublishTarget&) const = default;
};

struct XPublishPayload {
    std::string text;
    std::vector<std::string> media_ids;
    std::vector<std::string> media_paths;
};

// {"base64", "mimeType"}
struct XhsMediaItem {
    std::string base64;
    std::string mimeType;
    bool operator==(const XhsMediaItem&) const = default;
};
struct XhsTopic {
    std::string id;
    std::string name;
    bool operator==(const XhsTopic&) const = default;
};
struct XhsImageInfo {
    std::string fileId;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t fileSize = 0;
    std::string mimeType;
    bool operator==(const XhsImageInfo&) const = default;
};

struct XhsPublishPayload {
    std::string title;
    std::string desc;
    std::optional<std::vector<XhsMediaItem>> images;
    std::optional<std::vector<std::string>> image_paths;
    std::optional<std::vector<XhsImageInfo>> image_file_infos;
    std::optional<XhsMediaItem> video;
    std::optional<XhsMediaItem> cover;
    std::optional<std::string> file_path;
    std::optional<std::string> cover_path;
    std::optional<std::int32_t> privacy_type;
    std::vector<std::string> privacy_user_ids;
    std::vector<XhsTopic> topics;
    std::optional<std::int64_t> scheduled_publish_time;
};

struct IgLocation {
    std::string name;
    double lat = 0;
    double lng = 0;
    bool operator==(const IgLocation&) const = default;
};

struct IgPublishPayload {
    std::string caption;
    std::optional<std::string> image_base64;
    std::optional<std::string> video_bytes;
    std::optional<std::string> image_path;
    std::optional<std::vector<std::string>> image_paths;
    std::optional<std::vector<std::string>> image_base64_list;
    std::optional<std::vector<std::string>> image_upload_ids;
    std::optional<std::string> video_path;
    std::optional<std::string> cover_path;
    std::optional<IgLocation> location;
    std::optional<bool> disable_comments;
    std::optional<bool> share_to_threads;
};

// {"data", "mime_type"}: the inline media item of Douyin, TikTok and Facebook.
struct MediaItem {
    std::string data;
    std::string mime_type;
    bool operator==(const MediaItem&) const = default;
};
using DouyinMediaItem = MediaItem;
using TiktokMediaItem = MediaItem;
using FbMediaItem = MediaItem;

struct DouyinPublishPayload {
    std::string title;
    std::string desc;
    std::optional<std::vector<MediaItem>> images;
    std::optional<std::vector<std::string>> image_paths;
    std::optional<MediaItem> video;
    std::optional<std::string> file_path;
    std::optional<std::string> cover_path;
    std::optional<std::int32_t> visibility_type;
    std::vector<std::string> topics;
    std::vector<std::string> mentions;
};

struct TiktokPublishPayload {
    std::string title;
    std::string desc;
    std::optional<std::vector<MediaItem>> images;
    std::optional<std::vector<std::string>> image_paths;
    std::optional<MediaItem> video;
    std::optional<std::string> file_path;
    std::optional<std::string> cover_path;
    std::vector<std::string> hashtags;
    std::vector<std::string> mentions;
    std::optional<std::int32_t> visibility_type;
};

struct FbPublishPayload {
    std::string title;
    std::string desc;
    std::optional<MediaItem> video;
    std::optional<std::vector<MediaItem>> images;
    std::optional<std::vector<std::string>> image_paths;
    std::optional<std::string> file_path;
    std::vector<std::string> hashtags;
    std::vector<std::string> mentions;
};

struct SphPublishPayload {
    std::string title;
    std::string desc;
    std::optional<std::string> video_path;
    std::optional<std::vector<std::string>> image_paths;
    std::optional<std::string> cover_path;
    std::vector<std::string> topics;
    std::vector<std::string> mentions;
};

// Built from a local file by the WeChat Channels publisher; never read.
struct SphMediaItem {
    std::string data;
    std::optional<std::string> mime_type;
};

struct PublishInput {
    std::vector<PublishTarget> targets;
    std::optional<XPublishPayload> x_payload;
    std::optional<XhsPublishPayload> xhs_payload;
    std::optional<IgPublishPayload> ig_payload;
    std::optional<DouyinPublishPayload> douyin_payload;
    std::optional<TiktokPublishPayload> tiktok_payload;
    std::optional<FbPublishPayload> fb_payload;
    std::optional<SphPublishPayload> sph_payload;
};

// A copy whose objects (at every depth) hold their keys in ascending byte order: the order in
// which records are read and in which bridge payloads go on the wire.
util::Json sort_keys(const util::Json& value);

// One line of error text on failure ("missing field `targets`", "invalid type: …, expected …").
[[nodiscard]] util::Result<PublishInput> read_publish_input(const util::Json& value);

util::Json to_json(const XhsMediaItem& item);
util::Json to_json(const XhsTopic& topic);
util::Json to_json(const XhsImageInfo& info);
util::Json to_json(const IgLocation& location);
util::Json to_json(const MediaItem& item);
util::Json to_json(const SphMediaItem& item);
template <class T>
util::Json to_json_list(const std::vector<T>& items) {
    util::Json out = util::Json::array();
    for (const auto& item : items)
        out.push_back(to_json(item));
    return out;
}

}  // namespace rudevezivi::publish_to_platform
