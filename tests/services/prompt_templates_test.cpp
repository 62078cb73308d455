#include "services/prompt_templates.hpp"
#include "services_fixture.hpp"
#include "support/fake_http_server.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <map>
#include <mutex>

namespace rudevezivi::services {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using prompt_templates::LocalTemplate;
using prompt_templates::Manifest;
using prompt_templates::ManifestItem;
using util::Json;

class PromptTemplatesTest : public testing::ServicesTest {
protected:
    fs::path library() const { return home_.data_dir() / "prompt-templates"; }
    void write_file(const std::string& name, const std::string& text) const {
        fs::create_directories(library());
        std::ofstream(library() / name) << text;
    }
    std::string read_file(const std::string& name) const {
        std::ifstream in(library() / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static LocalTemplate make(std::string id, std::string version, std::string prompt = "p") {
        LocalTemplate tpl;
        tpl.id = std::move(id);
        tpl.version = std::move(version);
        tpl.system_prompt = std::move(prompt);
        return tpl;
    }
    std::vector<std::string> listed_ids() const {
        auto list = prompt_templates::read_local_templates();
        EXPECT_TRUE(list) << list.error();
        std::vector<std::string> ids;
        for (const auto& tpl : list.value_or(std::vector<LocalTemplate>{}))
            ids.push_back(tpl.id);
        return ids;
    }
};

TEST(SanitizeId, KeepsOnlyAsciiLettersDigitsUnderscoreAndHyphen) {
    const std::pair<const char*, const char*> cases[] = {
        {"abc.DEF_1-2/é", "abcDEF_1-2"}, {"...", ""}, {"weekly.digest/ai", "weeklydigestai"}, {"../x", "x"}, {"/etc/passwd", "etcpasswd"}};
    for (const auto& [id, file_id] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(prompt_templates::sanitize_id(id), file_id);
    }
}

TEST_F(PromptTemplatesTest, NoManifestMeansAnEmptyLibraryAndNothingCreated) {
    EXPECT_FALSE(prompt_templates::manifest_exists());
    EXPECT_TRUE(listed_ids().empty());
    EXPECT_FALSE(fs::exists(library()));
}

TEST_F(PromptTemplatesTest, ListingFollowsTheManifestAndSkipsBadFiles) {
    ASSERT_TRUE(prompt_templates::write_template(make("b", "1")));
    ASSERT_TRUE(prompt_templates::write_template(make("a", "1")));
    write_file("broken.json", "{\"id\": \"broken\"}");  // no version
    ASSERT_TRUE(prompt_templates::write_manifest(Manifest{3, {{"a", "1"}, {"missing", "1"}, {"broken", "1"}, {"b", "1"}}}));
    EXPECT_TRUE(prompt_templates::manifest_exists());
    EXPECT_THAT(listed_ids(), ElementsAre("a", "b"));
    // A single read does not consult the manifest, and names the id as asked.
    ASSERT_TRUE(prompt_templates::write_template(make("unlisted", "1")));
    EXPECT_EQ(prompt_templates::read_local_template("unlisted")->version, "1");
    EXPECT_EQ(prompt_templates::read_local_template("nope").error(), "Template not found: nope");
    EXPECT_THAT(prompt_templates::read_local_template("broken").error(), StartsWith("decode broken: "));
}

TEST_F(PromptTemplatesTest, TemplateFilesDecodeWithDefaults) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"id":"t","version":"1"})", true},
        {R"({"id":"t","version":"1","minIntervalMinutes":5.5})", false},
        {R"({"id":"t","version":"1","name":null})", false},
        {R"({"id":"t","version":"1","version":"2"})", false},
        {R"({"id":"t"})", false},
    };
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(text);
        write_file("t.json", text);
        auto tpl = prompt_templates::read_local_template("t");
        ASSERT_EQ(tpl.has_value(), ok);
        if (ok) {
            EXPECT_EQ(tpl->name, "");
            EXPECT_TRUE(tpl->allowed_platforms.empty());
            EXPECT_EQ(tpl->min_interval_minutes, 0);
        }
    }
    // Written back with all twelve keys in order.
    ASSERT_TRUE(prompt_templates::write_template(make("t", "1")));
    EXPECT_THAT(read_file("t.json"), StartsWith("{\n  \"id\": \"t\",\n  \"name\": \"\",\n  \"description\": \"\""));
}

