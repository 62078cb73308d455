#include "platform_ops/implementations.hpp"
#include "publish/media_checks.hpp"
#include "publish/publishers.hpp"
#include "publish/video_metadata.hpp"
#include "services/local_bridge/task/in_process.hpp"
#include "services/session_constraints.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace rudevezivi::platform_ops {

namespace {

constexpr util::LogTarget module_log("rudevezivi::platform_ops::twitter");
namespace asio = boost::asio;
namespace pub = publish_to_platform;
namespace in_process = services::local_bridge::in_process;
using services::session_constraints::process_msg;
using util::Json;

asio::awaitable<util::Result<std::string>> upload_media(const std::string& instance, const std::string& path,
                                                        std::uint64_t size, const pub::PublishContext& context) {
    if (!std::ifstream(path, std::ios::binary))
        co_return util::fail(process_msg(fmt::format("读取媒体文件失败 {}: {}", path, std::strerror(errno)),
                                         fmt::format("Failed to read the media file {}: {}", path, std::strerror(errno))));
    const auto content_type = pub::mime_type_for(path);
    module_log.info("[PublishToPlatform] X media task: file={} size={}B content_type={}", path, size, content_type);
    const auto floor = content_type.starts_with("video/") ? 1500000u : 600000u;
    const auto wait = std::max<std::uint64_t>(context.timeout_ms, floor);
    auto task_id = in_process::create_task_in_process(std::string(pub::task_client_name), instance, "x.media_upload",
                                                      std::string(pub::task_input_mode), Json::object());
    if (!task_id)
        co_return util::fail(task_id.error());
    module_log.info("[PublishToPlatform] X media task created: task_id={}", *task_id);
    auto result = co_await pub::run_chunked_task(content_type, *task_id, context.session_id, path, size, wait);
    if (!result)
        co_return util::fail(result.error());
    auto id = result->is_object() ? result->find("mediaId") : result->end();
    if (!result->is_object() || id == result->end() || !id->is_string())
        co_return util::fail(process_msg(fmt::format("任务结果中缺少 mediaId: {}", result->dump()),
                                         fmt::format("The task result is missing mediaId: {}", result->dump())));
    module_log.info("[PublishToPlatform] X media task done: task_id={} media_id={}", *task_id, id->get<std::string>());
    co_return id->get<std::string>();
}

}  // namespace

asio::awaitable<util::Result<Json>> TwitterOps::publish_payload(const VorizEvovidClient& client,
                                                               const PublishRequest& request) const {
    const auto target = resolved_target_with_account(PostSyncPlatform::Twitter, request.instance_id, request.account_id);
    const auto* payload = payload_as<pub::XPublishPayload>(request);
    if (!payload)
        co_return util::fail(process_msg("缺少 x_payload", "Missing x_payload"));
    const auto is_blank = payload->text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
    if (is_blank)
        co_return util::fail(process_msg("x_payload.text 不能为空", "x_payload.text must not be empty"));
    const auto context = context_of(request);
    std::vector<std::string> media_ids = payload->media_ids;
    if (!payload->media_paths.empty())
        module_log.info("[PublishToPlatform] X: uploading {} media file(s) via Task API", payload->media_paths.size());
    std::size_t images = 0;
    for (const auto& path : payload->media_paths) {
        auto size = pub::file_size_of(path);
        const bool video = pub::is_video_file(path), image = pub::is_image_file(path);
        if ((video || image) && !size)
            co_return util::fail(size.error());
        if (video) {
            const auto metadata = *pub::extract_video_metadata(path);
            std::uint64_t duration = 0;
            if (auto d = metadata.find("durationMs"); d != metadata.end() && d->is_number_integer() &&
                                                      d->get<std::int64_t>() >= 0)
                duration = d->get<std::uint64_t>();
            module_log.info("[PublishToPlatform] X: video check file={} duration_ms={} size_bytes={}", path, duration,
                            *size);
            if (auto ok = pub::validate_video_limits("x", duration, *size); !ok)
                co_return util::fail(ok.error());
        } else if (image) {
            ++images;
            if (auto ok = pub::validate_image_file("x", *size, pub::path_extension(path)); !ok)
                co_return util::fail(ok.error());
        }
        if (!size)
            co_return util::fail(process_msg(fmt::format("读取媒体文件失败 {}: {}", path, size.error()),
                                             fmt::format("Failed to read the media file {}: {}", path, size.error())));
        module_log.info("[PublishToPlatform] X: uploading media file={}", path);
        auto id = co_await upload_media(target.instance_id, path, *size, context);
        if (!id)
            co_return util::fail(id.error());
        module_log.info("[PublishToPlatform] X: media uploaded media_id={}", *id);
        media_ids.push_back(std::move(*id));
    }
    if (images > 0)
        if (auto ok = pub::validate_image_set("x", images, 0); !ok)
            co_return util::fail(ok.error());
    module_log.info("[PublishToPlatform] X: posting tweet text_len={} media_ids={}", payload->text.size(), media_ids);
    Json body{{"action", "post_tweet"}, {"media_ids", media_ids}, {"text", payload->text}};
    co_return co_await pub::dispatch_publish(client, context, "request.exec_action", std::move(body), target.instance_id,
                                             "x.tweets_post");
}

}  // namespace rudevezivi::platform_ops
