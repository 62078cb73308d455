#include "platform_ops/implementations.hpp"
#include "publish/media_checks.hpp"
#include "publish/publishers.hpp"
#include "services/session_constraints.hpp"
#include "services/vorizevovid/sph_records.hpp"
#include "util/crypto.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

#include <limits>

namespace rudevezivi::platform_ops {

namespace {

constexpr util::LogTarget module_log("rudevezivi::platform_ops::wechat_channels");
namespace asio = boost::asio;
namespace pub = publish_to_platform;
namespace vz = services::vorizevovid;
using services::session_constraints::process_msg;
using util::Json;

constexpr std::uint64_t inline_limit = 47185920;

bool is_image_content(const std::string& kind) {
    return kind == "jpeg" || kind == "png" || kind == "gif" || kind == "webp" || kind == "bmp";
}

std::unexpected<std::string> not_by_content(const std::string& path, bool video) {
    return util::fail(video ? process_msg(fmt::format("文件 {} 的内容不是视频", path),
                                          fmt::format("The file {} is not a video by its content", path))
                            : process_msg(fmt::format("文件 {} 的内容不是图片", path),
                                          fmt::format("The file {} is not an image by its content", path)));
}

// The file lies in the workspace or a media folder, and its content is an image the platform
// takes within its size limit.
util::Result<void> check_image(const pub::PublishContext& context, const std::string& path, std::uint64_t size) {
    RDZ_TRY_VOID(pub::check_media_path(context, path));
    if (!is_image_content(pub::sniff_media_type(path)))
        return not_by_content(path, false);
    return pub::validate_image_file("sph", size, pub::path_extension(path));
}

util::Result<void> require_roots(const pub::PublishContext& context) {
    if (!context.media_roots.empty())
        return {};
    return util::fail(process_msg("未指定可读取素材的文件夹（工作区或素材文件夹），无法读取本地文件",
                                  "No workspace or media folder was given to read local files from"));
}

}  // namespace

std::string sph_inline_too_large_error(std::uint64_t size) {
    return process_msg(fmt::format("视频号素材 {}MB 超过 {}MB 通道上限（整文件 base64 单消息传输的限制，不是平台上限），请压缩或拆分后重试",
                                   size / 1048576, 45),
                       fmt::format("The WeChat Channels media is {}MB, above the {}MB transport limit (whole-file base64 "
                                   "in a single message, not a platform limit). Compress or split it and retry.",
                                   size / 1048576, 45));
}

namespace {

asio::awaitable<util::Result<Json>> publish_sph_images(const VorizEvovidClient& client, const PublishRequest& request,
                                                       const pub::SphPublishPayload& p,
                                                       const std::vector<std::string>& paths,
                                                       const pub::PublishContext& context) {
    if (auto ok = require_roots(context); !ok)
        co_return util::fail(ok.error());
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        if (auto inside = pub::check_media_path(context, path); !inside)
            co_return util::fail(inside.error());
        auto size = pub::file_size_of(path);
        if (!size)
            co_return util::fail(size.error());
        total = *size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + *size;
    }
    if (total > inline_limit)
        co_return util::fail(sph_inline_too_large_error(total));
    if (auto ok = pub::validate_image_set("sph", paths.size(), total); !ok)
        co_return util::fail(ok.error());
    module_log.info("[PublishToPlatform] WECHAT_CHANNELS: resolving {} image file(s) to base64", paths.size());
    Json images = Json::array();
    for (const auto& path : paths) {
        auto bytes = pub::read_whole_file(path, "读取图片文件失败 {}: {}", "Failed to read image file {}: {}");
        if (!bytes)
            co_return util::fail(bytes.error());
        if (auto ok = check_image(context, path, bytes->size()); !ok)
            co_return util::fail(ok.error());
        images.push_back(pub::to_json(pub::SphMediaItem{util::base64_encode(*bytes), pub::mime_type_for(path)}));
    }
    module_log.info("[PublishToPlatform] WECHAT_CHANNELS: publishing photo post, images={} total_bytes={} instance_id={}",
                    paths.size(), total, request.instance_id);
    Json body{{"desc", p.desc}, {"images", std::move(images)}, {"mentions", p.mentions}, {"title", p.title},
              {"topics", p.topics}};
    auto reply = co_await pub::dispatch_publish(client, context, "command.sph_publish_image", std::move(body),
                                                request.instance_id, "sph.publish_image");
    if (!reply)
        co_return util::fail(reply.error());
    auto read = vz::records::read_record<vz::SphImagePublishResult>(*reply);
    if (!read)
        co_return util::fail(vz::parse_failure(read.error()));
    co_return Json{{"mode", "image"},
                   {"objectId", read->objectId},
                   {"confirmed", read->confirmed ? Json(*read->confirmed) : Json(nullptr)},
                   {"imageCount", paths.size()}};
}

asio::awaitable<util::Result<Json>> publish_sph_video(const VorizEvovidClient& client, const PublishRequest& request,
                                                      const pub::SphPublishPayload& p, const std::string& path,
                                                      const pub::PublishContext& context) {
    if (auto ok = require_roots(context); !ok)
        co_return util::fail(ok.error());
    if (auto inside = pub::check_media_path(context, path); !inside)
        co_return util::fail(inside.error());
    auto size = pub::file_size_of(path);
    if (!size)
        co_return util::fail(size.error());
    if (*size > inline_limit)
        co_return util::fail(sph_inline_too_large_error(*size));
    if (const auto kind = pub::sniff_media_type(path); kind != "mp4" && kind != "webm")
        co_return not_by_content(path, true);
    if (auto ok = pub::validate_video_limits("sph", 0, *size); !ok)
        co_return util::fail(ok.error());
    auto video = pub::read_whole_file(path, "读取视频文件失败 {}: {}", "Failed to read video file {}: {}");
    if (!video)
        co_return util::fail(video.error());
    Json cover = nullptr;
    if (p.cover_path && !p.cover_path->empty()) {
        const auto& cover_path = *p.cover_path;
        if (auto inside = pub::check_media_path(context, cover_path); !inside)
            co_return util::fail(inside.error());
        std::error_code ec;
        const auto cover_size = std::filesystem::file_size(cover_path, ec);
        if (ec)
            co_return util::fail(process_msg(fmt::format("读取封面文件元数据失败 {}: {}", cover_path, ec.message()),
                                             fmt::format("Failed to read cover metadata {}: {}", cover_path, ec.message())));
        if (cover_size > inline_limit)
            co_return util::fail(process_msg(
                fmt::format("封面文件 {} 超过 {}MB 通道上限（传输通道限制，不是平台上限）", cover_path, 45),
                fmt::format("The cover file {} exceeds the {}MB transport limit (this is the transport channel limit, "
                            "not a platform limit)",
                            cover_path, 45)));
        auto bytes = pub::read_whole_file(cover_path, "读取封面文件失败 {}: {}", "Failed to read cover file {}: {}");
        if (!bytes)
            co_return util::fail(bytes.error());
        if (auto ok = check_image(context, cover_path, bytes->size()); !ok)
            co_return util::fail(ok.error());
        cover = pub::to_json(pub::SphMediaItem{util::base64_encode(*bytes), pub::mime_type_for(cover_path)});
    }
    module_log.info("[PublishToPlatform] WECHAT_CHANNELS: publishing video, bytes={} has_cover={} instance_id={}", *size,
                    p.cover_path.has_value(), request.instance_id);
    Json body{{"cover", std::move(cover)},
              {"desc", p.desc},
              {"mentions", p.mentions},
              {"title", p.title},
              {"topics", p.topics},
              {"video", pub::to_json(pub::SphMediaItem{util::base64_encode(*video), pub::mime_type_for(path)})}};
    video->clear();
    auto reply = co_await pub::dispatch_publish(client, context, "command.sph_publish_video", std::move(body),
                                                request.instance_id, "sph.publish_video");
    if (!reply)
        co_return util::fail(reply.error());
    auto read = vz::records::read_record<vz::SphPublishResult>(*reply);
    if (!read)
        co_return util::fail(vz::parse_failure(read.error()));
    co_return Json{{"mode", "video"},
                   {"objectId", read->objectId},
                   {"clipKey", read->clipKey},
                   {"draftId", read->draftId},
                   {"url", read->url}};
}

}  // namespace

