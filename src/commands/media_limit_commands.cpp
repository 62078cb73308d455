#include "commands/media_limit_commands.hpp"

#include "publish/media_checks.hpp"
#include "publish/video_metadata.hpp"
#include "runtime/runtime.hpp"
#include "services/session_constraints.hpp"
#include "task_database/platform.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

namespace rudevezivi::commands {
namespace {

constexpr util::LogTarget module_log("rudevezivi::commands::tool_plaza");
namespace asio = boost::asio;
namespace pub = publish_to_platform;
using services::session_constraints::process_msg;
using util::Json;

bool known(const std::string& code) { return task_database::platform_from_short_code(code).has_value(); }

Json platform_error(const std::string& code, std::string message) {
    return Json{{"platform", code}, {"platform_label", pub::platform_label(code)}, {"error", std::move(message)}};
}

// The report on every file and on the set; fails only when a file cannot be looked at.
util::Result<Json> check(const std::vector<std::string>& paths, const std::vector<std::string>& platforms) {
    module_log.info("[check_media_limits] start: {} file(s), platforms={}", paths.size(),
                    fmt::format("[{}]", fmt::join(platforms | std::views::transform([](const std::string& p) {
                                                      return fmt::format("\"{}\"", p);
                                                  }),
                                                  ", ")));
    const bool has_images = std::ranges::any_of(paths, [](const std::string& p) { return pub::is_image_file(p); });
    Json items = Json::array(), image_set = Json::array(), media_set = Json::array();
    std::map<std::string, std::size_t> image_counts;
    std::uint64_t tiktok_total = 0;
    std::size_t images = 0, videos = 0;
    for (const auto& path : paths) {
        const bool video = pub::is_video_file(path);
        const bool image = !video && pub::is_image_file(path);
        Json item{{"path", path}, {"video", nullptr}, {"image", nullptr}};
        if (!video && !image) {
            items.push_back(std::move(item));
            continue;
        }
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        if (ec)
            return util::fail(process_msg(fmt::format("读取文件元数据失败 {}: {}", path, ec.message()),
                                          fmt::format("Failed to read file metadata {}: {}", path, ec.message())));
        const auto ext = pub::path_extension(path);
        if (video) {
            ++videos;
            auto metadata = RDZ_TRY(pub::extract_video_metadata(path));
            std::uint64_t duration = 0;
            if (auto d = metadata.find("durationMs"); d != metadata.end() && d->is_number_integer() &&
                                                      d->get<std::int64_t>() >= 0)
                duration = d->get<std::uint64_t>();
            module_log.info("[check_media_limits] video: {} duration_ms={} size_bytes={}", path, duration, size);
            Json errors = Json::array();
            for (const auto& code : platforms) {
                if (!known(code))
                    continue;
                if (auto ok = pub::validate_video_format(code, ext); !ok) {
                    module_log.warn("[check_media_limits] video format rejected: {} platform={} err={}", path, code,
                                    ok.error());
                    errors.push_back(platform_error(code, ok.error()));
                }
                auto ok = code == "ig" && has_images ? pub::validate_ig_mixed_video_limits(duration, size)
                                                     : pub::validate_video_limits(code, duration, size);
                if (!ok) {
                    module_log.warn("[check_media_limits] video limit exceeded: {} platform={} err={}", path, code,
                                    ok.error());
                    errors.push_back(platform_error(code, ok.error()));
                }
            }
            item["video"] = Json{{"duration_ms", duration}, {"file_size", size}, {"errors_by_platform", std::move(errors)}};
        } else {
            ++images;
            const auto [width, height] = pub::extract_image_dimensions(path);
            module_log.info("[check_media_limits] image: {} {}x{} size_bytes={} ext={}", path, width, height, size, ext);
            Json errors = Json::array(), warnings = Json::array();
            for (const auto& code : platforms) {
                if (!known(code))
                    continue;
                if (auto ok = pub::validate_image_file(code, size, ext); !ok) {
                    module_log.warn("[check_media_limits] image file limit: {} platform={} err={}", path, code,
                                    ok.error());
                    errors.push_back(platform_error(code, ok.error()));
                }
                if (width != 0 && height != 0)
                    if (auto ok = pub::validate_image_hard_limits(code, width, height); !ok) {
                        module_log.warn("[check_media_limits] image hard limit: {} platform={} err={}", path, code,
                                        ok.error());
                        errors.push_back(platform_error(code, ok.error()));
                    }
                if (auto warning = pub::validate_image_dimensions(code, width, height))
                    warnings.push_back(platform_error(code, *warning));
                ++image_counts[code];
                if (code == "tt")
                    tiktok_total += size;
            }
            item["image"] = Json{{"file_size", size},
                                 {"width", width},
                                 {"height", height},
                                 {"errors_by_platform", std::move(errors)},
                                 {"warnings_by_platform", std::move(warnings)}};
        }
        items.push_back(std::move(item));
    }
    for (const auto& code : platforms) {
        if (!known(code))
            continue;
        const auto n = image_counts[code];
        if (n == 0)
            continue;
        if (auto ok = pub::validate_image_set(code, n, code == "tt" ? tiktok_total : 0); !ok) {
            module_log.warn("[check_media_limits] image set limit: platform={} count={} err={}", code, n, ok.error());
            image_set.push_back(platform_error(code, ok.error()));
        }
    }
    for (const auto& code : platforms)
        if (auto ok = pub::validate_media_set(code, images, videos); !ok) {
            module_log.warn("[check_media_limits] media set limit: platform={} images={} videos={} err={}", code,
                            images, videos, ok.error());
            media_set.push_back(platform_error(code, ok.error()));
        }
    return Json{{"items", std::move(items)}, {"imageSetErrors", std::move(image_set)}, {"mediaSetErrors", std::move(media_set)}};
}

asio::awaitable<util::Result<Json>> check_media_limits(CommandArgs args) {
    auto request = args.required<Json>("request");
    if (!request)
        co_return util::fail(std::move(request.error()));
    std::vector<std::string> paths, platforms;
    for (auto [key, out] : {std::pair{"mediaPaths", &paths}, std::pair{"platforms", &platforms}}) {
        auto it = request->is_object() ? request->find(key) : request->end();
        if (!request->is_object() || it == request->end())
            co_return util::fail(args.invalid("request", fmt::format("missing field `{}`", key)));
        if (!it->is_array())
            co_return util::fail(args.invalid("request", fmt::format("invalid type: {}, expected a sequence", it->type_name())));
        for (const auto& element : *it) {
            if (!element.is_string())
                co_return util::fail(
                    args.invalid("request", fmt::format("invalid type: {}, expected a string", element.type_name())));
            out->push_back(element.get<std::string>());
        }
    }
    auto job = [paths = std::move(paths), platforms = std::move(platforms)] { return check(paths, platforms); };
    co_return co_await runtime::spawn_blocking("check media limits", std::move(job));
}

}  // namespace

void register_media_limit_commands(CommandRegistry& registry) {
    registry.add_async("check_media_limits", check_media_limits);
}

}  // namespace rudevezivi::commands
