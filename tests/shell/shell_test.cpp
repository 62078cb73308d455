#include "shell/recording_shell.hpp"

#include "app_context/app_config.hpp"
#include "app_context/asset_table.hpp"
#include "app_context/local_files.hpp"
#include "shell/app_events.hpp"
#include "shell/app_window.hpp"
#include "shell/invoke_router.hpp"
#include "temp_home.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <gtest/gtest.h>

namespace rudevezivi::shell {
namespace {

using test_support::RecordingShell;
using testing::HasSubstr;

struct Fixture {
    test_support::TempHome home;
    RecordingShell shell;
    runtime::Runtime runtime{runtime::RuntimeOptions{1, 1}};
    AppHandle app{shell, runtime};
    std::shared_ptr<app_window::AppWindowState> state = std::make_shared<app_window::AppWindowState>();
    Fixture() {
        app.manage(state);
        (void)shell.create_window(WindowSpec{"main"});
    }
};

TEST(AppEventsTest, EventNamesAllowOnlyTheShellAlphabet) {
    struct Case {
        const char* name;
        bool valid;
    };
    const Case cases[] = {{"app-close-requested", true}, {"storage-scan://progress", true}, {"a_b:c/D9", true},
                          {"bad name", false},          {"", false},                       {"emoji-\xF0\x9F\x98\x80", false},
                          {"dot.ted", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app_events::is_valid_event_name(c.name), c.valid);
    }
}

TEST(AppEventsTest, PublishDeliversPayloadsAndDropsInvalidNames) {
    Fixture f;
    app_events::publish(f.app, "bad name", app_events::TaskChangedPayload{"t1"});
    app_events::publish(f.app, "app-close-requested");
    app_events::publish_vorizevovid_instances_changed(f.app, 0);
    app_events::XOAuthAccountSyncedPayload synced{"42", "neo", "Neo"};
    synced.connection_status = "online";
    app_events::publish_x_oauth_account_synced(f.app, synced);
    app_events::publish_xhs_account_synced(f.app, "x1", "offline", "inst");

    auto events = f.shell.events();
    ASSERT_EQ(events.size(), 4u);  // the invalid name never reached the shell
    EXPECT_EQ(events[0].name, "app-close-requested");
    EXPECT_TRUE(events[0].payload.is_null());
    EXPECT_EQ(events[1].payload["instanceCount"], 0);
    EXPECT_TRUE(events[1].payload["changedAt"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(util::to_compact_json(events[2].payload),
              R"({"twitterId":"42","xUsername":"neo","xDisplayName":"Neo","xAvatarUrl":null,"connectionStatus":"online",)"
              R"("followersCount":null,"followingCount":null,"tweetCount":null,"listedCount":null})");
    EXPECT_EQ(util::to_compact_json(events[3].payload), R"({"xhsUserId":"x1","connectionStatus":"offline","instanceId":"inst"})");
}

TEST(AppEventsTest, SecondRegistrationKeepsTheFirstHandle) {
    Fixture first;
    Fixture second;
    app_events::register_app_handle(first.app);
    app_events::register_app_handle(second.app);
    EXPECT_EQ(app_events::app_handle(), &first.app);
}

TEST(AppWindowTest, CloseRequestsAskTheUiOncePerPendingRequest) {
    Fixture f;
    EXPECT_FALSE(app_window::handle_close_request(f.app, "main")) << "no interceptor yet: the window closes";
    ASSERT_TRUE(app_window::attach_close_interceptor(f.app));
    EXPECT_TRUE(app_window::handle_close_request(f.app, "main"));
    EXPECT_TRUE(app_window::handle_close_request(f.app, "main"));
    EXPECT_EQ(f.shell.events().size(), 1u) << "the duplicate is swallowed";
    f.state->close_request_pending = false;  // what cancel_close_request does
    EXPECT_TRUE(app_window::handle_close_request(f.app, "main"));
    EXPECT_EQ(f.shell.events().size(), 2u);
    EXPECT_FALSE(app_window::handle_close_request(f.app, "workspace-1")) << "other windows close normally";
    f.state->quitting = true;
    EXPECT_FALSE(app_window::handle_close_request(f.app, "main"));
    EXPECT_EQ(f.shell.events().size(), 2u);
}

TEST(AppWindowTest, HideAndShowClearThePendingRequest) {
    Fixture f;
    f.state->close_request_pending = true;
    ASSERT_TRUE(app_window::hide_main_window(f.app));
    EXPECT_FALSE(f.state->close_request_pending);
    EXPECT_FALSE(*f.shell.is_visible("main"));
    (void)f.shell.minimize("main");
    f.state->close_request_pending = true;
    ASSERT_TRUE(app_window::show_main_window(f.app));
    EXPECT_FALSE(f.state->close_request_pending);
    EXPECT_TRUE(*f.shell.is_visible("main"));
    EXPECT_FALSE(*f.shell.is_minimized("main"));
    ASSERT_TRUE(f.shell.destroy("main"));
    auto missing = app_window::show_main_window(f.app);
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), testing::AnyOf(HasSubstr("main window does not exist"), HasSubstr("主窗口不存在")));
}

TEST(AppWindowTest, FitTakesNinetyPercentWithMinimumsCentred) {
    struct Case {
        MonitorInfo monitor;
        app_window::WindowFit want;
    };
    const Case cases[] = {
        {{0, 0, 1280, 800, 1.0}, {1152, 720, 64, 40, 1280, 800, 0, 0}},
        {{0, 0, 1000, 700, 1.0}, {1024, 680, -12, 10, 1000, 700, 0, 0}},
        {{0, 0, 2560, 1600, 2.0}, {1152, 720, 64, 40, 1280, 800, 0, 0}},
        {{1920, 0, 1920, 1080, 1.0}, {1728, 972, 2016, 54, 1920, 1080, 1920, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.monitor.width << "x" << c.monitor.height << "@" << c.monitor.scale_factor);
        auto got = app_window::compute_window_fit(c.monitor);
        EXPECT_EQ(got.width, c.want.width);
        EXPECT_EQ(got.height, c.want.height);
        EXPECT_EQ(got.x, c.want.x);
        EXPECT_EQ(got.y, c.want.y);
        EXPECT_EQ(got.screen_x, c.want.screen_x);
    }
}

TEST(AppWindowTest, OffscreenWindowsAreShrunkAndCentred) {
    const Rect screen{0, 0, 1440, 900};
    struct Case {
        const char* name;
        Rect window;
        std::optional<Rect> want;
    };
    const Case cases[] = {
        {"Inside", {100, 100, 800, 600}, std::nullopt},
        {"ExactlyTheArea", {0, 0, 1440, 900}, std::nullopt},
        {"OnUnpluggedDisplay", {2000, 100, 800, 600}, Rect{320, 150, 800, 600}},
        {"LargerThanScreen", {-10, 0, 1600, 1000}, Rect{0, 0, 1440, 900}},
        {"HangingOffTheBottom", {100, 500, 800, 600}, Rect{320, 150, 800, 600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app_window::bring_on_screen(WindowFrames{c.window, screen}), c.want);
    }
}

// The host of the router tests: knows one command.
class EchoHost final : public ShellHost {
public:
    util::Result<void> on_setup() override { return {}; }
    bool on_command(InvokeCall& call) override {
        if (call.command != "echo")
            return false;
        call.respond(call.args.value_or(Json(nullptr)));
        return true;
    }
    bool on_close_requested(std::string_view) override { return false; }
    void on_menu_event(std::string_view) override {}
    void on_run_event(RunEvent) override {}
};

struct RouterCase {
    const char* name;
    const char* command;
    const char* args;
    const char* window;
    bool local;
    const char* want_ok;   // compact JSON of the answer, or null when an error is expected
    const char* want_err;  // substring of the error
};

TEST(InvokeRouterTest, ChecksCapabilitiesBeforeRunningOperations) {
    test_support::TempHome home;
    const RouterCase cases[] = {
        {"AppCommand", "echo", R"({"a":1})", "main", true, R"({"a":1})", nullptr},
        {"UnknownCommand", "Echo", "{}", "main", true, nullptr, "Command Echo not found"},
        {"RemotePageCommand", "echo", "{}", "main", false, nullptr, "Command echo not allowed by ACL"},
        {"WindowSetterRefused", "plugin:window|set_title", "{}", "main", true, nullptr,
         "Command plugin:window|set_title not allowed by ACL"},
        {"TitleAllowed", "plugin:window|title", "{}", "main", true, R"("Rudevezivi")", nullptr},
        {"WorkspaceWindowMayMinimize", "plugin:window|minimize", R"({"label":"main"})", "workspace-7", true, "null",
         nullptr},
        {"ForeignWindowRefused", "plugin:window|minimize", "{}", "settings", true, nullptr, "not allowed by ACL"},
        {"MessageDialogRefused", "plugin:dialog|message", "{}", "main", true, nullptr, "not allowed by ACL"},
        {"UnknownNamespace", "plugin:fs|read", "{}", "main", true, nullptr, "not allowed by ACL"},
        {"FileTargetRefused", "plugin:shell|open", R"({"path":"file:///etc/passwd"})", "main", true, nullptr,
         "failed regex validation"},
        {"WebLinkOpened", "plugin:shell|open", R"({"path":"https://example.com/x"})", "main", true, "null", nullptr},
        {"BadEventName", "plugin:event|emit", R"({"event":"no spaces"})", "main", true, nullptr, "Event name"},
        {"PathJoin", "plugin:path|join", R"({"paths":["/a","b/../c"]})", "main", true, R"("/a/c")", nullptr},
    };
    auto assets = app_context::EmbeddedAssets();
    auto context = app_context::build_context(assets);
    ASSERT_TRUE(context) << context.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingShell shell;
        (void)shell.create_window(WindowSpec{"main", "index.html", "Rudevezivi"});
        EchoHost host;
        std::optional<util::Result<Json>> answer;
        InvokeCall call{c.command, Json::parse(c.args), c.window, c.local,
                        [&](util::Result<Json> result) { answer = std::move(result); }};
        route_invoke(shell, host, *context, std::move(call));
        ASSERT_TRUE(answer.has_value()) << "every call is answered";
        if (c.want_ok) {
            ASSERT_TRUE(*answer) << answer->error();
            EXPECT_EQ(util::to_compact_json(**answer), c.want_ok);
        } else {
            ASSERT_FALSE(*answer);
            EXPECT_THAT(answer->error(), HasSubstr(c.want_err));
        }
    }
}

TEST(InvokeRouterTest, OpensOnlyHarmlessFilesOfTheOpenWorkspaceWithTheSystem) {
    test_support::TempDir dir;
    const auto ws = dir.path() / "ws";
    std::filesystem::create_directories(ws);
    for (const char* name : {"clip.mp4", "run.sh", "page.html", "my notes.md"})
        std::ofstream(ws / name) << "x";
    std::ofstream(dir.path() / "outside.pdf") << "x";
    const auto root = std::filesystem::canonical(ws);
    app_context::set_local_file_guard([root](const std::filesystem::path& file) {
        auto relative = file.lexically_relative(root);
        return !relative.empty() && *relative.begin() != "..";
    });
    auto assets = app_context::EmbeddedAssets();
    auto context = app_context::build_context(assets);
    ASSERT_TRUE(context);
    struct Case {
        std::filesystem::path path;
        bool opened;
        std::string uri = {};
    };
    const Case cases[] = {{ws / "clip.mp4", true, "file://" + (root / "clip.mp4").string()},
                          {ws / "my notes.md", true, "file://" + (root / "my%20notes.md").string()},
                          {ws / "run.sh", false},
                          {ws / "page.html", false},
                          {dir.path() / "outside.pdf", false},
                          {ws / ".." / "outside.pdf", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        RecordingShell shell;
        EchoHost host;
        std::optional<util::Result<Json>> answer;
        route_invoke(shell, host, *context,
                     InvokeCall{"plugin:shell|open_local", Json{{"path", c.path.string()}}, "main", true,
                                [&](util::Result<Json> result) { answer = std::move(result); }});
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->has_value(), c.opened);
        EXPECT_EQ(shell.opened(), c.opened ? std::vector<std::string>{c.uri} : std::vector<std::string>{});
    }
    app_context::set_local_file_guard(nullptr);
}

TEST(InvokeRouterTest, PageEventsAreBroadcast) {
    auto assets = app_context::EmbeddedAssets();
    auto context = app_context::build_context(assets);
    ASSERT_TRUE(context);
    RecordingShell shell;
    EchoHost host;
    route_invoke(shell, host, *context,
                 InvokeCall{"plugin:event|emit", Json{{"event", "rudevezivi-refresh"}, {"payload", {{"k", 1}}}}, "main",
                            true, [](util::Result<Json>) {}});
    auto events = shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "rudevezivi-refresh");
    EXPECT_EQ(events[0].payload["k"], 1);
}

}  // namespace
}  // namespace rudevezivi::shell
