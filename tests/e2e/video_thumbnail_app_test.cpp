// Video thumbnails of the publish form through the real application (headless shell): frames
// made by ffmpeg into the media cache, and paths outside the workspace and media folders refused.
#include "headless_app.hpp"

#include "util/crypto.hpp"
#include "util/files.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace rudevezivi {
namespace {

using util::Json;
namespace fs = std::filesystem;

fs::path make_video(const fs::path& path, double seconds) {
    const auto cmd = fmt::format("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=10:duration={} "
                                 "-pix_fmt yuv420p '{}'",
                                 seconds, path.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
}

std::size_t files_in(const fs::path& dir) {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = fs::directory_iterator(dir, error); !error && it != fs::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

TEST(VideoThumbnailAppTest, MakesCachedFramesOfWorkspaceVideosOnly) {
    test_support::TempHome home;
    const auto workspace = home.path() / "workspace";
    const auto outside = home.path() / "outside";
    fs::create_directories(workspace);
    fs::create_directories(outside);
    const auto clip = make_video(workspace / "clip.mp4", 3);
    const auto blip = make_video(workspace / "blip.mp4", 0.3);  // shorter than the usual seek
    const auto foreign = make_video(outside / "foreign.mp4", 1);
    fs::create_symlink(foreign, workspace / "link.mp4");
    ASSERT_TRUE(util::write_file_atomic(workspace / "notes.mp4", "not a video"));
    fs::create_directories(workspace / "folder.mp4");

    test_support::HeadlessApp app(RDZ_APP_BINARY, home);
    ASSERT_TRUE(app.call("set_current_workspace", {{"path", workspace.string()}}).contains("ok"));
    const auto cache = home.path() / ".cache" / "rudevezivi_media" / "video_thumbnails";

    for (const auto& video : {clip, blip}) {
        auto address = app.ok("extract_video_thumbnail", {{"videoPath", video.string()}});
        ASSERT_TRUE(address.is_string()) << address.dump();
        const auto text = address.get<std::string>();
        const std::string prefix = "data:image/jpeg;base64,";
        ASSERT_TRUE(text.starts_with(prefix)) << text.substr(0, 40);
        auto bytes = util::base64_decode(std::string_view(text).substr(prefix.size()));
        ASSERT_TRUE(bytes);
        ASSERT_GT(bytes->size(), 100u);
        EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), 0xFF);
        EXPECT_EQ(static_cast<unsigned char>((*bytes)[1]), 0xD8);
    }
    EXPECT_EQ(files_in(cache), 2u);
    // The same video again comes from the cache.
    auto again = app.ok("extract_video_thumbnail", {{"videoPath", clip.string()}});
    EXPECT_TRUE(again.is_string());
    EXPECT_EQ(files_in(cache), 2u);

    struct Refused {
        std::string path;
        std::string error;
    };
    const std::vector<Refused> refused = {
        {foreign.string(), "Only videos inside the workspace or the media folders can be read"},
        {(workspace / "link.mp4").string(), "Only videos inside the workspace or the media folders can be read"},
        {(workspace / "gone.mp4").string(), "Video file not found"},
        {(workspace / "folder.mp4").string(), "Not a regular file"},
        {(workspace / "notes.mp4").string(), "Failed to make the video thumbnail"},
        {"", "The video path is empty"},
    };
    for (const auto& [path, error] : refused) {
        auto answer = app.call("extract_video_thumbnail", {{"videoPath", path}});
        EXPECT_THAT(answer.value("err", ""), testing::HasSubstr(error)) << path << ": " << answer.dump();
    }
    EXPECT_EQ(files_in(cache), 2u);  // failures leave no partial frames
    EXPECT_THAT(app.call("extract_video_thumbnail").value("err", ""), testing::HasSubstr("videoPath"));
}

}  // namespace
}  // namespace rudevezivi
