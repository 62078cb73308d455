#include "media/tool_runner.hpp"

#include "runtime/runtime.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "util/spawn.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

extern char** environ;

namespace rudevezivi::media::ffmpeg {
namespace {

using services::session_constraints::process_msg;
constexpr std::string_view kTarget = "rudevezivi::media::ffmpeg";

std::string cancelled_text() { return process_msg("已取消", "Cancelled"); }

void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

std::string trimmed_utf8(std::string_view text) { return std::string(util::trim(util::to_valid_utf8(text))); }

// Shortest text reading back to the same value, without exponent.
std::string plain_number(double value) {
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (ec != std::errc())
        return fmt::format("{}", value);
    return std::string(buffer.data(), end);
}

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string fresh_path(std::string_view current) {
    static constexpr std::array<std::string_view, 4> candidates{"/opt/homebrew/bin", "/usr/local/bin", "/opt/homebrew/sbin",
                                                                "/usr/local/sbin"};
    std::string front;
    for (auto candidate : candidates) {
        if (current.find(candidate) != std::string_view::npos)
            continue;
        if (!front.empty())
            front += ':';
        front += candidate;
    }
    if (front.empty())
        return std::string(current);
    return front + ":" + std::string(current);
}

std::string fresh_path() {
    const char* path = std::getenv("PATH");
    std::string current = path && util::is_valid_utf8(path) ? path : "";
    return fresh_path(current);
}

util::Result<ToolOutput> run_blocking(const ToolCommand& command, const runtime::CancellationToken& token,
                                      std::string_view label) {
    if (token.is_cancelled())
        return util::fail(cancelled_text());
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        auto error = std::strerror(errno);
        close_fd(out_pipe[0]), close_fd(out_pipe[1]), close_fd(err_pipe[0]), close_fd(err_pipe[1]);
        return util::fail(fmt::format("{}: {}", label, error));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    util::close_inherited_descriptors(actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::vector<std::string> argv_text{command.program};
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [key, value] : command.env)
            if (entry.starts_with(key + "="))
                replaced = true;
        if (!replaced)
            env_text.emplace_back(entry);
    }
    for (const auto& [key, value] : command.env)
        env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (spawned != 0) {
        close_fd(out_pipe[0]), close_fd(err_pipe[0]);
        return util::fail(fmt::format("{}: {}", label, std::strerror(spawned)));
    }

    ToolOutput output;
    const auto deadline = std::chrono::steady_clock::now() + command.timeout;
    std::optional<std::string> stop_reason;
    std::array<char, 16384> buffer{};
    while (out_pipe[0] >= 0 || err_pipe[0] >= 0) {
        if (token.is_cancelled()) {
            stop_reason = cancelled_text();
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(command.timeout).count();
            stop_reason = process_msg(fmt::format("{} 运行超时（{} 秒）", command.program, seconds),
                                      fmt::format("{} timed out after {} s", command.program, seconds));
            break;
        }
        std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
        int ready = ::poll(fds.data(), fds.size(), 50);
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out_pipe[0] : err_pipe[0];
            if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            auto n = ::read(fd, buffer.data(), buffer.size());
            if (n > 0)
                (i == 0 ? output.stdout_text : output.stderr_text).append(buffer.data(), static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                close_fd(fd);
        }
    }
    if (stop_reason) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (stop_reason) {
        services::logging::info(kTarget, "[ffmpeg] {} stopped: {}", command.program, *stop_reason);
        return util::fail(*stop_reason);
    }
    if (WIFEXITED(status))
        output.exit_code = WEXITSTATUS(status);
    return output;
}

boost::asio::awaitable<util::Result<ToolOutput>> run_cancellable(ToolCommand command, runtime::CancellationToken token,
                                                                std::string label) {
    auto job = [command = std::move(command), token, label = std::move(label)](const runtime::CancellationToken& pool) {
        auto both = token.child();
        auto link = pool.on_cancel([both] { both.cancel(); });
        return run_blocking(command, both, label);
    };
    co_return co_await runtime::spawn_blocking("media tool", std::move(job));
}

util::Result<std::string> input_file_arg(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec || !std::filesystem::is_regular_file(absolute, ec))
        return util::fail(process_msg(fmt::format("不是普通文件：{}", path.string()),
                                      fmt::format("Not a regular file: {}", path.string())));
    return "file:" + absolute.string();
}

std::string output_file_arg(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    return "file:" + (ec ? path : absolute).string();
}

std::string failure_detail(std::string_view stderr_text) {
    auto text = util::to_valid_utf8(stderr_text);
    if (text.empty())
        return "unknown";
    std::string_view view(text);
    if (view.ends_with('\n'))
        view.remove_suffix(1);
    auto start = view.rfind('\n');
    std::string_view last = start == std::string_view::npos ? view : view.substr(start + 1);
    if (last.ends_with('\r'))
        last.remove_suffix(1);
    return std::string(last);
}

