#include "commands/video_thumbnail_commands.hpp"

#include "media/tool_runner.hpp"
#include "runtime/runtime.hpp"
#include "services/session_constraints.hpp"
#include "services/settings_store.hpp"
#include "shell/app_events.hpp"
#include "shell/app_handle.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/log_target.hpp"
#include "workspace/task_state.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

namespace rudevezivi::commands {
namespace video_thumbnail {
namespace {

namespace fs = std::filesystem;
using services::session_constraints::process_msg;

constexpr util::LogTarget module_log("rudevezivi::commands::video_thumbnail");
constexpr std::uintmax_t kMaxThumbnailBytes = 4u * 1024 * 1024;

bool inside(const fs::path& file, const fs::path& root) {
    auto rel = file.lexically_relative(root);
    return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute() && rel != ".";
}

// One ffmpeg run writing a single scaled frame taken `seek` seconds in.
util::Result<void> grab_frame(const fs::path& video, const fs::path& out, const char* seek) {
    auto input = RDZ_TRY(media::ffmpeg::input_file_arg(video));
    media::ffmpeg::ToolCommand command;
    command.program = "ffmpeg";
    command.args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-ss", seek, "-i", input,
                    "-frames:v", "1", "-vf", "scale='min(480,iw)':-2", "-q:v", "4", "-f", "image2",
                    media::ffmpeg::output_file_arg(out)};
    command.env = {{"PATH", media::ffmpeg::fresh_path()}};
    command.timeout = std::chrono::seconds(30);
    runtime::CancellationToken token;
    auto output = RDZ_TRY(media::ffmpeg::run_blocking(command, token, "ffmpeg"));
    if (!output.success())
        return util::fail(media::ffmpeg::failure_detail(output.stderr_text));
    return {};
}

}  // namespace

util::Result<fs::path> confined_video(const std::string& path, const std::vector<fs::path>& roots) {
    if (path.empty())
        return util::fail(process_msg("视频路径为空", "The video path is empty"));
    std::error_code error;
    const auto real = fs::canonical(fs::path(path), error);
    if (error)
        return util::fail(process_msg(fmt::format("找不到视频文件 {}：{}", path, error.message()),
                                      fmt::format("Video file not found {}: {}", path, error.message())));
    if (!std::ranges::any_of(roots, [&](const fs::path& root) { return inside(real, root); }))
        return util::fail(process_msg(fmt::format("只能读取工作区或素材文件夹内的视频：{}", path),
                                      fmt::format("Only videos inside the workspace or the media folders can be read: {}",
                                                  path)));
    if (!fs::is_regular_file(real, error))
        return util::fail(process_msg(fmt::format("不是普通文件：{}", path), fmt::format("Not a regular file: {}", path)));
    return real;
}

util::Result<std::string> make_thumbnail(const fs::path& video, const fs::path& cache_dir) {
    std::error_code error;
    const auto size = fs::file_size(video, error);
    const auto modified = fs::last_write_time(video, error);
    if (error)
        return util::fail(process_msg(fmt::format("读取视频信息失败 {}：{}", video.string(), error.message()),
                                      fmt::format("Failed to read the video's metadata {}: {}", video.string(),
                                                  error.message())));
    // The name changes with the file, so an edited video gets a new frame.
    const auto key = RDZ_TRY(util::sha256_hex(
        fmt::format("{}\n{}\n{}", video.string(), size, modified.time_since_epoch().count())));
    const auto folder = cache_dir / "video_thumbnails";
    const auto target = folder / (key + ".jpg");
    if (!fs::is_regular_file(target, error) || fs::file_size(target, error) == 0) {
        fs::create_directories(folder, error);
        if (error)
            return util::fail(process_msg(fmt::format("无法创建缩略图目录：{}", error.message()),
                                          fmt::format("Cannot create the thumbnail folder: {}", error.message())));
        const auto partial = folder / (key + "." + util::uuid_v4() + ".part.jpg");
        // A second in skips black lead-in frames; videos shorter than that use their first frame.
        auto made = grab_frame(video, partial, "1");
        if (made && (!fs::is_regular_file(partial, error) || fs::file_size(partial, error) == 0))
            made = grab_frame(video, partial, "0");
        if (!made || !fs::is_regular_file(partial, error) || fs::file_size(partial, error) == 0) {
            fs::remove(partial, error);
            const std::string why = made ? std::string("no frame") : made.error();
            module_log.warn("[extract_video_thumbnail] ffmpeg failed for {}: {}", video.string(), why);
            return util::fail(process_msg(fmt::format("生成视频缩略图失败：{}", why),
                                          fmt::format("Failed to make the video thumbnail: {}", why)));
        }
        fs::rename(partial, target, error);
        if (error) {
            fs::remove(partial, error);
            return util::fail(process_msg(fmt::format("保存缩略图失败：{}", error.message()),
                                          fmt::format("Failed to save the thumbnail: {}", error.message())));
        }
    }
    if (fs::file_size(target, error) > kMaxThumbnailBytes)
        return util::fail(process_msg("缩略图过大", "The thumbnail is too large"));
    auto bytes = util::read_file(target);
    if (!bytes)
        return util::fail(bytes.error());
    return "data:image/jpeg;base64," + util::base64_encode(*bytes);
}

}  // namespace video_thumbnail

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<util::Result<util::Json>> extract_video_thumbnail(CommandArgs args) {
    auto path = args.required<std::string>("videoPath");
    if (!path)
        co_return util::fail(std::move(path.error()));
    std::vector<fs::path> roots;
    auto add = [&](const fs::path& root) {
        std::error_code error;
        auto real = fs::canonical(root, error);
        if (!error)
            roots.push_back(std::move(real));
    };
    std::optional<fs::path> workspace;
    auto* app = args.app() ? args.app() : shell::app_events::app_handle();
    if (auto* tasks = app ? app->try_state<workspace::TaskState>() : nullptr) {
        auto guard = co_await tasks->get_context();
        if (guard && !guard->workspace_path().empty())
            workspace = fs::path(guard->workspace_path());
        guard.unlock();
    }
    auto settings = services::settings_store::load_settings();
    if (!settings)
        co_return util::fail(settings.error());
    const auto cache_dir = settings->media.get_media_cache_dir();
    add(cache_dir);
    if (workspace) {
        add(*workspace);
        add(settings->media.get_animation_output_root(*workspace));
    }
    auto video = video_thumbnail::confined_video(*path, roots);
    if (!video)
        co_return util::fail(video.error());
    auto job = [video = *video, cache_dir]() -> util::Result<util::Json> {
        auto address = RDZ_TRY(video_thumbnail::make_thumbnail(video, cache_dir));
        return util::Json(std::move(address));
    };
    co_return co_await runtime::spawn_blocking("video thumbnail", std::move(job));
}

}  // namespace

void register_video_thumbnail_commands(CommandRegistry& registry) {
    registry.add_async("extract_video_thumbnail", extract_video_thumbnail);
}

}  // namespace rudevezivi::commands
