#include "agent_tools/common.hpp"
#include "agent_tools/publish_schema.hpp"

#include "services/session_constraints.hpp"

namespace rudevezivi::agent_tools {

namespace {

using services::session_constraints::process_msg;

Json typed(const char* type) { return Json{{"type", type}}; }
Json described(const char* type, const std::string& description) {
    return Json{{"type", type}, {"description", description}};
}
Json strings(std::optional<std::string> description = std::nullopt) {
    Json out{{"type", "array"}, {"items", typed("string")}};
    if (description)
        out["description"] = *description;
    return out;
}
Json object(Json properties, std::optional<Json> required) {
    Json out{{"type", "object"}, {"properties", std::move(properties)}};
    if (required)
        out["required"] = std::move(*required);
    return out;
}
// The bilingual description: Chinese first, English second.
std::string b(const char* zh, const char* en) { return process_msg(zh, en); }

Json media_object() {
    return object(Json{{"data", typed("string")}, {"mime_type", typed("string")}}, Json::array({"data", "mime_type"}));
}
Json xhs_media_object() {
    return object(Json{{"base64", typed("string")}, {"mimeType", typed("string")}}, Json::array({"base64", "mimeType"}));
}
Json with_description(Json schema, const std::string& description) {
    schema["description"] = description;
    return schema;
}
Json visibility(const std::string& description) {
    Json out = described("integer", description);
    out["enum"] = Json::array({0, 1, 2});
    return out;
}

Json x_payload() {
    return object(
        Json{{"text", described("string", "Tweet text. Must be <= 280 characters.")},
             {"media_ids", strings("Pre-existing media IDs to attach to the tweet. Optional.")},
             {"media_paths", strings("Local file paths of images or videos to upload to X/Twitter. The tool uploads them "
                                     "via chunked task channel and obtains media IDs automatically. Can be combined with "
                                     "media_ids.")}},
        Json::array({"text"}));
}

Json xhs_payload() {
    Json privacy = described("integer",
                             "XHS note visibility. 0=public(\xE5\x85\xAC\xE5\xBC\x80,\xE9\xBB\x98\xE8\xAE\xA4), "
                             "1=private(\xE4\xBB\x85\xE8\x87\xAA\xE5\xB7\xB1\xE5\x8F\xAF\xE8\xA7\x81), 3=specific "
                             "users(\xE6\x8C\x87\xE5\xAE\x9A\xE4\xBA\xBA\xE5\x8F\xAF\xE8\xA7\x81,\xE9\x9C\x80\xE9\x85\x8D"
                             "\xE5\x90\x88 privacy_user_ids), 4=friends(\xE5\xA5\xBD\xE5\x8F\x8B\xE5\x8F\xAF\xE8\xA7\x81). "
                             "Omit for public.");
    privacy["enum"] = Json::array({0, 1, 3, 4});
    Json topics{{"type", "array"},
                {"items", object(Json{{"id", typed("string")}, {"name", typed("string")}}, Json::array({"id", "name"}))},
                {"description", "Optional list of XHS topics, e.g. [{\"id\": \"\", \"name\": "
                                "\"\xE5\x8C\x97\xE4\xBA\xAC\xE5\xA4\xA9\xE6\xB0\x94\"}]. Hashtags like "
                                "#\xE5\x8C\x97\xE4\xBA\xAC\xE5\xA4\xA9\xE6\xB0\x94 in desc are also automatically "
                                "parsed and converted into XHS blue topic links."}};
    return object(
        Json{{"title", described("string", "Xiaohongshu note title. Must be <= 20 characters.")},
             {"desc", described("string", "Xiaohongshu note body. Can be longer than title.")},
             {"image_paths", strings("Local image file paths. The tool uploads each file via chunked Task API (bypasses "
                                     "the 64 MiB message limit) and obtains COS file infos automatically. Mutually "
                                     "exclusive with 'images'.")},
             {"images", Json{{"type", "array"}, {"items", xhs_media_object()}}},
             {"video", xhs_media_object()},
             {"cover", xhs_media_object()},
             {"file_path",
              described("string", "Absolute path to a local video file. The tool reads the file and uploads it via the "
                                  "chunked task channel \xE2\x80\x94 use this for any video in AI sessions since you "
                                  "cannot produce base64 yourself. Mutually exclusive with 'video'.")},
             {"cover_path",
              described("string", "Absolute path to a local cover image file. Used together with file_path for large "
                                  "video upload.")},
             {"privacy_type", std::move(privacy)},
             {"privacy_user_ids",
              strings("Required when privacy_type=3. List of XHS user_ids allowed to view the note.")},
             {"topics", std::move(topics)},
             {"scheduled_publish_time", typed("integer")}},
        Json::array({"title", "desc"}));
}

Json ig_payload() {
    Json location = object(Json{{"name", typed("string")}, {"lat", typed("number")}, {"lng", typed("number")}},
                           Json::array({"name", "lat", "lng"}));
    return object(
        Json{{"caption",
              described("string", "Instagram post caption. Can be longer, use emoji and hashtags appropriately.")},
             {"image_base64", typed("string")},
             {"video_bytes", typed("string")},
             {"image_path",
              described("string", "Local image file path (single image). Can be combined with video_path to create a "
                                  "mixed image+video carousel. Mutually exclusive with image_paths, image_base64, "
                                  "image_base64_list, and video_bytes.")},
             {"image_paths",
              strings("Local image file paths for multi-image (carousel) post. The tool uploads each file via chunked "
                      "Task API (bypasses the 64 MiB message limit) and obtains IG upload_ids automatically. Can be "
                      "combined with video_path to create a mixed image+video carousel. Mutually exclusive with "
                      "image_path, image_base64, image_base64_list, and video_bytes.")},
             {"image_base64_list",
              strings("List of base64-encoded images for multi-image (carousel) post. Mutually exclusive with "
                      "image_path, image_paths, image_base64, and video fields.")},
             {"video_path",
              described("string", "Local video file path. Can be combined with image_paths or image_path to create a "
                                  "mixed image+video carousel (album_upload). Mutually exclusive with video_bytes, "
                                  "image_base64, and image_base64_list.")},
             {"cover_path",
              described("string", "Absolute path to a local cover image file. Video publishes only (ignored for "
                                  "image/carousel posts); omitted means Instagram auto-extracts a cover frame. User "
                                  "provides a cover file path \xE2\x86\x92 fill this field.")},
             {"location", std::move(location)},
             {"disable_comments", typed("boolean")},
             {"share_to_threads", typed("boolean")}},
        Json::array({"caption"}));
}

Json douyin_payload() {
    return object(
        Json{{"title", described("string", b("抖音标题", "Douyin title"))},
             {"desc", described("string", b("抖音正文/描述", "Douyin body/caption"))},
             {"images", Json{{"type", "array"},
                             {"items", media_object()},
                             {"description", b("图集照片的 base64 列表。仅在用户直接提供 base64 时使用。与 video 和 file_path 互斥。",
                                               "Base64 list of photos (gallery). Only use when the user provides base64 "
                                               "directly. Mutually exclusive with video and file_path.")}}},
             {"image_paths",
              strings(b("图集本地照片的绝对路径。工具会自动读取并转成 base64（优先使用，不要自己读取图片生成 base64）。每张 ≤20MB，最多 9 张。与 "
                        "video 和 file_path 互斥。",
                        "Absolute paths to local photo files for a gallery post. The tool reads them and converts to base64 "
                        "automatically (prefer this over reading images and producing base64 yourself). Each ≤20MB, at "
                        "most 9 images. Mutually exclusive with video and file_path."))},
             {"video", with_description(media_object(),
                                        b("base64 视频。仅在用户直接提供 base64 时使用。与 images 和 file_path 互斥。",
                                          "Video as base64. Only use when the user provides base64 directly. Mutually "
                                          "exclusive with images and file_path."))},
             {"file_path",
              described("string",
                        b("本地视频文件的绝对路径。工具按大小选择 base64 直传（≤40MB）或分块任务通道（≤500MB；更大时请用户手动上传）。AI "
                          "会话中的视频请用此字段。与 images 和 video 互斥。",
                          "Absolute path to a local video file. The tool picks base64 direct upload (≤40MB) or the "
                          "chunked task channel (≤500MB; above that, tell the user to upload manually) based on size. Use "
                          "this for videos in AI sessions. Mutually exclusive with images and video."))},
             {"cover_path", described("string", b("本地封面图片的绝对路径（可选；仅视频发布；默认取首帧）。用户提供封面文件路径时填写。",
                                                  "Absolute path to a local cover image (optional; video publishes only; "
                                                  "defaults to an auto-extracted first frame). Fill this when the user "
                                                  "provides a cover file path."))},
             {"visibility_type", visibility(b("0=公开（默认），1=私密，2=仅好友可见", "0=public (default), 1=private, 2=friends only"))},
             {"topics", strings(b("话题名称列表（不带 #）", "List of topic names (without #)"))},
             {"mentions", strings(b("要 @ 的抖音昵称列表（不带 @；须与账号昵称完全一致）",
                                    "List of Douyin nicknames to @ mention (without @; must match the account nickname "
                                    "exactly)"))}},
        Json::array({"title", "desc"}));
}

Json tiktok_payload() {
    return object(
        Json{{"title", described("string", b("TikTok 标题", "TikTok title"))},
             {"desc", described("string", b("TikTok 正文/描述", "TikTok body/caption"))},
             {"images", Json{{"type", "array"},
                             {"items", media_object()},
                             {"description", b("图集照片的 base64 列表。仅在用户直接提供 base64 时使用。与 video 和 file_path 互斥。",
                                               "Base64 list of photos (gallery). Only use when the user provides base64 "
                                               "directly. Mutually exclusive with video and file_path.")}}},
             {"image_paths", strings(b("图集本地照片的绝对路径。工具会自动读取并转成 base64（优先使用，不要自己读取图片生成 base64）。与 video 和 "
                                       "file_path 互斥。",
                                       "Absolute paths to local photo files for a gallery post. The tool reads them and "
                                       "converts to base64 automatically (prefer this over reading images and producing "
                                       "base64 yourself). Mutually exclusive with video and file_path."))},
             {"video", with_description(media_object(),
                                        b("base64 视频。仅在用户直接提供 base64 时使用。与 images 和 file_path 互斥。",
                                          "Video as base64. Only use when the user provides base64 directly. Mutually "
                                          "exclusive with images and file_path."))},
             {"file_path", described("string", b("本地视频文件的绝对路径。工具按大小选择 base64 直传（≤40MB）或分块任务通道（≤500MB）。AI "
                                                  "会话中的视频请用此字段。与 images 和 video 互斥。",
                                                  "Absolute path to a local video file. The tool picks base64 direct "
                                                  "upload (≤40MB) or the chunked task channel (≤500MB) based on size. Use "
                                                  "this for videos in AI sessions. Mutually exclusive with images and "
                                                  "video."))},
             {"cover_path", described("string", b("本地封面图片的绝对路径（可选；仅视频发布；默认取首帧）。用户提供封面文件路径时填写。",
                                                  "Absolute path to a local cover image (optional; video publishes only; "
                                                  "defaults to an auto-extracted first frame). Fill this when the user "
                                                  "provides a cover file path."))},
             {"hashtags", strings(b("话题标签列表（不带 #）", "List of hashtags (without #)"))},
             {"mentions", strings(b("要 @ 的 uniqueId 列表（不带 @）", "List of uniqueIds to @ mention (without @)"))},
             {"visibility_type", visibility(b("可见范围：0=公开（默认），1=私密，2=仅好友可见；图文和视频都适用",
                                              "Visibility: 0=public (default), 1=private, 2=friends only; works for both "
                                              "photo and video posts"))}},
        Json::array({"title", "desc"}));
}

Json fb_payload() {
    return object(
        Json{{"title", described("string", b("Facebook 标题", "Facebook title"))},
             {"desc", described("string", b("Facebook 正文/描述", "Facebook body/caption"))},
             {"video", with_description(media_object(),
                                        b("base64 视频。F3 仅支持单个视频（无封面；个人账号网页版不支持上传封面）。与 images 互斥。",
                                          "Video as base64. F3 supports a single video only (no cover; personal-account "
                                          "web does not support cover upload). Mutually exclusive with images."))},
             {"images", Json{{"type", "array"},
                             {"items", media_object()},
                             {"description", b("照片的 base64 列表（多图）。F4；与 video 互斥。",
                                               "Base64 list of photos (multi-image). F4; mutually exclusive with video.")}}},
             {"image_paths", strings(b("照片帖的本地照片绝对路径。工具会自动读取并转成 base64（优先使用，不要自己读取图片生成 base64）。与 video "
                                       "互斥。",
                                       "Absolute paths to local photo files for a photo post. The tool reads them and "
                                       "converts to base64 automatically (prefer this over reading images and producing "
                                       "base64 yourself). Mutually exclusive with video."))},
             {"file_path", described("string", b("本地视频文件的绝对路径。工具按大小选择 base64 直传（≤40MB）或分块任务通道（≤500MB）。AI "
                                                  "会话中的视频请用此字段。与 video 和 images 互斥。",
                                                  "Absolute path to a local video file. The tool picks base64 direct "
                                                  "upload (≤40MB) or the chunked task channel (≤500MB) based on size. Use "
                                                  "this for videos in AI sessions. Mutually exclusive with video and "
                                                  "images."))},
             {"hashtags", strings(b("话题标签列表（不带 #）", "List of hashtags (without #)"))},
             {"mentions", strings(b("要 @ 的用户名列表（不带 @）", "List of usernames to @ mention (without @)"))}},
        Json::array({"title", "desc"}));
}

Json sph_payload() {
    return object(
        Json{{"title", described("string", b("视频号短标题（可选）", "WeChat Channels short title (optional)"))},
             {"desc", described("string", b("视频号正文/描述", "WeChat Channels body/description"))},
             {"video_path",
              described("string", b("本地视频文件的绝对路径（与 image_paths 互斥）。视频号把整个文件以 base64 "
                                    "放在一条消息中发送，所以原始文件须 ≤45MB（这是我们的传输限制，不是平台的）；更大时请用户手动上传。",
                                    "Absolute path to a local video file (mutually exclusive with image_paths). WeChat "
                                    "Channels sends the whole file as base64 in a single message, so the raw file must "
                                    "be ≤45MB (our transport limit, not the platform's); above that, tell the user to "
                                    "upload manually."))},
             {"image_paths", strings(b("照片帖的本地照片绝对路径；工具会自动读取并转成 base64（优先使用）。与 video_path 互斥。",
                                       "Absolute paths to local photo files for a photo post; the tool reads them and "
                                       "converts to base64 automatically (prefer this). Mutually exclusive with "
                                       "video_path."))},
             {"cover_path", described("string", b("本地封面图片的绝对路径（可选；仅视频发布；默认取视频帧）。",
                                                  "Absolute path to a local cover image (optional; video publishes only; "
                                                  "defaults to a video frame)."))},
             {"topics", strings(b("话题名称列表（不带 #）", "List of topic names (without #)"))},
             {"mentions", strings(b("要 @ 的昵称列表（不带 @）", "List of nicknames to @ mention (without @)"))}},
        std::nullopt);
}

}  // namespace

Json publish_input_schema() {
    Json item = object(
        Json{{"platform", Json{{"type", "string"}, {"enum", platform_code_enum()}}},
             {"account_id", described("string", "Platform account unique key: X rest_id, XHS user_id, IG pk, Douyin uid, "
                                                "TikTok user_id, Facebook user_id")}},
        Json::array({"platform", "account_id"}));
    Json targets{{"type", "array"},
                 {"description", "Required single publish target (one platform per call). Specify platform plus "
                                 "account_id."},
                 {"items", std::move(item)},
                 {"minItems", 1},
                 {"maxItems", 1}};
    return object(Json{{"targets", std::move(targets)},
                       {"x_payload", x_payload()},
                       {"xhs_payload", xhs_payload()},
                       {"ig_payload", ig_payload()},
                       {"douyin_payload", douyin_payload()},
                       {"tiktok_payload", tiktok_payload()},
                       {"fb_payload", fb_payload()},
                       {"sph_payload", sph_payload()}},
                  Json::array({"targets"}));
}

}  // namespace rudevezivi::agent_tools
