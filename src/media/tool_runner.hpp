#pragma once

// ffmpeg and ffprobe as cancellable children: each runs in a process group of its own, its output
// is drained while it runs, and the whole group is killed on cancellation or time-out.
#include "runtime/cancellation.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rudevezivi::media::ffmpeg {

struct ToolCommand {
    std::string program;  // looked up through PATH
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
    std::chrono::milliseconds timeout{std::chrono::minutes(30)};
};

struct ToolOutput {
    std::optional<int> exit_code;  // none: ended by a signal
    std::string stdout_text;
    std::string stderr_text;
    [[nodiscard]] bool success() const { return exit_code && *exit_code == 0; }
};

// Homebrew folders missing from PATH (plain substring test) in front of the current PATH.
[[nodiscard]] std::string fresh_path();
[[nodiscard]] std::string fresh_path(std::string_view current);

// Blocking form: starts the child, drains both streams, and on cancellation or time-out kills its
// process group and fails with "Cancelled" (or the time-out message).
[[nodiscard]] util::Result<ToolOutput> run_blocking(const ToolCommand& command, const runtime::CancellationToken& token,
                                                   std::string_view start_failure_label);
// The same on the blocking pool.
[[nodiscard]] boost::asio::awaitable<util::Result<ToolOutput>> run_cancellable(ToolCommand command,
                                                                              runtime::CancellationToken token,
                                                                              std::string label);

// A path handed to ffmpeg/ffprobe as an input: it must name a regular file, and is passed with
// the "file:" protocol so that names like "concat:…" or "http:…" are never read as protocols.
[[nodiscard]] util::Result<std::string> input_file_arg(const std::filesystem::path& path);
// An output path, always as a "file:" path.
[[nodiscard]] std::string output_file_arg(const std::filesystem::path& path);

// The last line of stderr ("unknown" when there is none).
[[nodiscard]] std::string failure_detail(std::string_view stderr_text);

[[nodiscard]] boost::asio::awaitable<util::Result<double>> probe_duration(std::string path, runtime::CancellationToken token);
[[nodiscard]] boost::asio::awaitable<util::Result<double>> validate_video(std::string path, runtime::CancellationToken token);
[[nodiscard]] boost::asio::awaitable<bool> validate_reusable_media(std::filesystem::path path, runtime::CancellationToken token);
[[nodiscard]] boost::asio::awaitable<util::Result<void>> extract_audio_16k_mono(std::string input, std::string output,
                                                                               runtime::CancellationToken token);

}  // namespace rudevezivi::media::ffmpeg