boost::asio::awaitable<util::Result<double>> probe_duration(std::string path, runtime::CancellationToken token) {
    auto input = input_file_arg(path);
    if (!input)
        co_return util::fail(process_msg(fmt::format("ffprobe 读取时长失败：{}", input.error()),
                                         fmt::format("ffprobe failed to read the duration: {}", input.error())));
    ToolCommand command{"ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", *input}};
    command.timeout = std::chrono::seconds(60);
    auto output = co_await run_cancellable(std::move(command), token, process_msg("无法启动 ffprobe", "failed to start ffprobe"));
    if (!output)
        co_return util::fail(output.error());
    if (!output->success()) {
        auto detail = trimmed_utf8(output->stderr_text);
        co_return util::fail(process_msg(fmt::format("ffprobe 读取时长失败：{}", detail),
                                         fmt::format("ffprobe failed to read the duration: {}", detail)));
    }
    auto text = trimmed_utf8(output->stdout_text);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        co_return util::fail(process_msg(fmt::format("ffprobe 返回的时长无法解析：{}", quote_text(text)),
                                         fmt::format("ffprobe returned an unparseable duration: {}", quote_text(text))));
    if (value <= 0)
        co_return util::fail(process_msg(fmt::format("ffprobe 返回的时长无效：{}", plain_number(value)),
                                         fmt::format("ffprobe returned an invalid duration: {}", plain_number(value))));
    co_return value;
}

namespace {
boost::asio::awaitable<util::Result<bool>> has_stream(const std::string& input, const char* selector,
                                                     const runtime::CancellationToken& token, std::string label) {
    ToolCommand command{"ffprobe", {"-v", "error", "-select_streams", selector, "-show_entries", "stream=codec_name", "-of",
                                    "default=noprint_wrappers=1:nokey=1", input}};
    command.timeout = std::chrono::seconds(60);
    auto output = co_await run_cancellable(std::move(command), token, std::move(label));
    if (!output)
        co_return util::fail(output.error());
    co_return output->success() && !trimmed_utf8(output->stdout_text).empty();
}
}  // namespace

boost::asio::awaitable<util::Result<double>> validate_video(std::string path, runtime::CancellationToken token) {
    services::logging::info(kTarget, "[ffmpeg] validate_video: {}", path);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        co_return util::fail(process_msg(fmt::format("视频文件不存在：{}", path), fmt::format("Video file does not exist: {}", path)));
    auto size = std::filesystem::file_size(path, ec);
    if (ec || size == 0)
        co_return util::fail(process_msg(fmt::format("视频文件大小为 0：{}", path), fmt::format("Video file size is 0: {}", path)));
    auto input_arg = input_file_arg(path);
    if (!input_arg)
        co_return util::fail(process_msg(fmt::format("视频文件不存在：{}", path), fmt::format("Video file does not exist: {}", path)));
    const std::string input = *input_arg;
    auto video = co_await has_stream(input, "v:0", token, process_msg("无法启动 ffprobe（视频流）", "failed to start ffprobe (video stream)"));
    if (!video)
        co_return util::fail(video.error());
    if (!*video)
        co_return util::fail(process_msg(fmt::format("视频文件没有有效的视频流：{}", path),
                                         fmt::format("Video file has no valid video stream: {}", path)));
    auto audio = co_await has_stream(input, "a:0", token, process_msg("无法启动 ffprobe（音频流）", "failed to start ffprobe (audio stream)"));
    if (!audio)
        co_return util::fail(audio.error());
    if (!*audio)
        co_return util::fail(process_msg(fmt::format("视频文件没有有效的音频流：{}", path),
                                         fmt::format("Video file has no valid audio stream: {}", path)));
    auto duration = co_await probe_duration(path, token);
    if (!duration)
        co_return util::fail(duration.error());
    services::logging::info(kTarget, "[ffmpeg] validate_video passed: {} size={}B duration={:.1f}s", path, size, *duration);
    co_return *duration;
}

boost::asio::awaitable<bool> validate_reusable_media(std::filesystem::path path, runtime::CancellationToken token) {
    auto duration = co_await probe_duration(util::to_valid_utf8(path.string()), token);
    co_return duration && *duration > 0;
}

boost::asio::awaitable<util::Result<void>> extract_audio_16k_mono(std::string input, std::string output,
                                                                 runtime::CancellationToken token) {
    auto source = input_file_arg(input);
    if (!source)
        co_return util::fail(process_msg(fmt::format("ffmpeg 提取音频失败：{}", source.error()),
                                         fmt::format("ffmpeg audio extraction failed: {}", source.error())));
    ToolCommand command{"ffmpeg", {"-y", "-i", *source, "-vn", "-ac", "1", "-ar", "16000", output_file_arg(output)}};
    auto result = co_await run_cancellable(std::move(command), token,
                                           process_msg("无法启动 ffmpeg 提取音频", "failed to start ffmpeg for audio extraction"));
    if (!result)
        co_return util::fail(result.error());
    if (!result->success()) {
        auto detail = failure_detail(result->stderr_text);
        co_return util::fail(process_msg(fmt::format("ffmpeg 提取音频失败：{}", detail),
                                         fmt::format("ffmpeg audio extraction failed: {}", detail)));
    }
    services::logging::info(kTarget, "[ffmpeg] extract_audio_16k_mono: {} -> {}", input, output);
    co_return util::Result<void>{};
}

}  // namespace rudevezivi::media::ffmpeg
