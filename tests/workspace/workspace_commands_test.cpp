#include "commands/file_commands.hpp"
#include "commands/workspace_commands.hpp"

#include "workspace/events.hpp"
#include "workspace/unified_timer_bridge.hpp"
#include "workspace/watcher.hpp"
#include "workspace_fixture.hpp"

#include <gmock/gmock.h>

#include <fstream>

namespace rudevezivi::commands {
namespace {

using ::testing::HasSubstr;
using workspace::testing::run;

// The command table over real states and the real unified timer, called as the UI calls it.
class WorkspaceCommandsTest : public workspace::testing::WorkspaceTest {
protected:
    WorkspaceCommandsTest() {
        workspace::reset_hooks_for_tests();
        register_workspace_commands(registry_);
        register_file_commands(registry_);
        set_workspace_states_override(WorkspaceStates{&tasks_, &windows_, &watchers_});
        workspace::set_event_sink([](std::string, util::Json) {});
        workspace::set_window_event_sink([](std::string, std::string, util::Json) { return true; });
    }
    ~WorkspaceCommandsTest() override {
        run(workspace::clear_current_workspace(tasks_, windows_, &watchers_, "main"));
        set_workspace_states_override(std::nullopt);
        workspace::reset_hooks_for_tests();
        workspace::set_event_sink(nullptr);
        workspace::set_window_event_sink(nullptr);
    }
    util::Result<Json> call(const std::string& name, Json args = Json::object(), std::string window = "main") {
        const auto* entry = registry_.find(name);
        EXPECT_NE(entry, nullptr) << name;
        auto holder = std::make_shared<Json>(std::move(args));
        return run([entry, holder, name, window]() -> boost::asio::awaitable<util::Result<Json>> {
            CommandArgs command_args(name, holder.get(), window, nullptr);
            co_return co_await entry->async(std::move(command_args));
        }());
    }

    CommandRegistry registry_;
    workspace::TaskState tasks_;
    workspace::WorkspaceWatcherState watchers_;
};

TEST_F(WorkspaceCommandsTest, OpenBrowseAndEditThroughTheCommandTable) {
    auto second = home_.make_workspace("second");
    EXPECT_EQ(*call("get_current_workspace", {}, "fresh"), Json(nullptr));
    ASSERT_TRUE(call("set_current_workspace", {{"path", second.string()}}));
    EXPECT_EQ(*call("get_current_workspace"), Json(second.string()));
    EXPECT_EQ(*call("check_workspace_initialized", {{"path", second.string()}}), Json(true));
    EXPECT_EQ(*call("check_directory_exists", {{"path", (second / "nope").string()}}), Json(false));

    auto created = call("create_workspace_file", {{"parentPath", second.string()}, {"name", "Plan.MD"}});
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->dump(), fmt::format(R"({{"path":"{}","name":"Plan.MD","kind":"file","extension":"md","size":0,)"
                                           R"("modified_at":{},"has_children":false}})",
                                           (second / "Plan.MD").string(), (*created)["modified_at"].dump()));
    auto listed = call("list_workspace_directory", {{"path", second.string()}, {"showHiddenFiles", false}});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["name"], "Plan.MD");

    auto missing = call("list_workspace_directory", {{"path", second.string()}});
    EXPECT_EQ(missing.error(), "invalid args `showHiddenFiles` for command `list_workspace_directory`: command "
                               "list_workspace_directory missing required key showHiddenFiles");
    auto elsewhere = call("read_workspace_file", {{"path", (workspace_ / ".rudevezivi.json").string()}});
    EXPECT_EQ(elsewhere.error(), "The target path is outside the current workspace");

    auto recent = call("get_recent_workspaces");
    ASSERT_TRUE(recent);
    EXPECT_EQ((*recent)[0]["path"], second.string());
    EXPECT_TRUE(call("delete_recent_workspace", {{"path", second.string()}}));
    EXPECT_TRUE(call("get_recent_workspaces")->empty());
}

TEST_F(WorkspaceCommandsTest, OpeningNeverCreatesAndKeepsBadPathsOutOfRecent) {
    auto file = workspace_ / "notes.txt";
    { std::ofstream(file) << "x"; }
    const Json before = *call("get_current_workspace");
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {(workspace_ / "typo" / "deeper").string(), "The workspace folder does not exist"},
        {"relative/folder", "The workspace path must be absolute"},
        {file.string(), "The workspace path is not a folder"},
    };
    for (const auto& c : cases) {
        auto opened = call("set_current_workspace", {{"path", c.path}});
        ASSERT_FALSE(opened) << c.path;
        EXPECT_THAT(opened.error(), HasSubstr(c.message)) << c.path;
        EXPECT_THAT(opened.error(), HasSubstr(c.path));
    }
    EXPECT_FALSE(std::filesystem::exists(workspace_ / "typo"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "relative"));
    EXPECT_TRUE(call("get_recent_workspaces")->empty());
    EXPECT_EQ(*call("get_current_workspace"), before);
}

TEST_F(WorkspaceCommandsTest, OpeningStartsTheUnifiedTimerWithStoredTaskTimers) {
    {
        std::filesystem::create_directories(workspace_ / ".rudevezivi");
        auto db = task_database::TaskDatabase::open(task_database::TaskDatabase::database_path(workspace_));
        ASSERT_TRUE(db);
        task_database::TaskConfigInput input;
        input.name = "Twice daily";
        input.type = "scheduled";
        input.schedule_mode = "crontab";
        input.schedules = {"0 0 8 * * *", "0 0 20 * * *"};
        ASSERT_TRUE(db->create_task(input));
    }
    ASSERT_TRUE(call("set_current_workspace", {{"path", workspace_.string()}}));
    auto ids = run([this]() -> boost::asio::awaitable<std::vector<std::string>> {
        auto guard = co_await tasks_.get_context();
        std::vector<std::string> found;
        if (auto* timer = workspace::unified_timer_of(*guard.get()))
            for (const auto& info : timer->manager().get_status().timers)
                found.push_back(info.id);
        co_return found;
    }());
    EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](const std::string& id) { return id.starts_with("task-"); }), 2);
}

TEST_F(WorkspaceCommandsTest, WatcherCommandsCheckTheWindowsWorkspace) {
    EXPECT_EQ(call("start_workspace_watcher", {{"path", workspace_.string()}}, "nowhere").error(),
              "No workspace is currently selected");
    std::filesystem::create_directories(workspace_ / "sub");
    EXPECT_THAT(call("start_workspace_watcher", {{"path", (workspace_ / "sub").string()}}).error(),
                HasSubstr("does not match the current window's workspace"));
    ASSERT_TRUE(call("start_workspace_watcher", {{"path", workspace_.string() + "/"}}));
    EXPECT_TRUE(watchers_.has_watcher("main"));
    EXPECT_EQ(*call("stop_workspace_watcher"), Json(nullptr));
    EXPECT_FALSE(watchers_.has_watcher("main"));
    EXPECT_EQ(*call("stop_workspace_watcher"), Json(nullptr));
}

}  // namespace
}  // namespace rudevezivi::commands
