#include "workspace/file_operations.hpp"

#include "workspace_fixture.hpp"

#include <gmock/gmock.h>

namespace rudevezivi::workspace {
namespace {

using ::testing::HasSubstr;
using testing::WorkspaceTest;

class FileOperationsTest : public WorkspaceTest {
protected:
    FileOperationsTest() {
        outside_ = home_.path() / "outside";
        write(outside_ / "secret.txt", "secret");
        write(workspace_ / "docs" / "a.txt", "alpha");
        fs::create_directory_symlink(outside_, workspace_ / "link_out");
        fs::create_symlink(outside_ / "secret.txt", workspace_ / "docs" / "secret_link.txt");
    }
    fs::path outside_;
};

// Every way out of the workspace is refused before anything on disk changes.
TEST_F(FileOperationsTest, PathEscapesAreRefused) {
    const std::string outside_text = "The target path is outside the current workspace";
    const std::string ws = workspace_.string();
    const std::string out = outside_.string();
    struct Case {
        const char* name;
        std::function<util::Result<void>()> call;
        std::string want;
    };
    auto s = scope();
    auto ok = [](auto result) { return result ? util::Result<void>{} : util::fail(result.error()); };
    const Case cases[] = {
        {"ReadDotDot", [&] { return ok(read_workspace_file(s, ws + "/../outside/secret.txt")); }, outside_text},
        {"ReadAbsoluteElsewhere", [&] { return ok(read_workspace_file(s, out + "/secret.txt")); }, outside_text},
        {"ReadThroughFolderLink", [&] { return ok(read_workspace_file(s, ws + "/link_out/secret.txt")); }, outside_text},
        {"ReadFileLinkOut", [&] { return ok(read_workspace_file(s, ws + "/docs/secret_link.txt")); }, outside_text},
        {"ReadNestedDotDot", [&] { return ok(read_workspace_file(s, ws + "/docs/../../outside/secret.txt")); }, outside_text},
        {"ReadMissingDotDotParents", [&] { return ok(read_workspace_file(s, ws + "/no/../../../outside/x")); }, outside_text},
        {"ListFolderLink", [&] { return ok(list_workspace_directory(s, ws + "/link_out", false)); }, outside_text},
        {"SummaryParent", [&] { return ok(get_workspace_folder_summary(s, ws + "/..", false)); }, outside_text},
        {"CreateInFolderLink", [&] { return ok(create_workspace_file(s, ws + "/link_out", "x.txt")); }, outside_text},
        {"CreateNameClimbs", [&] { return ok(create_workspace_file(s, ws + "/docs", "../x.txt")); },
         "File name cannot contain path separators"},
        {"DeleteRoot", [&] { return delete_workspace_entry(s, ws); }, outside_text},
        {"DeleteDotDotTarget", [&] { return delete_workspace_entry(s, ws + "/docs/.."); }, "Invalid target path"},
        {"DeleteOutsideFile", [&] { return delete_workspace_entry(s, out + "/secret.txt"); }, outside_text},
        {"DeleteThroughFolderLink", [&] { return delete_workspace_entry(s, ws + "/link_out/secret.txt"); }, outside_text},
        {"RenameClimbs", [&] { return ok(rename_workspace_entry(s, ws + "/docs/a.txt", "../a.txt")); },
         "Name cannot contain path separators"},
        {"MoveOut", [&] { return ok(move_workspace_entry(s, ws + "/docs/a.txt", out)); }, outside_text},
        {"MoveIn", [&] { return ok(move_workspace_entry(s, out + "/secret.txt", ws + "/docs")); }, outside_text},
        {"BatchMoveOut", [&] { return ok(move_workspace_entries(s, {ws + "/docs/a.txt"}, ws + "/link_out")); }, outside_text},
        {"OtherWindow",
         [&] { return ok(read_workspace_file(WindowScope{windows_, "workspace-x"}, ws + "/docs/a.txt")); },
         "No workspace is currently selected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.call();
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error(), HasSubstr(c.want));
    }
    EXPECT_TRUE(fs::exists(outside_ / "secret.txt"));
    EXPECT_TRUE(fs::exists(workspace_ / "docs" / "a.txt"));
    EXPECT_FALSE(fs::exists(outside_ / "x.txt"));
}

TEST_F(FileOperationsTest, ListsSortedAndHidesDotEntries) {
    write(workspace_ / "B.md", "");
    write(workspace_ / "c.txt", "");
    write(workspace_ / ".env", "");
    fs::create_directory(workspace_ / "b");
    auto listed = list_workspace_directory(scope(), workspace_.string(), false);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> names;
    for (const auto& entry : *listed)
        names.push_back(entry.name);
    EXPECT_THAT(names, ::testing::ElementsAre("b", "docs", "B.md", "c.txt", "link_out"));
    EXPECT_EQ(listed->back().kind, "file");  // a link to a folder is listed as itself
    auto with_hidden = list_workspace_directory(scope(), workspace_.string(), true);
    EXPECT_EQ(with_hidden->size(), 6u);

    auto summary = get_workspace_folder_summary(scope(), workspace_.string() + "/", false);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->name, "ws");
    EXPECT_EQ(summary->folder_count, 2u);
    EXPECT_EQ(summary->file_count, 3u);

