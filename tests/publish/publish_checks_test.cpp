#include "english.hpp"

#include "publish/media_checks.hpp"
#include "publish/payload.hpp"
#include "publish/publishers.hpp"
#include "publish/video_metadata.hpp"
#include "util/files.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace rudevezivi::publish_to_platform {
namespace {

using util::Json;

class PublishInputTest : public test_support::EnglishTest {};

TEST_F(PublishInputTest, ReadsStrictlyAndReportsTheFirstFailure) {
    struct Case {
        const char* json;
        const char* error;  // "" when it reads
    };
    const Case cases[] = {
        {R"({"targets": []})", ""},
        {R"({})", "missing field `targets`"},
        {R"({"targets": null})", "invalid type: null, expected a sequence"},
        {R"({"targets": [{"platform": "twitter"}], "xhs_payload": null})", ""},
        {R"({"targets": [], "x_payload": {"text": "t", "media_ids": null}})", "invalid type: null, expected a sequence"},
        {R"({"targets": [], "xhs_payload": {"title": "t"}})", "missing field `desc`"},
        {R"({"targets": [], "xhs_payload": {}})", "missing field `title`"},
        {R"({"targets": [], "xhs_payload": {"title": "t", "desc": "d", "privacy_type": "1"}})", "invalid type"},
        {R"({"targets": [], "xhs_payload": {"title": "t", "desc": "d", "privacy_type": 1.0}})", "invalid type"},
        {R"({"targets": [], "xhs_payload": {"title": "t", "desc": "d", "privacy_type": 3000000000}})", "invalid value"},
        {R"({"targets": [], "xhs_payload": {"title": "t", "desc": "d", "topics": null}})", "invalid type: null"},
        {R"({"targets": [], "xhs_payload": {"title": "t", "desc": "d", "topics": [{"name": "n"}]}})",
         "missing field `id`"},
        {R"({"targets": [], "xhs_payload": {"title": "t", "desc": "d", "video": {"base64": "", "mime_type": "x"}}})",
         "missing field `mimeType`"},
        {R"({"targets": [], "douyin_payload": {"title": "t", "desc": "d", "video": {"data": "", "mimeType": "x"}}})",
         "missing field `mime_type`"},
        {R"({"targets": [], "ig_payload": {"caption": "c", "location": {"name": "n", "lat": 1, "lng": 2.5}}})", ""},
        {R"({"targets": [], "ig_payload": {"caption": "c", "location": {"name": "n", "lat": "1", "lng": 2}}})",
         "invalid type"},
        {R"({"targets": [], "ig_payload": {"caption": "c", "disable_comments": "true"}})", "invalid type"},
        {R"({"targets": [], "sph_payload": {}})", ""},
        // "desc" comes before "title" in byte order.
        {R"({"targets": [], "douyin_payload": {"title": 1, "desc": 2}})", "invalid type: integer `2`"},
        {R"({"targets": "x"})", "invalid type"},
        {R"([])", "invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = read_publish_input(Json::parse(c.json));
        if (*c.error == '\0')
            EXPECT_TRUE(read) << read.error();
        else
            EXPECT_THAT(read ? std::string("read") : read.error(), testing::HasSubstr(c.error));
    }
    auto read = read_publish_input(Json::parse(R"({"targets": [{"platform": "xhs"}],
        "ig_payload": {"caption": "c", "location": {"name": "n", "lat": 1, "lng": 2}},
        "sph_payload": {}, "x_payload": {"text": "t"}})"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->targets, (std::vector<PublishTarget>{{"xhs", std::nullopt, std::nullopt}}));
    EXPECT_EQ(read->ig_payload->location->lat, 1.0);
    EXPECT_TRUE(read->x_payload->media_ids.empty());
    EXPECT_TRUE(read->sph_payload->title.empty() && !read->sph_payload->image_paths);
    EXPECT_EQ(to_json(SphMediaItem{"AA==", std::nullopt}).dump(), R"({"data":"AA=="})");
    EXPECT_EQ(to_json(XhsImageInfo{"f", 1, 2, 3, "image/png"}).dump(),
              R"({"fileId":"f","fileSize":3,"height":2,"mimeType":"image/png","width":1})");
}

class MediaCheckTest : public test_support::EnglishTest {};

TEST_F(MediaCheckTest, AppliesEachPlatformsLimits) {
    constexpr std::uint64_t mib = 1048576;
    auto text = [](util::Result<void> r) { return r ? std::string() : r.error(); };
    struct Case {
        const char* name;
        std::string got;
        const char* want;  // substring; "" passes
    };
    const Case cases[] = {
        {"ig refuses webp", text(validate_image_file("ig", 1, "webp")), "Instagram does not support webp images"},
        {"sph takes bmp", text(validate_image_file("sph", 1, "bmp")), ""},
        {"x takes gif", text(validate_image_file("x", 1, "gif")), ""},
        {"x refuses bmp", text(validate_image_file("x", 1, "bmp")), "does not support bmp"},
        {"upper-case ext", text(validate_image_file("x", 1, "JPG")), "does not support JPG"},
        {"x size at limit", text(validate_image_file("x", 10 * mib, "png")), ""},
        {"x size over", text(validate_image_file("x", 10 * mib + 1, "png")),
         "Image is 10.0MB, over the X (Twitter) limit of 10MB. Compress it and retry."},
        {"unknown platform", text(validate_image_file("X", 1, "png")), "Unsupported platform: X"},
        {"xhs 9 images", text(validate_image_set("xhs", 9, 0)), ""},
        {"xhs 10 images", text(validate_image_set("xhs", 10, 0)), "10 images exceed the Xiaohongshu (RED) limit of 9"},
        {"sph any count", text(validate_image_set("sph", 1000, 0)), ""},
        {"total over", text(validate_image_set("dy", 2, 49 * mib)), "Total image size 49.0MB exceeds"},
        {"x five media", text(validate_media_set("x", 4, 1)), "5 media items exceed"},
        {"ig 19+1", text(validate_media_set("ig", 19, 1)), ""},
        {"ig 20+1", text(validate_media_set("ig", 20, 1)), "currently 20 images + 1 video = 21 items"},
        {"ig two videos", text(validate_media_set("ig", 0, 2)), "multiple videos"},
        {"xhs two videos", text(validate_media_set("xhs", 0, 2)), ""},
        {"dy mix", text(validate_media_set("dy", 1, 1)), "(gallery)"},
        {"edge 4096", text(validate_image_hard_limits("x", 4096, 10)), ""},
        {"edge ig", text(validate_image_hard_limits("ig", 4097, 4000)), "hard limit of 4096px"},
        {"edge xhs", text(validate_image_hard_limits("xhs", 10, 4097)), "protective limit"},
        {"edge x", text(validate_image_hard_limits("x", 4097, 10)), "over the X (Twitter) limit of 4096px"},
        {"edge dy", text(validate_image_hard_limits("dy", 90000, 1)), ""},
        {"ig 0.8", text(validate_image_hard_limits("ig", 800, 1000)), ""},
        {"ig 1.91", text(validate_image_hard_limits("ig", 1910, 1000)), ""},
        {"ig 0.799", text(validate_image_hard_limits("ig", 799, 1000)), "range of 0.80~1.91"},
        {"xhs 300s", text(validate_video_limits("xhs", 300000, 1)), ""},
        {"xhs 300.5s", text(validate_video_limits("xhs", 300500, 1)), "Video duration 300s exceeds the Xiaohongshu (RED) limit of 300s"},
        {"dy avi", text(validate_video_format("dy", "avi")), "does not support avi videos"},
        {"xhs avi", text(validate_video_format("xhs", "avi")), ""},
        {"sph 50MB", text(validate_video_limits("sph", 0, 50 * mib)), "limit of 45MB"},
        {"ig standalone 10 min", text(validate_video_limits("ig", 600000, 1)), ""},
        {"carousel 60s", text(validate_ig_mixed_video_limits(60000, 1)), ""},
        {"carousel 61s", text(validate_ig_mixed_video_limits(61000, 1)), "Video duration 61s exceeds the Instagram mixed carousel limit of 60s"},
        {"carousel size", text(validate_ig_mixed_video_limits(1, 100 * mib + 1)), "limit of 100MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.want == '\0')
            EXPECT_EQ(c.got, "");
        else
            EXPECT_THAT(c.got, testing::HasSubstr(c.want));
    }
    EXPECT_EQ(validate_image_dimensions("x", 1920, 1080), std::nullopt);
    EXPECT_EQ(validate_image_dimensions("tt", 1000, 1000), std::nullopt);
    EXPECT_EQ(validate_image_dimensions("ig", 1200, 1000), std::nullopt);
    EXPECT_THAT(validate_image_dimensions("x", 1200, 1000).value_or(""), testing::HasSubstr("ratio 6:5 is outside"));
    // With no bridge running, the upload frequency is not limited.
    EXPECT_TRUE(check_ig_upload_limit("i1", "ig.image_upload", "Instagram image"));

    struct Path {
        const char* path;
        bool image, video;
        const char* mime;
    };
    const Path paths[] = {{"photo.JPG", true, false, "image/jpeg"},
                          {"/a/b/clip.MOV", false, true, "video/quicktime"},
                          {"README", false, false, "application/octet-stream"},
                          {"archive.tar.gz", false, false, "application/octet-stream"},
                          {"clips.v2/movie", false, false, "application/octet-stream"}};
    for (const auto& p : paths) {
        SCOPED_TRACE(p.path);
        EXPECT_EQ(is_image_file(p.path), p.image);
        EXPECT_EQ(is_video_file(p.path), p.video);
        EXPECT_EQ(mime_type_for(p.path), p.mime);
    }
    EXPECT_EQ(path_extension("clips.v2/movie"), "v2/movie");
}

TEST_F(MediaCheckTest, ReadsImageSizesFromHeadersMadeByFfmpeg) {
    const auto dir = home_.path() / "img";
    std::filesystem::create_directories(dir);
    struct Case {
        const char* file;
        std::uint32_t w, h;
        const char* sniff;
    };
    const Case cases[] = {{"a.png", 641, 479, "png"}, {"b.jpg", 33, 17, "jpeg"}, {"c.gif", 320, 200, "gif"},
                          {"d.bmp", 7, 5, "bmp"},     {"e.webp", 300, 301, "webp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = dir / c.file;
        const auto cmd = fmt::format("ffmpeg -loglevel error -y -f lavfi -i testsrc=size={}x{} -frames:v 1 '{}'", c.w,
                                     c.h, path.string());
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(extract_image_dimensions(path), std::pair(c.w, c.h));
        EXPECT_EQ(sniff_media_type(path), c.sniff);
    }
    std::ofstream(dir / "broken.png") << "\x89PNG";
    EXPECT_EQ(extract_image_dimensions(dir / "broken.png"), std::pair(0u, 0u));
    EXPECT_EQ(extract_image_dimensions(dir / "missing.png"), std::pair(0u, 0u));
}

TEST(XhsTagsTest, TurnsTagsIntoTopicsAndCleansTheBody) {
    struct Case {
        const char* desc;
        std::vector<XhsTopic> given;
        std::vector<std::string> names;  // final topic names
        const char* body;
    };
    auto names_of = [](const std::vector<XhsTopic>& topics) {
        std::vector<std::string> out;
        for (const auto& t : topics)
            out.push_back(t.name);
        return out;
    };
    const std::vector<Case> cases = {
        {"今天去#旅行 了 #美食", {}, {"旅行", "美食"}, "今天去 了\n"},
        {"#旅行#美食", {}, {"旅行"}, "#美食\n"},
        {"#旅行[话题]# 出发", {}, {"旅行"}, "#旅行[话题]# 出发\n"},
        {"#旅行 出发", {{"t1", "旅行"}}, {"旅行"}, "出发\n"},
        {"#旅行攻略 好", {{"t1", "旅行"}}, {"旅行", "旅行攻略"}, "好\n"},
        {"#NYC! #nyc", {}, {"NYC", "nyc"}, "!\n"},
        {"  plain\n\n\nbody  ", {}, {}, "  plain\n\n\nbody  "},
        {"  plain\n\n\n\nbody  ", {{"", "x"}}, {"x"}, "plain\n\nbody\n"},
        {"#a #b", {}, {"a", "b"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        auto topics = c.given;
        for (auto& found : extract_hashtags_from_desc(c.desc))
            if (std::ranges::none_of(topics, [&](const XhsTopic& t) { return t.name == found.name; }))
                topics.push_back(found);
        EXPECT_EQ(names_of(topics), c.names);
        auto body = clean_xhs_desc_tags(c.desc, topics);
        if (!topics.empty() && !body.empty() && body.back() != '\n')
            body += '\n';
        EXPECT_EQ(body, c.body);
    }
}

TEST(FrameRateTest, ParsesFractions) {
    const std::pair<const char*, double> cases[] = {{"30000/1001", 30000.0 / 1001}, {"25", 25}, {"0/0", 0},
                                                    {"abc", 0}, {"25/x", 25}, {"", 0}};
    for (const auto& [text, want] : cases)
        EXPECT_DOUBLE_EQ(parse_frame_rate_str(text), want) << text;
}

}  // namespace
}  // namespace rudevezivi::publish_to_platform
