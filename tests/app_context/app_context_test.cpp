#include "app_context/app_config.hpp"
#include "app_context/asset_table.hpp"
#include "app_context/capabilities.hpp"
#include "temp_home.hpp"
#include "util/files.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <gtest/gtest.h>

namespace rudevezivi::app_context {
namespace {

using testing::HasSubstr;

const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0');

class AssetServingTest : public testing::Test {
protected:
    void SetUp() override {
        auto write = [&](const char* key, const std::string& content) {
            ASSERT_TRUE(util::write_file_atomic(dir_.path() / key, content));
        };
        write("index.html", "<html>entry</html>");
        write("assets/app-x1.js", "console.log(1)");
        write("assets/a-b.css", "body{}");
        write("assets/icon-abc.bin", png_bytes);
        write("wrangler.json", "{}");
        write(".assetsignore", "wrangler.json\n.dev.vars\n");
        write("docs/index.html", "<html>docs</html>");
    }
    test_support::TempDir dir_;
};

TEST_F(AssetServingTest, ResolvesPathsAndContentTypes) {
    struct Case {
        const char* request;
        const char* body_contains;
        const char* content_type;
    };
    const Case cases[] = {
        {"", "entry", "text/html"},
        {"/", "entry", "text/html"},
        {"/settings", "entry", "text/html"},
        {"/index.html?tab=2#top", "entry", "text/html"},
        {"/assets/app%2Dx1.js", "console", "text/javascript"},
        {"/assets/a-b.css", "body", "text/css"},
        {"/assets/icon-abc.bin", "PNG", "image/png"},
        {"/wrangler.json", "{}", "application/json"},
        {"/.assetsignore", "wrangler", "text/html"},
        {"/docs/", "docs", "text/html"},
        {"/docs", "docs", "text/html"},
        {"/../../etc/passwd", "entry", "text/html"},
    };
    DirectoryAssets assets(dir_.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto response = serve_asset(assets, c.request, "rudevezivi://localhost");
        EXPECT_EQ(response.status, 200);
        EXPECT_THAT(response.body, HasSubstr(c.body_contains));
        EXPECT_EQ(response.content_type, c.content_type);
        EXPECT_EQ(response.allow_origin, "rudevezivi://localhost");
    }
}

TEST_F(AssetServingTest, MissingEntryPageIsAServerError) {
    std::filesystem::remove(dir_.path() / "index.html");
    DirectoryAssets assets(dir_.path());
    auto response = serve_asset(assets, "/nothing", "o");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.content_type, "text/plain");
    EXPECT_EQ(response.body, "asset not found: nothing");
}

TEST(EmbeddedAssetsTest, TableDecodesToItsFiles) {
    EmbeddedAssets assets;
    auto keys = assets.keys();
    ASSERT_FALSE(keys.empty());
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(key.starts_with("/"));
        EXPECT_TRUE(assets.get(key).has_value());
    }
    auto index = assets.get("/index.html");
    ASSERT_TRUE(index);
    EXPECT_THAT(*index, HasSubstr("<html"));
    for (const auto& hash : assets.script_hashes_for("/index.html"))
        EXPECT_TRUE(hash.starts_with("'sha256-") && hash.size() == 53) << hash;
}

TEST(EmbeddedAssetsTest, CorruptStreamIsAnError) {
    const unsigned char garbage[] = {0xff, 0xff, 0xff, 0x00, 0x13};
    EXPECT_FALSE(brotli_decompress(garbage, 10));
}

