// The publish tool: checks before anything is sent, the per-target report, progress lines, and
// which local files a model may hand to a publish.
#include "fixture.hpp"

#include "agent_tools/publish_tool.hpp"
#include "publish/session_registry.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <mutex>

namespace rudevezivi::agent_tools::testing_support {
namespace {

namespace index = services::vorizevovid::account_instance_index;
using testing::HasSubstr;

json x_target(const std::string& account = "x-1") {
    return json::array({{{"platform", "x"}, {"account_id", account}}});
}

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

class PublishToolTest : public ToolTest {
protected:
    void SetUp() override {
        session_progress_registry::set_reporter(context_.session_id, [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            progress_.push_back(text);
        });
    }
    void TearDown() override { session_progress_registry::remove_reporter(context_.session_id); }
    std::vector<std::string> progress() {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    // A real PNG header followed by padding.
    fs::path write_png(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        const unsigned char header[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                        0, 0, 0, 16, 0, 0, 0, 16, 8, 2, 0, 0, 0};
        out.write(reinterpret_cast<const char*>(header), sizeof header);
        out << std::string(64, '\0');
        return path;
    }

    std::mutex mutex_;
    std::vector<std::string> progress_;
};

TEST_F(PublishToolTest, RefusesBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        json input;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no targets", {{"x_payload", {{"text", "hi"}}}}, "Failed to parse the arguments: missing field `targets`"},
        {"empty targets", {{"targets", json::array()}},
         "targets must not be empty \xE2\x80\x94 specify the publish targets explicitly"},
        {"two targets", {{"targets", json::array({{{"platform", "x"}, {"account_id", "a"}}, {{"platform", "ig"}, {"account_id", "b"}}})}},
         "Each call publishes to exactly one platform (targets must contain 1 item; got 2). Split the request and call "
         "once per platform."},
        {"blank account", {{"targets", x_target("  ")}}, "targets[0] is missing account_id"},
        {"no account", {{"targets", json::array({{{"platform", "x"}}})}}, "targets[0] is missing account_id"},
        {"upper-case platform", {{"targets", json::array({{{"platform", "X"}, {"account_id", "a"}}})}},
         "targets[0].platform is unsupported: X"},
        {"x text of 281 code points, even for another platform",
         {{"targets", json::array({{{"platform", "ig"}, {"account_id", "a"}}})},
          {"x_payload", {{"text", repeat("\xE4\xBD\xA0", 280) + "\xF0\x9F\x8C\xB8"}}}},
         "X post is too long: 281 characters now, Twitter/X allows 280. Shorten it and retry."},
        {"xhs title of 21", {{"targets", x_target()}, {"xhs_payload", {{"title", repeat("a", 21)}, {"desc", "d"}}}},
         "Xiaohongshu title is too long: 21 characters now, the limit is 20. Shorten it and retry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = call("PublishToPlatform", c.input);
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(result.content, c.error);
    }
    EXPECT_TRUE(progress().empty());
}

TEST_F(PublishToolTest, PublishesOneTargetAndReportsEveryOutcome) {
    start_bridge();
    auto& ext = connect("inst-x", {{"request.exec_action", reply({{"tweetId", "t-1"}, {"raw", std::string(4001, 'r')}})}});
    manage("x_accounts", "twitter_id", "x-1");
    index::set("twitter", "x-1", "inst-x", "duduZivir");
    index::set("twitter", "x-unmanaged", "inst-x", "duduZivir");
    index::set("instagram", "ig-1", "inst-x", "duduZivir");
    manage("ig_accounts", "ig_user_id", "ig-1");

    // 280 code points pass.
    const std::string text = repeat("\xE4\xBD\xA0", 279) + "!";
    auto result = call("PublishToPlatform", {{"targets", x_target()}, {"x_payload", {{"text", text}}}});
    ASSERT_FALSE(result.is_error) << result.content;
    auto report = json::parse(result.content);
    EXPECT_EQ(report["summary"], (json{{"failed", 0}, {"success", 1}, {"total", 1}}));
    EXPECT_EQ(report["resolvedTargets"][0]["instanceId"], "inst-x");
    const auto& item = report["results"][0];
    EXPECT_EQ(item["status"], "success");
    EXPECT_TRUE(item["error"].is_null());
    EXPECT_EQ(item["output"]["tweetId"], "t-1");
    const auto raw = item["output"]["raw"].get<std::string>();
    EXPECT_EQ(raw, std::string(120, 'r') + "\xE2\x80\xA6[truncated 4001 chars]\xE2\x80\xA6" + std::string(80, 'r'));
    auto posts = ext.requests("request.exec_action");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["payload"]["text"], text);
    EXPECT_THAT(progress(), testing::ElementsAre("Publishing to 1 platform(s): x",
                                                 "Resolving the account instance for X (Twitter)\xE2\x80\xA6",
                                                 "Publishing to X (Twitter) (media upload included)\xE2\x80\xA6",
                                                 HasSubstr("\xE2\x9C\x93 X (Twitter) published successfully ("),
                                                 "Publish finished: 1 succeeded / 0 failed"));

