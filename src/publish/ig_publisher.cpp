#include "publish/media_checks.hpp"
#include "publish/publishers.hpp"
#include "publish/video_metadata.hpp"
#include "services/local_bridge/task/in_process.hpp"
#include "services/session_constraints.hpp"
#include "util/crypto.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

#include <fstream>

namespace rudevezivi::publish_to_platform {

namespace {

constexpr util::LogTarget module_log("rudevezivi::publish_to_platform");
namespace asio = boost::asio;
namespace in_process = services::local_bridge::in_process;
using services::session_constraints::process_msg;
using util::Json;

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }
bool given(const std::optional<std::vector<std::string>>& v) { return v && !v->empty(); }

// "durationMs", "width", "height" when non-negative integers.
std::optional<std::uint64_t> known(const Json& metadata, const char* key) {
    auto it = metadata.find(key);
    if (it == metadata.end())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

asio::awaitable<util::Result<std::vector<std::string>>> upload_images(const std::string& instance,
                                                                      const std::vector<std::string>& paths,
                                                                      const PublishContext& context) {
    std::vector<std::string> ids;
    for (const auto& path : paths) {
        auto id = co_await upload_ig_image_via_task(instance, path, context.session_id, context.timeout_ms);
        if (!id)
            co_return util::fail(id.error());
        ids.push_back(std::move(*id));
    }
    co_return ids;
}

asio::awaitable<util::Result<std::string>> upload_ig_video_via_task(const std::string& instance,
                                                                    const std::string& path,
                                                                    const PublishContext& context) {
    if (auto ok = check_ig_upload_limit(instance, "ig.video_upload", process_msg("Instagram 视频", "Instagram video"));
        !ok)
        co_return util::fail(ok.error());
    auto size = file_size_of(path);
    if (!size || !std::ifstream(path, std::ios::binary))
        co_return util::fail(process_msg(fmt::format("读取视频文件失败 {}: {}", path, size ? "unreadable" : size.error()),
                                         fmt::format("Failed to read video file {}: {}", path,
                                                     size ? "unreadable" : size.error())));
    const auto content_type = mime_type_for(path);
    const auto metadata = *extract_video_metadata(path);
    const auto duration = known(metadata, "durationMs").value_or(0);
    const auto width = known(metadata, "width").value_or(0);
    const auto height = known(metadata, "height").value_or(0);
    module_log.info("[PublishToPlatform] IG video_upload: file={} duration_ms={} size_bytes={}", path, duration, *size);
    if (auto ok = validate_ig_mixed_video_limits(duration, *size); !ok)
        co_return util::fail(ok.error());
    auto task_id = in_process::create_task_in_process(
        std::string(task_client_name), instance, "ig.video_upload", std::string(task_input_mode),
        Json{{"videoDuration", duration}, {"videoHeight", height}, {"videoWidth", width}});
    if (!task_id)
        co_return util::fail(task_id.error());
    module_log.info("[PublishToPlatform] IG video_upload task created: task_id={} size={}B", *task_id, *size);
    auto result = co_await run_chunked_task(content_type, *task_id, context.session_id, path, *size, context.timeout_ms);
    if (!result)
        co_return util::fail(result.error());
    auto id = result->is_object() ? result->find("uploadId") : result->end();
    if (!result->is_object() || id == result->end() || !id->is_string())
        co_return util::fail(process_msg(fmt::format("IG 视频任务结果中缺少 uploadId: {}", result->dump()),
                                         fmt::format("IG video task result is missing uploadId: {}", result->dump())));
    if (id->get_ref<const std::string&>().empty())
        module_log.warn("[PublishToPlatform] IG video_upload: ⚠️ uploadId 为空字符串，configureSidecar 将失败; task_id={} "
                        "result={}",
                        *task_id, result->dump());
    module_log.info("[PublishToPlatform] IG video_upload task done: task_id={} upload_id={}", *task_id,
                    id->get<std::string>());
    co_return id->get<std::string>();
}

void add_common(Json& body, const IgPublishPayload& p) {
    body["disableComments"] = p.disable_comments.value_or(false);
    body["shareToThreads"] = p.share_to_threads.value_or(false);
    if (p.location)
        body["location"] = to_json(*p.location);
}

asio::awaitable<util::Result<Json>> mixed_carousel(const VorizEvovidClient& client, const std::string& instance,
                                                   const IgPublishPayload& p, const PublishContext& context) {
    std::vector<std::string> ids;
    if (p.image_paths) {
        module_log.info("[PublishToPlatform] IG mixed: uploading {} image file(s)", p.image_paths->size());
        auto uploaded = co_await upload_images(instance, *p.image_paths, context);
        if (!uploaded)
            co_return util::fail(uploaded.error());
        ids = std::move(*uploaded);
    } else if (p.image_path) {
        const std::vector<std::string> one{*p.image_path};
        auto uploaded = co_await upload_images(instance, one, context);
        if (!uploaded)
            co_return util::fail(uploaded.error());
        ids = std::move(*uploaded);
    } else if (p.image_upload_ids) {
        ids = *p.image_upload_ids;
    } else {
        co_return util::fail(process_msg("混合轮播暂不支持 image_base64/image_base64_list，请改用 image_paths 或 image_upload_ids",
                                         "Mixed carousels do not support image_base64/image_base64_list yet; use "
                                         "image_paths or image_upload_ids instead"));
    }
    if (!ids.empty())
        if (auto ok = validate_image_set("ig", ids.size(), 0); !ok)
            co_return util::fail(ok.error());
    auto video_id = co_await upload_ig_video_via_task(instance, *p.video_path, context);
    if (!video_id)
        co_return util::fail(video_id.error());
    ids.push_back(*video_id);
    const auto metadata = *extract_video_metadata(*p.video_path);
    Json body{{"caption", p.caption},
              {"uploadIds", ids},
              {"videoUploadId", *video_id},
              {"videoDuration", known(metadata, "durationMs").value_or(0)},
              {"videoWidth", known(metadata, "width").value_or(0)},
              {"videoHeight", known(metadata, "height").value_or(0)}};
    add_common(body, p);
    co_return co_await dispatch_publish(client, context, "command.ig_post_media", std::move(body), instance,
                                        "ig.post_media");
}

}  // namespace

asio::awaitable<util::Result<Json>> publish_ig(const VorizEvovidClient& client, const InternalResolvedTarget& target,
                                               const IgPublishPayload* payload, const PublishContext& context) {
    if (!payload)
        co_return util::fail(process_msg("缺少 ig_payload", "Missing ig_payload"));
    const auto& p = *payload;
    const auto& instance = target.instance_id;
    const int count = given(p.image_base64) + given(p.video_bytes) + given(p.image_path) + given(p.image_paths) +
                      given(p.image_base64_list) + given(p.image_upload_ids) + given(p.video_path);
    if (count == 0)
        co_return util::fail(process_msg("ig_payload 必须提供 image_base64、video_bytes、image_path、image_paths 或 video_path 之一",
                                         "ig_payload must provide one of image_base64, video_bytes, image_path, "
                                         "image_paths, or video_path"));
    if (given(p.video_path) && (given(p.image_base64) || given(p.image_path) || given(p.image_paths) ||
                                given(p.image_base64_list) || given(p.image_upload_ids)))
        co_return co_await mixed_carousel(client, instance, p, context);
    if (count > 1)
        co_return util::fail(process_msg("ig_payload 的 image_base64/video_bytes/image_path/image_paths/video_path 只能同时存在一个",
                                         "ig_payload can contain only one of "
                                         "image_base64/video_bytes/image_path/image_paths/video_path"));
    std::optional<std::string> thumbnail;
    if ((given(p.video_bytes) || given(p.video_path)) && given(p.cover_path)) {
        module_log.info("[PublishToPlatform] IG: reading cover file={}", *p.cover_path);
        auto cover = read_whole_file(*p.cover_path, "读取封面文件失败 {}: {}", "Failed to read cover file {}: {}");
        if (!cover)
            co_return util::fail(cover.error());
        if (auto ok = validate_image_file("ig", cover->size(), path_extension(*p.cover_path)); !ok)
            co_return util::fail(ok.error());
        thumbnail = util::base64_encode(*cover);
    }
    if (given(p.video_path)) {
        const auto& path = *p.video_path;
        module_log.info("[PublishToPlatform] IG: large video upload via Task API, file={}", path);
        auto size = file_size_of(path);
        if (!size || !std::ifstream(path, std::ios::binary))
            co_return util::fail(process_msg(fmt::format("读取视频文件失败 {}: {}", path, size ? "unreadable" : size.error()),
                                             fmt::format("Failed to read video file {}: {}", path,
                                                         size ? "unreadable" : size.error())));
        const auto content_type = mime_type_for(path);
        const auto metadata = *extract_video_metadata(path);
        const auto duration = known(metadata, "durationMs").value_or(0);
        module_log.info("[PublishToPlatform] IG: video check file={} duration_ms={} size_bytes={}", path, duration, *size);
        if (auto ok = validate_video_limits("ig", duration, *size); !ok)
            co_return util::fail(ok.error());
        auto value_or_null = [&](const char* key) {
            auto v = known(metadata, key);
            return v ? Json(*v) : Json(nullptr);
        };
        Json params{{"caption", p.caption},
                    {"disableComments", p.disable_comments.value_or(false)},
                    {"shareToThreads", p.share_to_threads.value_or(true)},
                    {"thumbnailBase64", thumbnail ? Json(*thumbnail) : Json(nullptr)},
                    {"videoDuration", value_or_null("durationMs")},
                    {"videoHeight", value_or_null("height")},
                    {"videoWidth", value_or_null("width")}};
        co_return co_await run_publish_task(context, instance, "ig.publish_video", std::move(params), path, *size,
                                            content_type, std::max<std::uint64_t>(context.timeout_ms, 1200000));
    }
    std::vector<std::string> upload_ids;
    if (given(p.image_paths)) {
        module_log.info("[PublishToPlatform] IG: uploading {} image file(s) via Task API", p.image_paths->size());
        auto uploaded = co_await upload_images(instance, *p.image_paths, context);
        if (!uploaded)
            co_return util::fail(uploaded.error());
        upload_ids = std::move(*uploaded);
    } else if (given(p.image_path)) {
        module_log.info("[PublishToPlatform] IG: uploading single image via Task API, file={}", *p.image_path);
        const std::vector<std::string> one{*p.image_path};
        auto uploaded = co_await upload_images(instance, one, context);
        if (!uploaded)
            co_return util::fail(uploaded.error());
        upload_ids = std::move(*uploaded);
    } else if (given(p.image_upload_ids)) {
        module_log.info("[PublishToPlatform] IG: using provided image_upload_ids");
        upload_ids = *p.image_upload_ids;
    } else if (given(p.image_base64_list)) {
        module_log.info("[PublishToPlatform] IG: using provided image_base64_list");
    }
    const bool from_ids = given(p.image_paths) || given(p.image_path) || given(p.image_upload_ids);
    const std::size_t list = p.image_base64_list && !from_ids ? p.image_base64_list->size() : 0;
    const std::size_t photos = upload_ids.size() + list + (p.image_base64 && !from_ids && !list ? 1 : 0);
    if (photos > 0) {
        std::uint64_t bytes = 0;
        if (!from_ids && p.image_base64_list)
            for (const auto& item : *p.image_base64_list)
                bytes += base64_bytes(item.size());
        if (!from_ids && p.image_base64)
            bytes += base64_bytes(p.image_base64->size());
        if (auto ok = validate_image_set("ig", photos, bytes); !ok)
            co_return util::fail(ok.error());
    }
    module_log.info("[PublishToPlatform] IG: REST publish has_single_image={} has_multi_image={} has_upload_ids={} "
                    "has_video={}",
                    p.image_base64.has_value(), p.image_base64_list.has_value(), !upload_ids.empty(),
                    p.video_bytes.has_value());
    Json body{{"caption", p.caption}};
    if (from_ids) {
        body["uploadIds"] = upload_ids;
    } else if (given(p.image_base64_list)) {
        body["imageBase64List"] = *p.image_base64_list;
        body["mimeType"] = "image/jpeg";
    } else if (given(p.image_base64)) {
        body["imageBase64"] = *p.image_base64;
        body["mimeType"] = "image/jpeg";
    } else if (given(p.video_bytes)) {
        body["videoBytes"] = *p.video_bytes;
        body["mimeType"] = "video/mp4";
        if (thumbnail)
            body["thumbnailBase64"] = *thumbnail;
    }
    add_common(body, p);
    co_return co_await dispatch_publish(client, context, "command.ig_post_media", std::move(body), instance,
                                        "ig.post_media");
}

}  // namespace rudevezivi::publish_to_platform
