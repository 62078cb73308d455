#include "workspace/workspace_files.hpp"

#include "util/files.hpp"
#include "workspace_fixture.hpp"

#include <gmock/gmock.h>

namespace rudevezivi::workspace {
namespace {

using testing::WorkspaceTest;

TEST_F(WorkspaceTest, InitialisationWritesVersionKeepsFeishuAndFiles) {
    write(workspace_ / ".rudevezivi.json",
          R"({"version": "0.1.0", "feishu_last_open_id": "ou_1", "feishu_session_id": "s1", "extra": 1})");
    write(workspace_ / ".rudevezivi" / "product.md", "my product");
    ASSERT_TRUE(initialize_workspace(workspace_.string()));
    EXPECT_EQ(*util::read_file(workspace_ / ".rudevezivi.json"),
              "{\n  \"version\": \"0.12.8\",\n  \"feishu_last_open_id\": \"ou_1\",\n  \"feishu_session_id\": \"s1\"\n}");
    EXPECT_EQ(*util::read_file(workspace_ / ".rudevezivi" / "product.md"), "my product");
    EXPECT_TRUE(fs::is_regular_file(workspace_ / ".rudevezivi" / "content_rules.md"));
    EXPECT_TRUE(fs::is_directory(workspace_ / ".rudevezivi" / "logs"));

    write(workspace_ / ".rudevezivi.json", "{not json");
    ASSERT_TRUE(initialize_workspace(workspace_.string()));
    EXPECT_EQ(*util::read_file(workspace_ / ".rudevezivi.json"), "{\n  \"version\": \"0.12.8\"\n}");
}

TEST_F(WorkspaceTest, InitialisationFailsWhereTheDataFolderIsAFile) {
    auto other = home_.make_workspace("blocked");
    write(other / ".rudevezivi", "file");
    auto result = initialize_workspace(other.string());
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), ::testing::HasSubstr("Failed to create the workspace config directory"));
    EXPECT_TRUE(fs::exists(other / ".rudevezivi.json"));
    EXPECT_FALSE(initialize_workspace((home_.path() / "missing" / "ws").string()));
}

TEST_F(WorkspaceTest, RecentListKeepsTenMostRecentUniquePaths) {
    EXPECT_TRUE(read_recent_workspaces()->empty());
    EXPECT_FALSE(fs::exists(home_.data_dir() / "recent-workspaces.json"));
    for (int i = 0; i < 11; ++i)
        ASSERT_TRUE(update_recent_workspaces(fmt::format("/w/p{}", i)));
    ASSERT_TRUE(update_recent_workspaces("/w/p5"));
    ASSERT_TRUE(update_recent_workspaces("/"));
    auto list = read_recent_workspaces();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 10u);
    EXPECT_EQ((*list)[0].path, "/");
    EXPECT_EQ((*list)[0].name, "/");
    EXPECT_EQ((*list)[1].path, "/w/p5");
    EXPECT_EQ((*list)[1].name, "p5");
    EXPECT_EQ(list->back().path, "/w/p2");

    ASSERT_TRUE(remove_recent_workspace("/w/p5"));
    EXPECT_EQ(read_recent_workspaces()->size(), 9u);

    write(home_.data_dir() / "recent-workspaces.json", R"([{"path": "/a", "name": "a"}])");
    auto broken = update_recent_workspaces("/b");
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error(), ::testing::HasSubstr("Failed to parse the file"));
}

}  // namespace
}  // namespace rudevezivi::workspace
