#include "platform_ops/implementations.hpp"
#include "publish/media_checks.hpp"
#include "publish/publishers.hpp"
#include "services/session_constraints.hpp"
#include "util/crypto.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

#include <fstream>

namespace rudevezivi::platform_ops {

namespace {
constexpr util::LogTarget module_log("rudevezivi::platform_ops::facebook");
namespace pub = publish_to_platform;
using services::session_constraints::process_msg;
using util::Json;
constexpr std::uint64_t inline_video_limit = 41943040;
}  // namespace

boost::asio::awaitable<util::Result<Json>> FacebookOps::publish_payload(const VorizEvovidClient& client,
                                                                       const PublishRequest& request) const {
    const auto target = resolved_target_with_account(PostSyncPlatform::Facebook, request.instance_id, request.account_id);
    const auto* payload = payload_as<pub::FbPublishPayload>(request);
    if (!payload)
        co_return util::fail(process_msg("缺少 fb_payload", "Missing fb_payload"));
    const auto& p = *payload;
    const auto context = context_of(request);
    std::vector<pub::MediaItem> photos = p.images.value_or(std::vector<pub::MediaItem>{});
    if (p.image_paths) {
        module_log.info("[PublishToPlatform] FACEBOOK: resolving {} image file(s) to base64", p.image_paths->size());
        for (const auto& path : *p.image_paths) {
            auto bytes = pub::read_whole_file(path, "读取图片文件失败 {}: {}", "Failed to read image file {}: {}");
            if (!bytes)
                co_return util::fail(bytes.error());
            if (auto ok = pub::validate_image_file("fb", bytes->size(), pub::path_extension(path)); !ok)
                co_return util::fail(ok.error());
            photos.push_back({util::base64_encode(*bytes), pub::mime_type_for(path)});
        }
    }
    const bool video = p.video && !p.video->data.empty();
    const bool file = p.file_path && !p.file_path->empty();
    const int sources = !photos.empty() + video + file;
    if (sources == 0)
        co_return util::fail(process_msg("fb_payload 必须提供 video、images 或 file_path 之一（F3 单视频 / F4 图文）",
                                         "fb_payload must provide one of video, images, or file_path (F3 single video "
                                         "/ F4 photo post)"));
    if (sources > 1)
        co_return util::fail(process_msg("fb_payload video、images 和 file_path 只能同时存在一个",
                                         "fb_payload can contain only one of video, images, and file_path"));
    if (!photos.empty()) {
        std::uint64_t bytes = 0;
        for (const auto& item : photos)
            bytes += pub::base64_bytes(item.data.size());
        if (auto ok = pub::validate_image_set("fb", photos.size(), bytes); !ok)
            co_return util::fail(ok.error());
    }
    auto body = [&](Json out) {
        out["title"] = p.title;
        out["desc"] = p.desc;
        out["hashtags"] = p.hashtags;
        out["mentions"] = p.mentions;
        return out;
    };
    std::optional<pub::MediaItem> to_send = video ? p.video : std::nullopt;
    if (file) {
        const auto& path = *p.file_path;
        auto size = pub::file_size_of(path);
        if (!size || !std::ifstream(path, std::ios::binary))
            co_return util::fail(process_msg(fmt::format("读取视频文件失败 {}: {}", path, size ? "unreadable" : size.error()),
                                             fmt::format("Failed to read video file {}: {}", path,
                                                         size ? "unreadable" : size.error())));
        const auto content_type = pub::mime_type_for(path);
        if (auto ok = pub::validate_video_limits("fb", 0, *size); !ok)
            co_return util::fail(ok.error());
        if (*size > inline_video_limit) {
            module_log.info("[PublishToPlatform] FACEBOOK: large video upload via Task API, file={} size={}B", path, *size);
            co_return co_await pub::run_publish_task(context, target.instance_id, "fb.publish_video", body(Json::object()),
                                                     path, *size, content_type,
                                                     std::max<std::uint64_t>(context.timeout_ms, 900000));
        }
        auto bytes = pub::read_whole_file(path, "读取视频文件失败 {}: {}", "Failed to read video file {}: {}");
        if (!bytes)
            co_return util::fail(bytes.error());
        to_send = pub::MediaItem{util::base64_encode(*bytes), content_type};
    }
    if (to_send) {
        module_log.info("[PublishToPlatform] FACEBOOK: publish video via REST direct, instance_id={} data_len={}",
                        target.instance_id, to_send->data.size());
        Json out = body(Json::object());
        out["video"] = pub::to_json(*to_send);
        out["instanceId"] = target.instance_id;
        co_return co_await pub::dispatch_publish(client, context, "command.fb_publish_video", std::move(out),
                                                 target.instance_id, "fb.publish_video");
    }
    module_log.info("[PublishToPlatform] FACEBOOK: publish image via REST direct, instance_id={} count={}",
                    target.instance_id, photos.size());
    Json out = body(Json::object());
    out["images"] = pub::to_json_list(photos);
    out["instanceId"] = target.instance_id;
    co_return co_await pub::dispatch_publish(client, context, "command.fb_publish_image", std::move(out),
                                             target.instance_id, "fb.publish_image");
}

}  // namespace rudevezivi::platform_ops
