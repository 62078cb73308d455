#include "workspace/watcher.hpp"

#include "workspace/events.hpp"
#include "workspace_fixture.hpp"

#include <gmock/gmock.h>

#include <condition_variable>
#include <deque>

namespace rudevezivi::workspace {
namespace {

using testing::WorkspaceTest;

// Collects the events the watcher sends to window "main".
class WatcherTest : public WorkspaceTest {
protected:
    WatcherTest() {
        set_window_event_sink([this](std::string label, std::string event, util::Json payload) {
            if (label != "main")
                return false;
            std::lock_guard lock(mutex_);
            received_.push_back(event + " " + payload.dump());
            arrived_.notify_all();
            return true;
        });
    }
    ~WatcherTest() override {
        watchers_.stop_for_window("main", std::nullopt);
        set_window_event_sink(nullptr);
    }
    // Waits for the next event; nullopt after the deadline.
    std::optional<std::string> next(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, deadline, [&] { return !received_.empty(); }))
            return std::nullopt;
        auto event = received_.front();
        received_.pop_front();
        return event;
    }
    void drain() {
        while (next(std::chrono::milliseconds(250))) {
        }
    }
    void start() {
        auto handle = create_workspace_watcher("main", workspace_.string());
        ASSERT_TRUE(handle) << handle.error();
        watchers_.replace_for_window("main", workspace_.string(), std::move(*handle));
    }

    WorkspaceWatcherState watchers_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> received_;
};

TEST_F(WatcherTest, ReportsCreateRenameDeleteButNotDataFolder) {
    fs::create_directories(workspace_ / ".rudevezivi");
    fs::create_directories(workspace_ / "nested");
    start();
    const std::string expected = "workspace-fs-changed {\"workspacePath\":\"" + workspace_.string() + "\"}";
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"create", [&] { write(workspace_ / "a.txt", "x"); }},
        {"rename", [&] { fs::rename(workspace_ / "a.txt", workspace_ / "b.txt"); }},
        {"delete", [&] { fs::remove(workspace_ / "b.txt"); }},
        {"nested create", [&] { write(workspace_ / "nested" / "deep.txt", "x"); }},
        {"new folder content", [&] {
             fs::create_directories(workspace_ / "fresh");
             drain();
             write(workspace_ / "fresh" / "inside.txt", "x");
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        EXPECT_EQ(next(), expected);
        drain();
    }
    write(workspace_ / ".rudevezivi" / "rudevezivi.db", "x");
    EXPECT_EQ(next(std::chrono::milliseconds(500)), std::nullopt);
}

TEST_F(WatcherTest, RestartKeepsOneWatcherAndStopIsQuiet) {
    start();
    start();
    EXPECT_TRUE(watchers_.has_watcher("main"));
    watchers_.stop_for_window("main", workspace_.string());
    EXPECT_FALSE(watchers_.has_watcher("main"));
    write(workspace_ / "after-stop.txt", "x");
    EXPECT_EQ(next(std::chrono::milliseconds(500)), std::nullopt);
    watchers_.stop_for_window("main", std::nullopt);  // nothing to stop: no failure

    EXPECT_THAT(create_workspace_watcher("main", (workspace_ / "missing").string()).error(),
                ::testing::HasSubstr("Failed to resolve the workspace directory"));
    write(workspace_ / "file.txt", "x");
    EXPECT_THAT(create_workspace_watcher("main", (workspace_ / "file.txt").string()).error(),
                ::testing::HasSubstr("Not a directory"));
}

TEST(WatcherFilterTest, DataFolderChangesAreNotReported) {
    const fs::path root = "/w/ws";
    EXPECT_TRUE(should_emit_workspace_fs_event({"/w/ws/.rudevezivi.json"}, root));
    EXPECT_TRUE(should_emit_workspace_fs_event({"/w/ws"}, root));
    EXPECT_FALSE(should_emit_workspace_fs_event({"/w/ws/.rudevezivi/logs/x.log"}, root));
    EXPECT_FALSE(should_emit_workspace_fs_event({"/w/ws2/a"}, root));
    EXPECT_FALSE(should_emit_workspace_fs_event({}, root));
    EXPECT_TRUE(should_emit_workspace_fs_event({"/w/ws/.rudevezivi/db", "/w/ws/src/a"}, root));
}

}  // namespace
}  // namespace rudevezivi::workspace
