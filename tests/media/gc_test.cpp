#include "media/gc.hpp"

#include "scoped_env.hpp"
#include "temp_home.hpp"
#include "util/ids.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace {

using namespace rudevezivi;
namespace fs = std::filesystem;
namespace gc = media::gc;
using util::Json;

class MediaGc : public ::testing::Test {
protected:
    void SetUp() override {
        workspace_ = home_.make_workspace();
        fs::create_directories(media::media_output_dir(workspace_));
        auto db = task_database::TaskDatabase::open(workspace_ / ".rudevezivi" / "rudevezivi.db");
        ASSERT_TRUE(db) << db.error().message;
        shared_ = std::make_shared<workspace::SharedTaskDatabase>(std::move(*db));
    }
    fs::path gen(const std::string& id, int age_seconds) {
        auto dir = media::media_output_dir(workspace_) / id;
        fs::create_directories(dir);
        std::ofstream(dir / "final.mp4") << "x";
        fs::last_write_time(dir, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
        return dir;
    }
    test_support::TempHome home_;
    fs::path workspace_;
    std::shared_ptr<workspace::SharedTaskDatabase> shared_;
};

TEST_F(MediaGc, OrphanSweepRemovesOnlyOldUnreferencedUuidFolders) {
    auto old_orphan = gen(util::uuid_v4(), 7200);
    auto fresh_orphan = gen(util::uuid_v4(), 60);
    auto named = gen("not-a-uuid", 7200);
    auto referenced_id = util::uuid_v4();
    auto referenced = gen(referenced_id, 7200);
    media::CreateMediaRecordInput input;
    input.id = referenced_id;
    input.source_text = "s";
    ASSERT_TRUE(media::MediaDb(shared_).create_record(input));
    auto link = media::media_output_dir(workspace_) / util::uuid_v4();
    fs::create_directory_symlink(old_orphan.parent_path().parent_path(), link);
    EXPECT_EQ(gc::cleanup_orphan_media_outputs(workspace_, shared_, std::nullopt), 1u);
    EXPECT_FALSE(fs::exists(old_orphan));
    for (const auto& kept : {fresh_orphan, named, referenced})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(MediaGc, AnotherActiveMonetizeTaskStopsTheSweep) {
    auto orphan = gen(util::uuid_v4(), 7200);
    auto doc = workspace_ / ".rudevezivi" / "monetize" / "other";
    fs::create_directories(doc);
    std::ofstream(doc / "status.json") << Json{{"pid", ::getpid()}}.dump();
    EXPECT_TRUE(gc::monetize_status_active(doc));
    EXPECT_EQ(gc::cleanup_orphan_media_outputs(workspace_, shared_, std::nullopt), 0u);
    EXPECT_TRUE(fs::exists(orphan));
    EXPECT_EQ(gc::cleanup_orphan_media_outputs(workspace_, shared_, std::string("other")), 1u);
    struct Case {
        Json status;
        bool active;
    } cases[] = {{Json{{"pid", 0}}, false},
                 {Json{{"pid", 2147483648LL}}, false},
                 {Json{{"pid", 1.5}}, false},
                 {Json{{"pid", ::getpid()}, {"updatedAt", "2020-01-01T00:00:00Z"}}, false},
                 {Json{{"pid", ::getpid()}, {"updatedAt", "2999-01-01T00:00:00+08:00"}}, true}};
    for (const auto& c : cases) {
        std::ofstream(doc / "status.json") << c.status.dump();
        EXPECT_EQ(gc::monetize_status_active(doc), c.active) << c.status.dump();
    }
}

TEST(IntermediateNames, OnlyCompositionLeftovers) {
    struct Case {
        const char* name;
        bool intermediate;
    } cases[] = {{"final.mp4", true},         {"concat.mp4", true},        {"segment_3.mp4", true},
                 {"scene_1_sub.png", true},    {"scene_2_w1080.png", true}, {"Final.mp4", false},
                 {"segment_3.mov", false},     {"scene_1.png", false},      {"scene_1_w.png", false},
                 {"scene_1_wabc.png", false},  {"speech.mp3", false}};
    for (const auto& c : cases)
        EXPECT_EQ(gc::is_intermediate_name(c.name), c.intermediate) << c.name;
}

}  // namespace

namespace {

TEST_F(MediaGc, MonetizeIntermediatesGoOnlyForExportedFinishedEpisodes) {
    test_support::ScopedEnv lang("RUDEVEZIVI_LANGUAGE", "en-US");
    task_database::MonetizeTaskInput input;
    input.name = "t";
    input.source_id = "s";
    ASSERT_TRUE(shared_->with([&](auto& db) { return db.create_monetize_task("task1", input); }));
    auto doc = workspace_ / ".rudevezivi" / "monetize" / "task1";
    fs::create_directories(doc);
    std::ofstream(doc / "progress.md") << "- status: running\n- next: 3\n";
    auto done_id = util::uuid_v4();
    auto fresh_id = util::uuid_v4();
    auto done_dir = gen(done_id, 7 * 86400);
    std::ofstream(done_dir / "segment_1.mp4") << "12345";
    std::ofstream(done_dir / "scene_1.png") << "keep";
    fs::last_write_time(done_dir, fs::file_time_type::clock::now() - std::chrono::hours(24 * 7));
    gen(fresh_id, 10);
    auto exported = home_.path() / "exported.mp4";
    std::ofstream(exported) << "video";
    Json episodes{{"1", {{"gen_id", done_id}, {"video_path", exported.string()}}},
                  {"2", {{"gen_id", fresh_id}, {"video_path", exported.string()}}},
                  {"3", {{"gen_id", util::uuid_v4()}, {"video_path", exported.string()}}},
                  {"10", {{"gen_id", util::uuid_v4()}, {"video_path", (done_dir / "final.mp4").string()}}}};
    std::ofstream(doc / "artifacts.json") << Json{{"episodes", episodes}}.dump();
    auto report = gc::cleanup_monetize_intermediates(workspace_, shared_, "task1", doc, std::chrono::seconds(86400));
    EXPECT_EQ(report.removed_files, 2u);
    EXPECT_EQ(report.freed_bytes, 6u);
    EXPECT_FALSE(fs::exists(done_dir / "final.mp4"));
    EXPECT_TRUE(fs::exists(done_dir / "scene_1.png"));
    std::vector<std::pair<std::string, std::string>> skipped;
    for (const auto& s : report.skipped)
        skipped.emplace_back(s.episode, s.reason);
    EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{
                           {"10", "Episode not completed; skipped"},
                           {"2", "The directory changed recently; skipped"},
                           {"3", "Episode not completed; skipped"}}));
    auto missing = gc::cleanup_monetize_intermediates(workspace_, shared_, "nope", doc, std::chrono::seconds(86400));
    ASSERT_EQ(missing.skipped.size(), 1u);
    EXPECT_EQ(missing.skipped[0].reason, "The task does not exist");
}

}  // namespace