TEST_F(PromptTemplatesTest, BrokenManifestResetsTheLibrary) {
    ASSERT_TRUE(prompt_templates::write_template(make("a", "1")));
    write_file("manifest.json", "{\"plazaVersion\": 4}");
    EXPECT_TRUE(listed_ids().empty());
    EXPECT_FALSE(fs::exists(library() / "a.json"));
    EXPECT_EQ(read_file("manifest.json"), "{\n  \"plazaVersion\": 0,\n  \"items\": []\n}");
    EXPECT_TRUE(prompt_templates::manifest_exists());
}

TEST_F(PromptTemplatesTest, ManifestThatIsNotUtf8FailsWithoutDeleting) {
    ASSERT_TRUE(prompt_templates::write_template(make("a", "1")));
    write_file("manifest.json", "{\"plazaVersion\": 1, \"items\": [\xff]}");
    auto list = prompt_templates::read_local_templates();
    ASSERT_FALSE(list);
    EXPECT_THAT(list.error(), StartsWith("read manifest: "));
    EXPECT_TRUE(fs::exists(library() / "a.json"));
}

// The hosted service on loopback: the manifest and one answer per template path, changeable
// between runs.
class PromptTemplateSyncTest : public PromptTemplatesTest {
protected:
    void SetUp() override {
        PromptTemplatesTest::SetUp();
        server_.on("GET", "/v1/prompt-templates/*rest", [this](net::HttpServerRequest& request) {
            std::lock_guard lock(mutex_);
            auto it = answers_.find(request.path);
            if (it == answers_.end())
                return net::text_response(404, "not found");
            return net::text_response(it->second.first, it->second.second, "application/json");
        });
    }
    void answer(const std::string& path, int status, const std::string& body) {
        std::lock_guard lock(mutex_);
        answers_["/v1/prompt-templates/" + path] = {status, body};
    }
    void serve_manifest(std::uint64_t version, const std::vector<ManifestItem>& items) {
        answer("manifest", 200, prompt_templates::to_json(Manifest{version, items}).dump());
    }
    void serve_template(const std::string& path, const LocalTemplate& tpl, bool wrapped = false) {
        const Json json = prompt_templates::to_json(tpl);
        answer(path, 200, wrapped ? Json{{"template", json}}.dump() : json.dump());
    }
    util::Result<prompt_templates::SyncResult> sync() {
        return prompt_templates::sync_templates_with(prompt_templates::default_http_get(), server_.base_url());
    }
    Manifest local_manifest() const {
        auto manifest = prompt_templates::read_manifest_or_recover();
        EXPECT_TRUE(manifest) << manifest.error();
        return manifest.value_or(Manifest{});
    }

    test_support::FakeHttpServer server_;
    std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> answers_;
};

TEST_F(PromptTemplateSyncTest, FirstSyncFetchesEverythingUnderFileIds) {
    serve_manifest(7, {{"a", "1"}, {"weekly.digest/ai", "2"}});
    serve_template("a", make("a", "1"), /*wrapped=*/true);
    serve_template("weeklydigestai", make("weekly.digest/ai", "2"));
    auto result = sync();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (prompt_templates::SyncResult{7, 2, 0, 2}));
    EXPECT_EQ(local_manifest(), (Manifest{7, {{"a", "1"}, {"weekly.digest/ai", "2"}}}));
    EXPECT_TRUE(fs::exists(library() / "weeklydigestai.json"));
    EXPECT_THAT(listed_ids(), ElementsAre("a", "weekly.digest/ai"));
}

TEST_F(PromptTemplateSyncTest, LaterSyncFetchesChangesRemovesAndKeepsFailures) {
    ASSERT_TRUE(prompt_templates::write_template(make("down", "3", "old down")));
    ASSERT_TRUE(prompt_templates::write_template(make("stale", "4", "old stale")));
    ASSERT_TRUE(prompt_templates::write_template(make("broken", "1", "old broken")));
    ASSERT_TRUE(prompt_templates::write_template(make("gone", "1")));
    ASSERT_TRUE(prompt_templates::write_manifest(Manifest{1, {{"down", "3"}, {"stale", "4"}, {"broken", "1"}, {"gone", "1"}}}));

    serve_manifest(2, {{"down", "2"}, {"stale", "6"}, {"broken", "2"}, {"missing", "1"}, {"new", "1"}});
    serve_template("down", make("down", "2", "new down"));
    serve_template("stale", make("stale", "5"));           // older than the manifest says
    answer("broken", 500, "{\"error\": \"boom\"}");        // the download fails mid-way
    serve_template("new", make("new", "1"));                // "missing" answers 404
    auto result = sync();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (prompt_templates::SyncResult{2, 2, 1, 4}));
    EXPECT_EQ(local_manifest(), (Manifest{2, {{"down", "2"}, {"stale", "4"}, {"broken", "1"}, {"new", "1"}}}));
    EXPECT_EQ(prompt_templates::read_local_template("down")->system_prompt, "new down");
    EXPECT_EQ(prompt_templates::read_local_template("stale")->system_prompt, "old stale");
    EXPECT_EQ(prompt_templates::read_local_template("broken")->system_prompt, "old broken");
    EXPECT_FALSE(fs::exists(library() / "gone.json"));

    // The next run asks for what failed again and nothing else.
    server_.clear_requests();
    serve_template("broken", make("broken", "2", "new broken"));
    result = sync();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->fetched, 1u);
    EXPECT_EQ(prompt_templates::read_local_template("broken")->system_prompt, "new broken");
    std::vector<std::string> paths;
    for (const auto& request : server_.requests())
        paths.push_back(request.path);
    EXPECT_THAT(paths, ElementsAre("/v1/prompt-templates/manifest", "/v1/prompt-templates/stale",
                                   "/v1/prompt-templates/broken", "/v1/prompt-templates/missing"));
}

