#include "media/jobs.hpp"

#include "commands/media_commands.hpp"
#include "scoped_env.hpp"
#include "temp_home.hpp"
#include "util/ids.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace rudevezivi;
namespace fs = std::filesystem;
using util::Json;

class MediaJobs : public ::testing::Test {
protected:
    void SetUp() override {
        workspace_ = home_.make_workspace();
        fs::create_directories(workspace_ / ".rudevezivi");
        auto db = task_database::TaskDatabase::open(workspace_ / ".rudevezivi" / "rudevezivi.db");
        ASSERT_TRUE(db) << db.error().message;
        shared_ = std::make_shared<workspace::SharedTaskDatabase>(std::move(*db));
    }
    // A record with its own output folder holding one file.
    std::string add(std::string status, std::optional<std::string> output_path = std::nullopt, std::optional<Json> metadata = {}) {
        auto id = util::uuid_v4();
        media::CreateMediaRecordInput input;
        input.id = id;
        input.source_text = "s";
        input.metadata = metadata;
        EXPECT_TRUE(db().create_record(input));
        media::UpdateMediaRecordInput update;
        update.status = *task_database::media_status_from(status);
        if (output_path)
            update.output_path = *output_path;
        EXPECT_TRUE(db().update_record(id, update));
        fs::create_directories(dir(id));
        std::ofstream(dir(id) / "speech.mp3") << "x";
        return id;
    }
    fs::path dir(const std::string& id) const { return media::media_output_dir(workspace_) / id; }
    media::MediaDb db() const { return media::MediaDb(shared_); }

    test_support::TempHome home_;
    fs::path workspace_;
    std::shared_ptr<workspace::SharedTaskDatabase> shared_;
};

TEST_F(MediaJobs, FailureMetadataKeepsOtherKeysAndWritesNullScene) {
    auto id = add("failed", {}, Json{{"storyboard", "s"}, {"totalScenes", 9}});
    auto meta = media::failure_metadata(db(), id, std::nullopt, 4, 4);
    EXPECT_EQ(meta.size(), 4u);
    EXPECT_EQ(meta["storyboard"], "s");
    EXPECT_TRUE(meta["failedScene"].is_null());
    EXPECT_EQ(meta["completedScenes"], 4);
    EXPECT_EQ(meta["totalScenes"], 4);
    auto array_id = add("failed", {}, Json::array({1}));
    EXPECT_EQ(media::failure_metadata(db(), array_id, 2u, 2, 5).size(), 3u);
}

TEST_F(MediaJobs, OldFailedFoldersGoUnlessKeptByTheEnvironment) {
    std::vector<std::string> failed;
    for (int i = 0; i < 3; ++i)
        failed.push_back(add("failed"));
    {
        test_support::ScopedEnv keep("RUDEVEZIVI_KEEP_FAILED_MEDIA", "1");
        media::cleanup_old_failed_dirs(db(), workspace_);
        for (const auto& id : failed)
            EXPECT_TRUE(fs::exists(dir(id)));
    }
    test_support::ScopedEnv empty("RUDEVEZIVI_KEEP_FAILED_MEDIA", "");
    media::cleanup_old_failed_dirs(db(), workspace_);
    int kept = 0;
    for (const auto& id : failed)
        kept += fs::exists(dir(id));
    EXPECT_EQ(kept, 1);
}

TEST_F(MediaJobs, CascadeKeepsFoldersThatAnotherRecordStillReferences) {
    auto owner = add("completed");
    auto output = (dir(owner) / "speech.mp3").string();
    auto other = add("completed", output);
    auto lone = add("completed");
    struct Step {
        std::string id;
        bool folder_after;
    } steps[] = {{owner, true}, {other, false}, {lone, false}};
    for (const auto& step : steps) {
        auto row = db().get_record(step.id);
        ASSERT_TRUE(row && *row);
        ASSERT_TRUE(db().delete_record(step.id));
        media::cascade_deleted_media_record(workspace_, shared_, **row);
        if (step.id == owner)
            EXPECT_TRUE(fs::exists(dir(owner))) << "deleted while another record still points into it";
        else
            EXPECT_FALSE(fs::exists(dir(step.id == other ? owner : lone)));
    }
    EXPECT_FALSE(fs::exists(dir(owner)));
    EXPECT_FALSE(fs::exists(dir(lone)));
}

TEST_F(MediaJobs, UnreadableReferencesKeepTheFolder) {
    auto id = add("completed");
    auto row = *db().get_record(id);
    // A monetize artifact that cannot be parsed makes the reference set unknown.
    fs::create_directories(workspace_ / ".rudevezivi" / "monetize" / "t1");
    std::ofstream(workspace_ / ".rudevezivi" / "monetize" / "t1" / "artifacts.json") << "{not json";
    ASSERT_TRUE(db().delete_record(id));
    media::cascade_deleted_media_record(workspace_, shared_, *row);
    EXPECT_TRUE(fs::exists(dir(id)));
}

TEST(SaveImageSource, OnlyFilesBelowTheAllowedRootsAndPublicHosts) {
    test_support::TempHome home;
    auto ws = home.make_workspace();
    std::ofstream(ws / "a.png") << "png";
    std::ofstream(home.path() / "secret.txt") << "s";
    fs::create_symlink(home.path() / "secret.txt", ws / "link.png");
    EXPECT_TRUE(commands::allowed_image_source((ws / "a.png").string(), {ws}));
    EXPECT_FALSE(commands::allowed_image_source((home.path() / "secret.txt").string(), {ws}));
    EXPECT_FALSE(commands::allowed_image_source((ws / "link.png").string(), {ws}));
    EXPECT_FALSE(commands::allowed_image_source((ws / ".." / "ws" / ".." / ".." / "secret.txt").string(), {ws}));
    EXPECT_FALSE(commands::allowed_image_source(ws.string(), {ws}));
    struct Case {
        const char* address;
        bool refused;
    } cases[] = {{"127.0.0.1", true}, {"10.1.2.3", true},   {"172.16.0.1", true},   {"192.168.1.1", true},
                 {"169.254.169.254", true}, {"0.0.0.0", true}, {"::1", true}, {"fd00::1", true},
                 {"::ffff:127.0.0.1", true}, {"fe80::1", true}, {"93.184.216.34", false}, {"2606:4700::1111", false}};
    for (const auto& c : cases)
        EXPECT_EQ(commands::is_non_public_address(c.address), c.refused) << c.address;
}

}  // namespace
