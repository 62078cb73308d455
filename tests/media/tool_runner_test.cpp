#include "media/tool_runner.hpp"

#include "util/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace rudevezivi;
using namespace std::chrono_literals;
namespace ffmpeg = media::ffmpeg;
namespace fs = std::filesystem;

fs::path temp_dir() {
    auto dir = fs::temp_directory_path() / ("rdz-tool-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    return dir;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(FreshPath, PutsMissingHomebrewFoldersInFrontBySubstring) {
    struct Case {
        const char* current;
        const char* expected;
    } cases[] = {
        {"/usr/bin:/opt/homebrew/bin", "/usr/local/bin:/opt/homebrew/sbin:/usr/local/sbin:/usr/bin:/opt/homebrew/bin"},
        {"/opt/homebrew/bin:/usr/local/bin:/opt/homebrew/sbin:/usr/local/sbin", "/opt/homebrew/bin:/usr/local/bin:/opt/homebrew/sbin:/usr/local/sbin"},
        {"/usr/local/sbin:/opt/homebrew/bin2", "/usr/local/bin:/opt/homebrew/sbin:/usr/local/sbin:/opt/homebrew/bin2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ffmpeg::fresh_path(c.current), c.expected) << c.current;
}

TEST(ToolRunner, CancelAndTimeOutKillTheWholeProcessGroup) {
    auto dir = temp_dir();
    struct Case {
        const char* name;
        bool cancel;
        std::chrono::milliseconds timeout;
        const char* message;
    } cases[] = {{"cancel", true, 60s, "Cancelled"}, {"timeout", false, 700ms, "timed out"}};
    for (const auto& c : cases) {
        auto pid_file = dir / (std::string(c.name) + ".pid");
        ffmpeg::ToolCommand command{"sh", {"-c", "sleep 60 & echo $! > " + pid_file.string() + "; wait"}};
        command.timeout = c.timeout;
        runtime::CancellationToken token;
        std::thread canceller([&] {
            for (int i = 0; i < 100 && !fs::exists(pid_file); ++i)
                std::this_thread::sleep_for(20ms);
            std::this_thread::sleep_for(100ms);
            if (c.cancel)
                token.cancel();
        });
        auto started = std::chrono::steady_clock::now();
        auto result = ffmpeg::run_blocking(command, token, "failed to start sh");
        canceller.join();
        ASSERT_FALSE(result) << c.name;
        EXPECT_NE(result.error().find(c.message), std::string::npos) << result.error();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        auto pid_text = util::read_file(pid_file);
        ASSERT_TRUE(pid_text) << c.name;
        pid_t grandchild = std::stoi(*pid_text);
        for (int i = 0; i < 100 && alive(grandchild); ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(alive(grandchild)) << c.name << ": the grandchild survived";
    }
    fs::remove_all(dir);
}

TEST(ToolRunner, OutputIsDrainedAndStartFailuresCarryTheLabel) {
    runtime::CancellationToken token;
    ffmpeg::ToolCommand big{"sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' x; echo oops >&2; exit 3"}};
    auto out = ffmpeg::run_blocking(big, token, "label");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text.size(), 300000u);
    EXPECT_EQ(out->exit_code, 3);
    EXPECT_EQ(ffmpeg::failure_detail(out->stderr_text), "oops");
    auto missing = ffmpeg::run_blocking({"rdz-no-such-tool", {}}, token, "failed to start ffprobe");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("failed to start ffprobe: ")) << missing.error();
    EXPECT_EQ(ffmpeg::failure_detail(""), "unknown");
    EXPECT_EQ(ffmpeg::failure_detail("a\r\nlast line\r\n"), "last line");
}

TEST(ToolRunner, InputsMustBeRegularFilesGivenAsFilePaths) {
    auto dir = temp_dir();
    std::ofstream(dir / "concat:a.mp3") << "x";
    auto ok = ffmpeg::input_file_arg(dir / "concat:a.mp3");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "file:" + (dir / "concat:a.mp3").string());
    for (const auto& bad : {fs::path("concat:/etc/passwd|/etc/hosts"), fs::path("http://127.0.0.1/x.mp3"), dir})
        EXPECT_FALSE(ffmpeg::input_file_arg(bad)) << bad;
    fs::remove_all(dir);
}

}  // namespace

#include "fake_speech.hpp"
#include "scoped_env.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace {

template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) {
        result.emplace(std::move(value));
        work.reset();
    });
    io.run();
    return std::move(*result);
}

TEST(MediaProbes, DurationStreamsAndExtractionOnRealFiles) {
    rudevezivi::test_support::ScopedEnv lang("RUDEVEZIVI_LANGUAGE", "en-US");
    auto dir = temp_dir();
    auto mp3 = rudevezivi::test_support::make_speech_mp3("Probe this audio file.", rudevezivi::test_support::Mp3Headers::Bare, dir);
    ASSERT_FALSE(mp3.empty());
    std::ofstream(dir / "a.mp3", std::ios::binary) << mp3;
    std::ofstream(dir / "text.txt") << "not media";
    std::ofstream(dir / "empty.mp4");
    runtime::CancellationToken token;
    auto duration = run(ffmpeg::probe_duration((dir / "a.mp3").string(), token));
    ASSERT_TRUE(duration) << duration.error();
    EXPECT_GT(*duration, 0.5);
    auto bad = run(ffmpeg::probe_duration((dir / "text.txt").string(), token));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("ffprobe")) << bad.error();
    struct Case {
        fs::path path;
        const char* error;
    } cases[] = {{dir, "Video file does not exist"}, {dir / "empty.mp4", "Video file size is 0"},
                 {dir / "a.mp3", "Video file has no valid video stream"}};
    for (const auto& c : cases) {
        auto checked = run(ffmpeg::validate_video(c.path.string(), token));
        ASSERT_FALSE(checked) << c.path;
        EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
    }
    EXPECT_TRUE(run(ffmpeg::validate_reusable_media(dir / "a.mp3", token)));
    EXPECT_FALSE(run(ffmpeg::validate_reusable_media(dir / "missing.mp3", token)));
    auto wav = dir / "out.wav";
    auto extracted = run(ffmpeg::extract_audio_16k_mono((dir / "a.mp3").string(), wav.string(), token));
    ASSERT_TRUE(extracted) << extracted.error();
    EXPECT_GT(fs::file_size(wav), 1000u);
    fs::remove_all(dir);
}

}  // namespace

namespace {

TEST(MediaProbes, CancellingTheJobTokenEndsTheAsyncRunAndItsChildren) {
    auto dir = temp_dir();
    auto pid_file = dir / "pid";
    runtime::CancellationToken token;
    std::thread canceller([&] {
        for (int i = 0; i < 200 && !fs::exists(pid_file); ++i)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(100ms);
        token.cancel();
    });
    ffmpeg::ToolCommand command{"sh", {"-c", "sleep 60 & echo $! > " + pid_file.string() + "; wait"}};
    auto result = run(ffmpeg::run_cancellable(command, token, "label"));
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Cancelled");
    pid_t grandchild = std::stoi(*util::read_file(pid_file));
    for (int i = 0; i < 100 && alive(grandchild); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(grandchild));
    fs::remove_all(dir);
}

}  // namespace