    auto not_dir = list_workspace_directory(scope(), at("c.txt"), false);
    EXPECT_THAT(not_dir.error(), HasSubstr("Not a directory"));
}

TEST_F(FileOperationsTest, PreviewClassifiesAndBoundsText) {
    write(workspace_ / "photo.PNG", "\x89PNG");
    write(workspace_ / "clip.MOV", "x");
    write(workspace_ / "exact.txt", std::string(524288, 'a'));
    write(workspace_ / "over.txt", std::string(524289, 'a'));
    write(workspace_ / "blob.xyz", std::string("a\0b", 3));
    auto image = read_workspace_file(scope(), at("photo.PNG"));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->content_type, "image");
    EXPECT_EQ(*image->image_src, "data:image/png;base64,iVBORw==");
    EXPECT_EQ(read_workspace_file(scope(), at("clip.MOV"))->video_src, at("clip.MOV"));
    EXPECT_EQ(read_workspace_file(scope(), at("exact.txt"))->text_content->size(), 524288u);
    EXPECT_THAT(*read_workspace_file(scope(), at("over.txt"))->text_content, HasSubstr("too large"));
    EXPECT_EQ(read_workspace_file(scope(), at("blob.xyz"))->content_type, "unsupported");
    EXPECT_THAT(read_workspace_file(scope(), at("docs")).error(), HasSubstr("The target is not a file"));
    EXPECT_THAT(read_workspace_file(scope(), at("nope.txt")).error(), HasSubstr("Failed to read file information"));
}

TEST_F(FileOperationsTest, CreateRenameMoveDelete) {
    auto folder = create_workspace_folder(scope(), workspace_.string(), " notes ");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->name, "notes");
    EXPECT_EQ(folder->kind, "directory");
    auto file = create_workspace_file(scope(), at("notes"), "Plan.MD");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->extension, "md");
    EXPECT_EQ(file->size, 0u);
    EXPECT_THAT(create_workspace_file(scope(), at("notes"), "Plan.MD").error(), HasSubstr("already exists"));
    EXPECT_THAT(create_workspace_folder(scope(), at("notes"), "Plan.MD").error(),
                HasSubstr("A folder with the same name already exists"));

    auto renamed = rename_workspace_entry(scope(), at("notes/Plan.MD"), "plan.md");
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_THAT(rename_workspace_entry(scope(), at("notes/plan.md"), "plan.md").error(), HasSubstr("already exists"));

    auto moved = move_workspace_entry(scope(), at("notes/plan.md"), at("docs"));
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->path, at("docs/plan.md"));
    EXPECT_THAT(move_workspace_entry(scope(), at("docs"), at("docs")).error(), HasSubstr("Cannot move an item into itself"));
    fs::create_directory(workspace_ / "docs" / "sub");
    EXPECT_THAT(move_workspace_entry(scope(), at("docs"), at("docs/sub")).error(), HasSubstr("its own subdirectory"));

    // The link is removed, never its target.
    ASSERT_TRUE(delete_workspace_entry(scope(), at("link_out")));
    EXPECT_TRUE(fs::exists(outside_ / "secret.txt"));
    ASSERT_TRUE(delete_workspace_entry(scope(), at("docs")));
    EXPECT_FALSE(fs::exists(workspace_ / "docs"));
    EXPECT_THAT(delete_workspace_entry(scope(), at("docs")).error(), HasSubstr("The item to delete does not exist"));
}