asio::awaitable<util::Result<Json>> WechatChannelsOps::publish_payload(const VorizEvovidClient& client,
                                                                      const PublishRequest& request) const {
    const auto* payload = payload_as<pub::SphPublishPayload>(request);
    if (!payload)
        co_return util::fail(process_msg("缺少 sph_payload", "Missing sph_payload"));
    std::vector<std::string> images;
    for (const auto& path : payload->image_paths.value_or(std::vector<std::string>{}))
        if (!path.empty())
            images.push_back(path);
    const bool video = payload->video_path && !payload->video_path->empty();
    if (!images.empty() && video)
        co_return util::fail(process_msg("sph_payload 的 image_paths（图文）与 video_path（视频）只能同时存在一个",
                                         "sph_payload can contain only one of image_paths (photo post) and video_path "
                                         "(video)"));
    auto kind_mismatch = [&] {
        const auto kind = debug_name(request.kind);
        return util::fail(process_msg(fmt::format("内部错误：视频号发布类型与 payload 不一致（kind={}）", kind),
                                      fmt::format("Internal error: WeChat Channels publish kind does not match the "
                                                  "payload (kind={})",
                                                  kind)));
    };
    const auto context = context_of(request);
    if (!images.empty()) {
        if (request.kind != PublishKind::Image)
            co_return kind_mismatch();
        co_return co_await publish_sph_images(client, request, *payload, images, context);
    }
    if (video) {
        if (request.kind != PublishKind::Video)
            co_return kind_mismatch();
        co_return co_await publish_sph_video(client, request, *payload, *payload->video_path, context);
    }
    co_return util::fail(process_msg("sph_payload 必须提供 image_paths（图文）或 video_path（视频）之一",
                                     "sph_payload must provide either image_paths (photo post) or video_path (video)"));
}

}  // namespace rudevezivi::platform_ops
