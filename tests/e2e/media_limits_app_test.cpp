// The media-limit check of the publish form, through the real application (headless shell), on
// media made at test time with ffmpeg.
#include "headless_app.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rudevezivi {
namespace {

using util::Json;
namespace fs = std::filesystem;

fs::path make(const fs::path& dir, const std::string& name, const std::string& args) {
    const auto path = dir / name;
    const auto cmd = fmt::format("ffmpeg -loglevel error -y {} '{}'", args, path.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
}

// Every error of one platform in a list of PlatformError entries.
std::vector<std::string> errors_of(const Json& list, const std::string& platform) {
    std::vector<std::string> out;
    for (const auto& entry : list)
        if (entry["platform"] == platform)
            out.push_back(entry["error"].get<std::string>());
    return out;
}

TEST(MediaLimitsAppTest, ReportsEachFileAgainstEachPlatform) {
    test_support::TempHome home;
    const auto dir = home.path() / "media";
    fs::create_directories(dir);
    const auto long_mp4 = make(dir, "long.mp4", "-f lavfi -i testsrc=size=64x64:rate=1:duration=301 -c:v libx264");
    const auto clip_avi = make(dir, "clip.avi", "-f lavfi -i testsrc=size=64x64:rate=5:duration=1");
    const auto wide_png = make(dir, "wide.png", "-f lavfi -i color=size=5000x100 -frames:v 1");
    const auto square = make(dir, "square.jpg", "-f lavfi -i color=size=1000x1000 -frames:v 1");

    test_support::HeadlessApp app(RDZ_APP_BINARY, home);
    const Json paths = {long_mp4.string(), clip_avi.string(), wide_png.string(), square.string(), "notes.txt"};
    auto report = app.ok("check_media_limits",
                         Json{{"request", {{"mediaPaths", paths}, {"platforms", {"x", "xhs", "ig", "dy", "zz"}}}}});
    ASSERT_TRUE(report.is_object()) << report.dump();
    const auto& items = report["items"];
    ASSERT_EQ(items.size(), 5u);

    const auto& video = items[0]["video"];
    EXPECT_NEAR(video["duration_ms"].get<double>(), 301000, 100);
    EXPECT_EQ(errors_of(video["errors_by_platform"], "xhs"),
              std::vector<std::string>{"Video duration 301s exceeds the Xiaohongshu (RED) limit of 300s. Trim it and retry."});
    // With images in the request, Instagram applies its mixed-carousel limit of 60 s.
    EXPECT_THAT(errors_of(video["errors_by_platform"], "ig"),
                testing::ElementsAre(testing::HasSubstr("Instagram mixed carousel limit of 60s")));
    EXPECT_TRUE(errors_of(video["errors_by_platform"], "dy").empty());

    EXPECT_THAT(errors_of(items[1]["video"]["errors_by_platform"], "dy"),
                testing::ElementsAre(testing::HasSubstr("Douyin does not support avi videos")));

    const auto& wide = items[2]["image"];
    EXPECT_EQ(wide["width"], 5000);
    EXPECT_EQ(wide["height"], 100);
    EXPECT_THAT(errors_of(wide["errors_by_platform"], "ig"),
                testing::ElementsAre(testing::HasSubstr("hard limit of 4096px")));
    EXPECT_THAT(errors_of(wide["errors_by_platform"], "xhs"),
                testing::ElementsAre(testing::HasSubstr("protective limit of 4096px")));
    EXPECT_THAT(errors_of(wide["warnings_by_platform"], "dy"), testing::ElementsAre(testing::HasSubstr("50:1")));

    const auto& sq = items[3]["image"];
    EXPECT_TRUE(sq["errors_by_platform"].empty()) << sq.dump();
    EXPECT_TRUE(items[4]["video"].is_null() && items[4]["image"].is_null());

    EXPECT_THAT(errors_of(report["mediaSetErrors"], "xhs"),
                testing::ElementsAre(testing::HasSubstr("does not support mixing photos and video")));
    EXPECT_THAT(errors_of(report["mediaSetErrors"], "dy"), testing::ElementsAre(testing::HasSubstr("cannot mix")));
    EXPECT_TRUE(errors_of(report["mediaSetErrors"], "zz").empty());

    // A file that cannot be looked at fails the whole check.
    auto missing = app.call("check_media_limits",
                            Json{{"request", {{"mediaPaths", {(dir / "gone.mp4").string()}}, {"platforms", {"x"}}}}});
    EXPECT_THAT(missing.value("err", ""), testing::StartsWith("Failed to read file metadata"));
    auto bad = app.call("check_media_limits", Json{{"request", {{"mediaPaths", "x"}, {"platforms", Json::array()}}}});
    EXPECT_THAT(bad.value("err", ""), testing::HasSubstr("expected a sequence"));
}

}  // namespace
}  // namespace rudevezivi
