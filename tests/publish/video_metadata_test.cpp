#include "english.hpp"

#include "publish/video_metadata.hpp"
#include "util/json.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace rudevezivi::publish_to_platform {
namespace {

using util::Json;
namespace fs = std::filesystem;

// Media made at test time, checked by our reader against ffprobe's own reading.
class VideoMetadataTest : public test_support::EnglishTest {
protected:
    fs::path make(const std::string& name, const std::string& args) {
        const auto path = home_.path() / name;
        const auto cmd = fmt::format("ffmpeg -loglevel error -y {} '{}'", args, path.string());
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return path;
    }
    static void truncate_to(const fs::path& path, double fraction) {
        fs::resize_file(path, static_cast<std::uintmax_t>(static_cast<double>(fs::file_size(path)) * fraction));
    }
};

constexpr const char* av = "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2:sample_rate=44100";

TEST_F(VideoMetadataTest, OurReaderAgreesWithFfprobe) {
    struct Case {
        const char* name;
        std::string args;
        double truncate;  // keep this fraction of the file (1: whole)
    };
    const std::vector<Case> cases = {
        {"moov_first.mp4", fmt::format("{} -c:v libx264 -c:a aac -ac 2 -movflags +faststart", av), 1},
        {"moov_last.mp4", fmt::format("{} -c:v libx264 -c:a aac -ac 1", av), 1},
        {"odd.mov", "-f lavfi -i testsrc=size=321x179:rate=30:duration=1 -c:v libx264 -pix_fmt yuv444p", 1},
        {"hevc.mp4", "-f lavfi -i testsrc=size=256x144:rate=24:duration=1 -c:v libx265 -x265-params log-level=none", 1},
        {"audio_only.mp4", "-f lavfi -i sine=duration=1.5:sample_rate=48000 -c:a aac", 1},
        {"cut_after_moov.mp4", fmt::format("{} -c:v libx264 -c:a aac -movflags +faststart", av), 0.6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = make(c.name, c.args);
        if (c.truncate < 1)
            truncate_to(path, c.truncate);
        auto ours = read_mp4_metadata(path);
        ASSERT_TRUE(ours) << ours.error();
        auto probe = try_ffprobe_metadata(path);
        ASSERT_TRUE(probe) << probe.error();
        EXPECT_EQ((*ours)["width"], (*probe)["width"]);
        EXPECT_EQ((*ours)["height"], (*probe)["height"]);
        EXPECT_EQ((*ours)["codec"], (*probe)["codec"]);
        EXPECT_NEAR((*ours)["durationMs"].get<double>(), (*probe)["durationMs"].get<double>(), 50.0);
        EXPECT_NEAR((*ours)["frameRate"].get<double>(), (*probe)["frameRate"].get<double>(), 0.5);
        EXPECT_EQ((*ours)["audioCodec"], (*probe)["audioCodec"]);
        EXPECT_EQ((*ours)["audioSampleRate"], (*probe)["audioSampleRate"]);
        EXPECT_EQ((*ours)["audioChannels"], (*probe)["audioChannels"]);
        if ((*probe)["bitrate"].get<double>() > 0 && !(*ours)["codec"].get<std::string>().empty())
            EXPECT_NEAR((*ours)["bitrate"].get<double>() / (*probe)["bitrate"].get<double>(), 1.0, 0.2);
        // The whole reader takes the container path for these names.
        EXPECT_EQ(*extract_video_metadata(path), *ours);
    }
}

TEST_F(VideoMetadataTest, FallsBackToFfprobeAndNeverFails) {
    const auto webm = make("clip.webm", "-f lavfi -i testsrc=size=160x90:rate=20:duration=1 -c:v libvpx-vp9");
    auto read = extract_video_metadata(webm);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["codec"], "vp9");
    EXPECT_EQ((*read)["width"], 160);
    EXPECT_NEAR((*read)["durationMs"].get<double>(), 1000, 60);
    EXPECT_FALSE(read_mp4_metadata(webm)) << "a WebM file is not an ISO base media file";

    // A WebM file named .mp4: our reader refuses it, ffprobe reads it.
    const auto renamed = home_.path() / "renamed.mp4";
    fs::copy_file(webm, renamed);
    EXPECT_EQ((*extract_video_metadata(renamed))["codec"], "vp9");

    // moov at the end, cut away: neither way reads it.
    const auto cut = make("cut.mp4", fmt::format("{} -c:v libx264 -c:a aac", av));
    truncate_to(cut, 0.5);
    EXPECT_FALSE(read_mp4_metadata(cut));
    EXPECT_EQ(*extract_video_metadata(cut), Json::parse(R"({"durationMs":0,"height":0,"width":0})"));

    // No ffprobe on the search path and a non-MP4 file: zeros.
    test_support::ScopedEnv path_env("PATH", home_.path().string());
    EXPECT_EQ(*extract_video_metadata(webm), Json::parse(R"({"durationMs":0,"height":0,"width":0})"));
    EXPECT_THAT(try_ffprobe_metadata(webm).error(), testing::HasSubstr("Failed to run ffprobe"));
}

TEST_F(VideoMetadataTest, SurvivesHostileBoxes) {
    // Sizes that point past the parent, a zero timescale, a box of size 1 with a huge 64-bit size.
    const std::vector<std::string> files = {
        std::string("\0\0\0\x10" "ftypisom\0\0\0\0" "\0\0\0\x10moov\0\0\0\xffmvhd", 32),
        std::string("\0\0\0\x08" "ftyp" "\0\0\0\x01moov\xff\xff\xff\xff\xff\xff\xff\xff", 24),
        std::string("\0\0\0\x08" "ftyp" "\0\0\0\x24moov" "\0\0\0\x1cmvhd" "\0\0\0\0\0\0\0\0\0\0\0\0" "\0\0\0\0" "\0\0\0\x10", 44),
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto path = home_.path() / fmt::format("hostile{}.mp4", i);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(files[i].data(), 1, files[i].size(), f);
        std::fclose(f);
        auto read = read_mp4_metadata(path);
        if (read)
            EXPECT_EQ((*read)["durationMs"], 0) << i;
        EXPECT_TRUE(extract_video_metadata(path)) << i;
    }
}

}  // namespace
}  // namespace rudevezivi::publish_to_platform