    struct Failure {
        const char* name;
        json input;
        std::string error;
        std::size_t resolved;  // entries of resolvedTargets
    };
    const std::vector<Failure> failures = {
        {"account offline", {{"targets", json::array({{{"platform", "x"}, {"account_id", "x-9"}, {"instance_id", "i-9"}}})},
                             {"x_payload", {{"text", "hi"}}}},
         "", 0},
        {"not managed", {{"targets", x_target("x-unmanaged")}, {"x_payload", {{"text", "hi"}}}}, "is not managed", 0},
        {"missing payload", {{"targets", json::array({{{"platform", "ig"}, {"account_id", "ig-1"}}})}}, "Missing ig_payload", 1},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        auto failed = call("PublishToPlatform", f.input);
        ASSERT_FALSE(failed.is_error) << failed.content;
        auto doc = json::parse(failed.content);
        EXPECT_EQ(doc["summary"], (json{{"failed", 1}, {"success", 0}, {"total", 1}}));
        EXPECT_EQ(doc["resolvedTargets"].size(), f.resolved);
        EXPECT_EQ(doc["results"][0]["status"], "failed");
        EXPECT_THAT(doc["results"][0]["error"].get<std::string>(), HasSubstr(f.error));
        EXPECT_TRUE(doc["results"][0]["output"].is_null());
    }
    auto offline = json::parse(call("PublishToPlatform", failures[0].input).content);
    EXPECT_EQ(offline["results"][0]["instanceId"], "i-9") << "a failed resolution reports the target's own ids";
    EXPECT_EQ(ext.requests("request.exec_action").size(), 1u) << "no failure reached the extension";
}

TEST_F(PublishToolTest, OnlyMediaInsideTheWorkspaceOrMediaFoldersIsUploaded) {
    start_bridge();
    auto& ext = connect("inst-x", {{"request.exec_action", reply({{"tweetId", "t-1"}})}});
    manage("x_accounts", "twitter_id", "x-1");
    index::set("twitter", "x-1", "inst-x", "duduZivir");

    const auto outside = write_png(home_.path() / "private" / "secret.png");
    std::error_code ignored;
    fs::create_directory_symlink(home_.path() / "private", workspace_ / "linked", ignored);
    fs::create_symlink(outside, workspace_ / "pic.png", ignored);
    std::ofstream(workspace_ / "notes.png") << "not an image at all";

    struct Case {
        const char* name;
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"absolute path outside", outside.string(), "Only files inside the workspace or the media folders"},
        {"dot-dot out of the workspace", (workspace_ / ".." / ".." / "private" / "secret.png").string(),
         "Only files inside the workspace or the media folders"},
        {"link to a folder outside", (workspace_ / "linked" / "secret.png").string(),
         "Only files inside the workspace or the media folders"},
        {"relative link to a file outside", "pic.png", "Only files inside the workspace or the media folders"},
        {"text named like an image", "notes.png", "not an image or a video"},
        {"missing file", "nope.png", "Media file not found"},
        {"a folder", ".", "Not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = call("PublishToPlatform",
                           {{"targets", x_target()}, {"x_payload", {{"text", "hi"}, {"media_paths", json::array({c.path})}}}});
        ASSERT_FALSE(result.is_error) << result.content;
        auto doc = json::parse(result.content);
        EXPECT_EQ(doc["results"][0]["status"], "failed");
        EXPECT_THAT(doc["results"][0]["error"].get<std::string>(), HasSubstr(c.error));
    }
    EXPECT_TRUE(ext.requests().empty()) << "nothing was uploaded or posted";

