#include "app_context/local_files.hpp"

#include "net/http_headers.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace rudevezivi::app_context {
namespace {

namespace fs = std::filesystem;

TEST(LocalFileRoute, ServesOnlyPreviewTypesInsideTheGuardWithRanges) {
    test_support::TempDir dir;
    const auto inside = dir.path() / "ws";
    fs::create_directories(inside / "sub");
    std::ofstream(inside / "sub" / "clip.MP4", std::ios::binary) << "0123456789";
    std::ofstream(inside / "doc.pdf", std::ios::binary) << "%PDF-1.4";
    std::ofstream(inside / "page.html") << "<script>alert(1)</script>";
    std::ofstream(dir.path() / "secret.pdf") << "%PDF secret";
    fs::create_symlink(dir.path() / "secret.pdf", inside / "link.pdf");
    const auto root = fs::canonical(inside);
    set_local_file_guard([root](const fs::path& file) {
        auto relative = file.lexically_relative(root);
        return !relative.empty() && *relative.begin() != "..";
    });
    auto url = [](const fs::path& p) { return std::string(local_file_route) + "?path=" + net::percent_encode(p.string()); };

    struct Case {
        std::string target;
        std::optional<std::string> range;
        int status;
        std::string type;
        std::string body;
        std::optional<std::string> content_range;
    };
    const std::vector<Case> cases = {
        {url(inside / "sub" / "clip.MP4"), std::nullopt, 200, "video/mp4", "0123456789", std::nullopt},
        {url(inside / "sub" / "clip.MP4"), "bytes=2-4", 206, "video/mp4", "234", "bytes 2-4/10"},
        {url(inside / "sub" / "clip.MP4"), "bytes=-3", 206, "video/mp4", "789", "bytes 7-9/10"},
        {url(inside / "sub" / "clip.MP4"), "bytes=20-", 416, "", "", "bytes */10"},
        {url(inside / "doc.pdf"), std::nullopt, 200, "application/pdf", "%PDF-1.4", std::nullopt},
        {url(inside / "page.html"), std::nullopt, 404, "", "", std::nullopt},
        {url(dir.path() / "secret.pdf"), std::nullopt, 403, "", "", std::nullopt},
        {url(inside / "link.pdf"), std::nullopt, 403, "", "", std::nullopt},
        {url(inside / "sub" / ".." / ".." / "secret.pdf"), std::nullopt, 403, "", "", std::nullopt},
        {std::string(local_file_route) + "?path=ws%2Fdoc.pdf", std::nullopt, 400, "", "", std::nullopt},
        {url(inside / "missing.pdf"), std::nullopt, 404, "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.range.value_or(""));
        auto answer = serve_local_file(c.target, c.range);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->asset.status, c.status);
        EXPECT_EQ(answer->content_range, c.content_range);
        if (c.status < 300) {
            EXPECT_EQ(answer->asset.content_type, c.type);
            EXPECT_EQ(answer->asset.body, c.body);
        }
    }
    EXPECT_FALSE(serve_local_file("/index.html"));
    EXPECT_FALSE(serve_local_file("/__local-filex?path=/a.pdf"));
    set_local_file_guard(nullptr);
    EXPECT_EQ(serve_local_file(url(inside / "doc.pdf"))->asset.status, 403);
}

}  // namespace
}  // namespace rudevezivi::app_context