TEST_F(FileOperationsTest, BatchMovePlansBeforeMoving) {
    write(workspace_ / "x" / "same.txt", "1");
    write(workspace_ / "y" / "same.txt", "2");
    fs::create_directory(workspace_ / "target");
    auto clash = move_workspace_entries(scope(), {at("x/same.txt"), at("y/same.txt")}, at("target"));
    EXPECT_THAT(clash.error(), HasSubstr("duplicate target names"));
    EXPECT_TRUE(fs::exists(workspace_ / "x" / "same.txt"));

    auto moved = move_workspace_entries(scope(), {at("x/same.txt"), at("x"), at("x")}, at("target"));
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_EQ(moved->size(), 1u);  // the file travels with its folder
    EXPECT_EQ((*moved)[0].source_path, at("x"));
    EXPECT_TRUE(fs::exists(workspace_ / "target" / "x" / "same.txt"));
    EXPECT_THAT(move_workspace_entries(scope(), {}, at("target")).error(), HasSubstr("There are no items to move"));
}

TEST_F(FileOperationsTest, RevealOutputFolderException) {
    task_database::MonetizeTask task;
    task.compose_config = util::Json{{"outputDir", " " + outside_.string() + " "}};
    EXPECT_TRUE(is_under_task_output_dir(outside_.string() + "/sub/../secret.txt", workspace_.string(), {task}));
    EXPECT_FALSE(is_under_task_output_dir(home_.path().string() + "/elsewhere", workspace_.string(), {task}));
    task.compose_config = util::Json::object();
    EXPECT_TRUE(is_under_task_output_dir(at(".rudevezivi/media_outputs/a.mp4"), workspace_.string(), {task}));
}

}  // namespace
}  // namespace rudevezivi::workspace

namespace rudevezivi::workspace {
namespace {

TEST(RevealInFileManager, ReportsFailureWhenNoFileManagerAnswers) {
    test_support::TempDir dir;
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    const auto target = dir.path() / "a.txt";
    { std::ofstream(target) << "x"; }
    auto helper = [&](const std::string& body) {
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    };
    test_support::ScopedEnv env;
    env.set("PATH", bin.string()).unset("DBUS_SESSION_BUS_ADDRESS").set("LC_ALL", "en_US.UTF-8");
    struct Case {
        const char* name;
        std::optional<std::string> helper;
        bool ok;
        const char* detail;
    };
    const Case cases[] = {
        {"no helper at all", std::nullopt, false, "xdg-open: "},
        {"helper finds no application", "exit 3", false, "xdg-open exited with status 3"},
        {"helper opens the folder", "exit 0", true, ""},
        {"helper keeps running the application", "exec /bin/sleep 8", true, ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(bin / "xdg-open");
        if (c.helper)
            helper(*c.helper);
        auto revealed = reveal_in_file_manager(target.string());
        EXPECT_EQ(revealed.has_value(), c.ok) << c.name;
        if (!c.ok)
            EXPECT_THAT(revealed.error(), ::testing::AllOf(::testing::HasSubstr("No file manager could show this location"),
                                                           ::testing::HasSubstr(c.detail)))
                << c.name;
    }
}

}  // namespace
}  // namespace rudevezivi::workspace