    // Inside the workspace (by a relative path) and inside the media cache folder the file passes.
    const auto cache = services::settings_store::load_settings()->media.get_media_cache_dir();
    const auto cached = write_png(cache / "gen" / "c.png");
    write_png(workspace_ / "img" / "a.png");
    const auto roots = publish_to_platform::publish_media_roots(workspace_);
    for (const std::string path : {std::string("img/a.png"), cached.string()}) {
        std::string refusal;
        auto real = publish_to_platform::confined_media_file(path, workspace_, roots, &refusal);
        ASSERT_TRUE(real) << path << ": " << refusal;
        EXPECT_TRUE(real->is_absolute());
    }
}

TEST(PublishHelpers, CompactsLongStringsAndSummarizesTargets) {
    test_support::ScopedEnv language("RUDEVEZIVI_LANGUAGE", "en-US");
    using publish_to_platform::compact_json_value;
    const std::string exact = repeat("\xE4\xBD\xA0", 4000);
    EXPECT_EQ(compact_json_value(util::Json(exact), 4000), util::Json(exact));
    const auto cut = compact_json_value(util::Json{{"a", {1, exact + "z"}}, {"n", nullptr}}, 4000);
    EXPECT_EQ(cut["a"][1], repeat("\xE4\xBD\xA0", 120) + "\xE2\x80\xA6[truncated 4001 chars]\xE2\x80\xA6" +
                               repeat("\xE4\xBD\xA0", 79) + "z");
    EXPECT_EQ(cut["a"][0], 1);
    EXPECT_TRUE(cut["n"].is_null());

    struct Case {
        std::string input;
        std::optional<std::string> summary;
    };
    const std::vector<Case> cases = {
        {"not json", std::nullopt},
        {R"({"targets": {}})", std::nullopt},
        {R"({"targets": [{"platform": 1}, "x"]})", std::nullopt},
        {R"({"targets": [{"platform": "zz"}]})", "Publish to Unknown platform (1 platforms)"},
        {R"({"targets": [{"platform": "x"}, {"platform": "tt"}]})", "Publish to X (Twitter), TikTok (2 platforms)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(publish_to_platform::summarize_publish_targets(c.input), c.summary) << c.input;
}

TEST(PublishSchema, FollowsTheInterfaceLanguage) {
    auto english_schema = [] {
        test_support::ScopedEnv language("RUDEVEZIVI_LANGUAGE", "en-US");
        return app_tool("PublishToPlatform")->input_schema();
    }();
    auto chinese_schema = [] {
        test_support::ScopedEnv language("RUDEVEZIVI_LANGUAGE", "zh-CN");
        return app_tool("PublishToPlatform")->input_schema();
    }();
    EXPECT_EQ(english_schema["properties"]["douyin_payload"]["properties"]["title"]["description"], "Douyin title");
    EXPECT_NE(chinese_schema["properties"]["douyin_payload"]["properties"]["title"]["description"], "Douyin title");
    EXPECT_EQ(english_schema["properties"]["targets"], chinese_schema["properties"]["targets"]);
    EXPECT_EQ(english_schema["properties"]["xhs_payload"], chinese_schema["properties"]["xhs_payload"]);
    EXPECT_EQ(english_schema["required"], json::array({"targets"}));
    EXPECT_EQ(english_schema["properties"]["targets"]["maxItems"], 1);
    EXPECT_FALSE(english_schema["properties"]["sph_payload"].contains("required"));
    EXPECT_TRUE(english_schema.dump().starts_with(R"({"properties":)"));
    // Every bilingual description differs between the languages; nothing else does.
    std::size_t differing = 0;
    std::function<void(const json&, const json&)> walk = [&](const json& a, const json& b) {
        if (a.is_object()) {
            for (const auto& [key, value] : a.items())
                walk(value, b.at(key));
        } else if (a.is_array()) {
            for (std::size_t i = 0; i < a.size(); ++i)
                walk(a[i], b.at(i));
        } else if (a != b) {
            ++differing;
        }
    };
    walk(english_schema, chinese_schema);
    EXPECT_EQ(differing, 35u);
}

}  // namespace
}  // namespace rudevezivi::agent_tools::testing_support