TEST(SemVerTest, ParsesAndOrders) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of a <=> b
    };
    const Case cases[] = {{"0.12.8", "0.12.8", 0},       {"0.12.9", "0.12.8", 1},        {"0.13.0", "0.12.10", 1},
                          {"1.0.0-rc.1", "1.0.0", -1},    {"1.0.0-rc.2", "1.0.0-rc.10", -1}, {"1.0.0+build", "1.0.0", 0},
                          {"10.0.0", "9.99.99", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        auto a = SemVer::parse(c.a);
        auto b = SemVer::parse(c.b);
        ASSERT_TRUE(a && b);
        auto order = *a <=> *b;
        EXPECT_EQ(order < 0 ? -1 : (order > 0 ? 1 : 0), c.order);
    }
    for (const char* bad : {"1.2", "1.2.x", "01.2.3", "", "1.2.3-"})
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

TEST(CapabilitiesTest, GrantMatchesWindowsAndOrigins) {
    auto capabilities = Capabilities::build();
    ASSERT_TRUE(capabilities);
    EXPECT_EQ(capabilities->size(), 119u);
    struct Case {
        const char* key;
        const char* window;
        bool local;
        bool allowed;
    };
    const Case cases[] = {
        {"plugin:window|start_dragging", "main", true, true},
        {"plugin:window|close", "workspace-1f2e", true, true},
        {"plugin:window|close", "workspace-", true, true},
        {"plugin:window|close", "Workspace-1", true, false},
        {"plugin:window|close", "main2", true, false},
        {"plugin:window|close", "main", false, false},
        {"plugin:window|set_title", "main", true, false},
        {"plugin:window|set_focus", "main", true, false},
        {"plugin:window|title", "main", true, true},
        {"plugin:dialog|open", "main", true, true},
        {"plugin:dialog|message", "main", true, false},
        {"plugin:dialog|list_folders", "main", true, true},
        {"plugin:dialog|list_folders", "main", false, false},
        {"plugin:updater|check", "main", true, false},
        {"plugin:shell|execute", "main", true, false},
        {"plugin:notification|notify", "main", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " from " << c.window << (c.local ? "" : " (remote)"));
        EXPECT_EQ(capabilities->allows(c.key, c.window, c.local), c.allowed);
    }
}

TEST(CapabilitiesTest, ShellOpenAcceptsOnlyLinks) {
    struct Case {
        const char* target;
        bool allowed;
    };
    const Case cases[] = {{"https://example.com", true},  {"http://a", false},         {"http://ab", true},
                          {"mailto:me@example.com", true}, {"tel:123", true},          {"file:///etc/passwd", false},
                          {"/home/user/a.txt", false},     {"javascript:alert(1)", false}, {"https://", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(shell_open_allowed(c.target), c.allowed);
    }
}

TEST(AppConfigTest, ContextCarriesIdentityAndUpdaterEndpoint) {
    EmbeddedAssets assets;
    auto context = build_context(assets);
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->package.version.to_string(), "0.12.8");
    ASSERT_EQ(context->config.windows.size(), 1u);
    EXPECT_EQ(context->config.windows[0].min_width, 1024);
    EXPECT_TRUE(context->config.updater.endpoint.ends_with("/v1/update/latest"));
    EXPECT_EQ(context->config.updater.pubkey.size(), 152u);
    EXPECT_EQ(context->default_window_icon.pixels.size(), 4096u);
}

}  // namespace
}  // namespace rudevezivi::app_context

namespace rudevezivi::app_context {
namespace {

// The build-time generator over a small UI folder: every file (dot files and nested folders
// included) becomes an entry, and each script gets a hash.
TEST(AssetGeneratorTest, EmbedsEveryFileWithScriptHashes) {
    test_support::TempDir ui;
    ASSERT_TRUE(util::write_file_atomic(ui.path() / "index.html", "<html></html>"));
    ASSERT_TRUE(util::write_file_atomic(ui.path() / "assets" / "deep" / "b.js", "b()"));
    ASSERT_TRUE(util::write_file_atomic(ui.path() / "assets" / "a.js", "a()"));
    ASSERT_TRUE(util::write_file_atomic(ui.path() / ".assetsignore", "x"));
    const auto output = ui.path() / "out.cpp";
    const std::string command = fmt::format("'{}' '{}' '{}' 1", RDZ_ASSET_GEN, ui.path().string(), output.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto text = util::read_file(output);
    ASSERT_TRUE(text);
    for (const char* key : {"\"/index.html\"", "\"/assets/a.js\"", "\"/assets/deep/b.js\"", "\"/.assetsignore\""})
        EXPECT_THAT(*text, HasSubstr(key));
    EXPECT_THAT(*text, HasSubstr("return {hash_entries, 2};"));
    EXPECT_THAT(*text, HasSubstr("bool ui_built() { return true; }"));
    // 'sha256-' + Base64 of SHA-256("a()"), computed independently.
    EXPECT_THAT(*text, HasSubstr("'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='"));
}

}  // namespace
}  // namespace rudevezivi::app_context