TEST_F(PromptTemplateSyncTest, BrokenServerManifestChangesNothing) {
    ASSERT_TRUE(prompt_templates::write_template(make("a", "1")));
    ASSERT_TRUE(prompt_templates::write_manifest(Manifest{1, {{"a", "1"}}}));
    const std::string before = read_file("manifest.json");
    const std::pair<int, const char*> cases[] = {{200, "{\"items\": [{\"id\": \"a\", \"version\": 2}]}"},
                                                 {200, "not json"},
                                                 {503, "{}"}};
    for (const auto& [status, body] : cases) {
        SCOPED_TRACE(body);
        answer("manifest", status, body);
        auto result = sync();
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error(), HasSubstr(server_.url("/v1/prompt-templates/manifest")));
        EXPECT_EQ(read_file("manifest.json"), before);
        EXPECT_TRUE(fs::exists(library() / "a.json"));
    }
}

TEST_F(PromptTemplateSyncTest, EmptyServerManifestRemovesEveryLocalTemplate) {
    ASSERT_TRUE(prompt_templates::write_template(make("a", "1")));
    ASSERT_TRUE(prompt_templates::write_manifest(Manifest{1, {{"a", "1"}}}));
    answer("manifest", 200, "{}");
    auto result = sync();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (prompt_templates::SyncResult{0, 0, 1, 0}));
    EXPECT_FALSE(fs::exists(library() / "a.json"));
    EXPECT_EQ(local_manifest(), (Manifest{0, {}}));
}

TEST_F(PromptTemplateSyncTest, IdsThatReachOutOfTheFolderAreRefused) {
    ASSERT_TRUE(prompt_templates::write_template(make("x", "1", "keep me")));
    ASSERT_TRUE(prompt_templates::write_manifest(Manifest{1, {{"x", "1"}}}));
    serve_manifest(2, {{"x", "1"}, {"../x", "9"}, {"/etc/passwd", "1"}, {"ok", "1"}, {"liar", "1"}});
    serve_template("x", make("../x", "9", "overwritten"));
    serve_template("etcpasswd", make("/etc/passwd", "1"));
    serve_template("ok", make("ok", "1"));
    serve_template("liar", make("x", "1", "overwritten"));  // answers with another template's id
    auto result = sync();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(local_manifest(), (Manifest{2, {{"x", "1"}, {"ok", "1"}}}));
    EXPECT_EQ(prompt_templates::read_local_template("x")->system_prompt, "keep me");
    EXPECT_FALSE(fs::exists(library() / "etcpasswd.json"));
    EXPECT_FALSE(fs::exists(home_.data_dir() / "x.json"));
}

TEST_F(PromptTemplateSyncTest, FailedLocalWriteEndsTheRunBeforeRemovalAndManifest) {
    ASSERT_TRUE(prompt_templates::write_template(make("gone", "1")));
    ASSERT_TRUE(prompt_templates::write_manifest(Manifest{1, {{"gone", "1"}}}));
    const std::string before = read_file("manifest.json");
    fs::create_directories(library() / "blocked.json");  // a folder where the file must go
    serve_manifest(2, {{"blocked", "1"}});
    serve_template("blocked", make("blocked", "1"));
    auto result = sync();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("write template: "));
    EXPECT_TRUE(fs::exists(library() / "gone.json"));
    EXPECT_EQ(read_file("manifest.json"), before);
}

}  // namespace
}  // namespace rudevezivi::services
