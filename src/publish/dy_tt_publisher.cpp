#include "publish/media_checks.hpp"
#include "publish/publishers.hpp"
#include "services/session_constraints.hpp"
#include "util/crypto.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

#include <fstream>

namespace rudevezivi::publish_to_platform {

namespace {

constexpr util::LogTarget module_log("rudevezivi::publish_to_platform");
namespace asio = boost::asio;
using services::session_constraints::process_msg;
using util::Json;

constexpr std::uint64_t inline_video_limit = 41943040;

// What differs between the Douyin and TikTok twins.
struct Twin {
    std::string_view code;      // "dy" / "tt"
    std::string_view payload;   // "douyin_payload"
    std::string_view tags_key;  // "topics" / "hashtags"
    std::string_view prefix;    // log prefix
    bool uid;                   // Douyin sends the account id
};

template <class P>
asio::awaitable<util::Result<Json>> publish_twin(const Twin& twin, const VorizEvovidClient& client,
                                                 const InternalResolvedTarget& target, const P* payload,
                                                 const std::vector<std::string>& tags, const PublishContext& context) {
    if (!payload)
        co_return util::fail(process_msg(fmt::format("缺少 {}", twin.payload), fmt::format("Missing {}", twin.payload)));
    const auto& p = *payload;
    const std::string code(twin.code);
    std::vector<MediaItem> photos = p.images.value_or(std::vector<MediaItem>{});
    if (p.image_paths) {
        module_log.info("{}resolving {} image file(s) to base64", twin.prefix, p.image_paths->size());
        for (const auto& path : *p.image_paths) {
            auto bytes = read_whole_file(path, "读取图片文件失败 {}: {}", "Failed to read image file {}: {}");
            if (!bytes)
                co_return util::fail(bytes.error());
            if (auto ok = validate_image_file(code, bytes->size(), path_extension(path)); !ok)
                co_return util::fail(ok.error());
            photos.push_back({util::base64_encode(*bytes), mime_type_for(path)});
        }
    }
    const bool file = p.file_path && !p.file_path->empty();
    const int sources = !photos.empty() + p.video.has_value() + file;
    if (sources == 0)
        co_return util::fail(process_msg(fmt::format("{} 必须提供 images、video 或 file_path 之一", twin.payload),
                                         fmt::format("{} must provide one of images, video, or file_path", twin.payload)));
    if (sources > 1)
        co_return util::fail(process_msg(fmt::format("{} images、video 和 file_path 只能同时存在一个", twin.payload),
                                         fmt::format("{} can contain only one of images, video, and file_path",
                                                     twin.payload)));
    if (!photos.empty()) {
        std::uint64_t bytes = 0;
        for (const auto& item : photos)
            bytes += base64_bytes(item.data.size());
        if (auto ok = validate_image_set(code, photos.size(), bytes); !ok)
            co_return util::fail(ok.error());
    }
    const auto visibility = p.visibility_type.value_or(0);
    Json cover = nullptr;
    if ((p.video || file) && p.cover_path && !p.cover_path->empty()) {
        module_log.info("{}reading cover file={}", twin.prefix, *p.cover_path);
        auto bytes = read_whole_file(*p.cover_path, "读取封面文件失败 {}: {}", "Failed to read cover file {}: {}");
        if (!bytes)
            co_return util::fail(bytes.error());
        cover = to_json(MediaItem{util::base64_encode(*bytes), mime_type_for(*p.cover_path)});
    }
    const Json uid = target.account_id ? Json(*target.account_id) : Json(nullptr);
    auto common = [&](Json body) {
        body["title"] = p.title;
        body["desc"] = p.desc;
        body["cover"] = cover;
        body["visibility_type"] = visibility;
        body[std::string(twin.tags_key)] = tags;
        body["mentions"] = p.mentions;
        if (twin.uid)
            body["uid"] = uid;
        return body;
    };
    const std::string video_type = fmt::format("command.{}_publish_video", code);
    const std::string video_action = fmt::format("{}.publish_video", code);
    if (file) {
        const auto& path = *p.file_path;
        const auto ext = path_extension(path);
        if (auto ok = validate_video_format(code, ext); !ok)
            co_return util::fail(ok.error());
        auto size = file_size_of(path);
        if (!size || !std::ifstream(path, std::ios::binary))
            co_return util::fail(process_msg(fmt::format("读取视频文件失败 {}: {}", path, size ? "unreadable" : size.error()),
                                             fmt::format("Failed to read video file {}: {}", path,
                                                         size ? "unreadable" : size.error())));
        const auto content_type = mime_type_for(path);
        if (auto ok = validate_video_limits(code, 0, *size); !ok)
            co_return util::fail(ok.error());
        if (*size <= inline_video_limit) {
            if (twin.uid)
                module_log.info("{}small video via REST direct, file={} size={}B cover={}", twin.prefix, path, *size,
                                cover.is_null() ? "no" : "yes");
            else
                module_log.info("{}small video via REST direct, file={} size={}B", twin.prefix, path, *size);
            auto bytes = read_whole_file(path, "读取视频文件失败 {}: {}", "Failed to read video file {}: {}");
            if (!bytes)
                co_return util::fail(bytes.error());
            Json body = common(Json::object());
            body["video"] = to_json(MediaItem{util::base64_encode(*bytes), content_type});
            body["instanceId"] = target.instance_id;
            co_return co_await dispatch_publish(client, context, video_type, std::move(body), target.instance_id,
                                                video_action);
        }
        if (twin.uid)
            module_log.info("{}large video upload via Task API, file={} cover={}", twin.prefix, path,
                            cover.is_null() ? "no" : "yes");
        else
            module_log.info("{}large video upload via Task API, file={}", twin.prefix, path);
        co_return co_await run_publish_task(context, target.instance_id, video_action, common(Json::object()), path,
                                            *size, content_type, std::max<std::uint64_t>(context.timeout_ms, 1500000));
    }
    Json body = common(Json::object());
    body["images"] = photos.empty() ? Json(nullptr) : to_json_list(photos);
    body["video"] = p.video ? to_json(*p.video) : Json(nullptr);
    body["instanceId"] = target.instance_id;
    if (p.video)
        co_return co_await dispatch_publish(client, context, video_type, std::move(body), target.instance_id,
                                            video_action);
    co_return co_await dispatch_publish(client, context, fmt::format("command.{}_publish_image", code), std::move(body),
                                        target.instance_id, fmt::format("{}.publish_image", code));
}

const Twin douyin{"dy", "douyin_payload", "topics", "[PublishToPlatform] DOUYIN: ", true};
const Twin tiktok{"tt", "tiktok_payload", "hashtags", "[PublishToPlatform] TIKTOK: ", false};

}  // namespace

asio::awaitable<util::Result<Json>> publish_douyin(const VorizEvovidClient& client, const InternalResolvedTarget& target,
                                                   const DouyinPublishPayload* payload, const PublishContext& context) {
    static const std::vector<std::string> none;
    co_return co_await publish_twin(douyin, client, target, payload, payload ? payload->topics : none, context);
}

asio::awaitable<util::Result<Json>> publish_tiktok(const VorizEvovidClient& client, const InternalResolvedTarget& target,
                                                   const TiktokPublishPayload* payload, const PublishContext& context) {
    static const std::vector<std::string> none;
    co_return co_await publish_twin(tiktok, client, target, payload, payload ? payload->hashtags : none, context);
}

}  // namespace rudevezivi::publish_to_platform
