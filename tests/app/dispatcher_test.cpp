#include "shell/recording_shell.hpp"

#include "runtime/runtime.hpp"
#include "app/application.hpp"
#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app_context/app_config.hpp"
#include "app_context/asset_table.hpp"
#include "shell/app_window.hpp"
#include "temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

namespace rudevezivi::app {
namespace {

using commands::CommandArgs;
using testing::HasSubstr;
using util::Json;

TEST(CommandTableTest, HoldsEachNameOnce) {
    std::set<std::string_view> names;
    std::size_t async_count = 0;
    for (const auto& entry : command_table()) {
        EXPECT_TRUE(names.insert(entry.name).second) << "duplicate " << entry.name;
        async_count += entry.async;
    }
    EXPECT_EQ(names.size(), 309u);
    EXPECT_EQ(async_count, 281u);
}

TEST(CommandTableTest, RegisteredHandlersMatchTheTable) {
    test_support::TempHome home;
    auto registry = build_command_registry();
    for (const auto& name : registry.names()) {
        SCOPED_TRACE(name);
        auto it = std::find_if(command_table().begin(), command_table().end(),
                               [&](const auto& entry) { return entry.name == name; });
        ASSERT_NE(it, command_table().end()) << "handler for a name the UI never sends";
        const auto* handler = registry.find(name);
        // A synchronous handler for an async command still works (it runs in a task), but an
        // async handler for a synchronous command would stop answering inline.
        if (!it->async) {
            EXPECT_TRUE(handler->sync) << "table says synchronous";
        }
    }
    EXPECT_NE(registry.find("get_app_version"), nullptr);
}

// A dispatcher over handlers that report what they read.
class DispatcherTest : public testing::Test {
protected:
    DispatcherTest() {
        (void)shell_.create_window(shell::WindowSpec{"main"});
        app_.manage(std::make_shared<shell::app_window::AppWindowState>());
        commands::CommandRegistry registry;
        registry.add_async("get_task_detail", [](CommandArgs args) -> boost::asio::awaitable<util::Result<Json>> {
            auto id = args.required<std::string>("taskId");
            if (!id)
                co_return util::fail(id.error());
            co_return Json{{"taskId", *id}};
        });
        registry.add_async("cancel_ai_message", [](CommandArgs args) -> boost::asio::awaitable<util::Result<Json>> {
            auto id = args.optional<std::string>("sessionId");
            if (!id)
                co_return util::fail(id.error());
            co_return *id ? Json(**id) : Json("none");
        });
        registry.add_async("remove_workspace_rule_v2", [](CommandArgs args) -> boost::asio::awaitable<util::Result<Json>> {
            auto index = args.required<std::size_t>("ruleIndex");
            if (!index)
                co_return util::fail(index.error());
            co_return Json(*index);
        });
        registry.add_sync("get_app_env", [](const CommandArgs&) -> util::Result<Json> { return Json(nullptr); });
        registry.add_sync("read_local_prompt_template", [](const CommandArgs& args) -> util::Result<Json> {
            auto id = RDZ_TRY(args.required<std::string>("id"));
            return Json{{"id", id}, {"window", args.window_label()}, {"hasApp", args.app() != nullptr}};
        });
        dispatcher_ = std::make_unique<Dispatcher>(std::move(registry), app_);
    }

    // Dispatches and waits for the answer; nullopt when the name was not taken.
    std::optional<util::Result<Json>> call(std::string name, std::optional<Json> args) {
        auto promise = std::make_shared<std::promise<util::Result<Json>>>();
        auto future = promise->get_future();
        shell::InvokeCall invoke{std::move(name), std::move(args), "workspace-1", true,
                                 [promise](util::Result<Json> result) { promise->set_value(std::move(result)); }};
        if (!dispatcher_->dispatch(invoke))
            return std::nullopt;
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return util::Result<Json>(util::fail("no answer"));
        return future.get();
    }

    test_support::TempHome home_;
    test_support::RecordingShell shell_;
    runtime::Runtime runtime_{runtime::RuntimeOptions{2, 1}};
    shell::AppHandle app_{shell_, runtime_};
    std::unique_ptr<Dispatcher> dispatcher_;
};

struct DispatchCase {
    const char* name;
    const char* command;
    const char* args;  // null: a bytes payload
    const char* want_ok;
    const char* want_err;
};

TEST_F(DispatcherTest, ReadsArgumentsByKey) {
    const DispatchCase cases[] = {
        {"MissingRequired", "get_task_detail", "{}", nullptr,
         "invalid args `taskId` for command `get_task_detail`: command get_task_detail missing required key taskId"},
        {"WrongType", "get_task_detail", R"({"taskId":5})", nullptr,
         "invalid args `taskId` for command `get_task_detail`: "},
        {"ExtraKeysIgnored", "get_task_detail", R"({"taskId":"t1","other":[1]})", R"({"taskId":"t1"})", nullptr},
        {"OptionalNull", "cancel_ai_message", R"({"sessionId":null})", R"("none")", nullptr},
        {"OptionalAbsent", "cancel_ai_message", "{}", R"("none")", nullptr},
        {"OptionalGiven", "cancel_ai_message", R"({"sessionId":"s1"})", R"("s1")", nullptr},
        {"NegativeUnsigned", "remove_workspace_rule_v2", R"({"ruleIndex":-1})", nullptr,
         "invalid args `ruleIndex` for command `remove_workspace_rule_v2`"},
        {"BytesPayload", "get_task_detail", nullptr, nullptr,
         "command get_task_detail expected a value for key taskId but the IPC call used a bytes payload"},
        {"UnitResult", "get_app_env", "{}", "null", nullptr},
        {"SyncWithInjectedValues", "read_local_prompt_template", R"({"id":"p"})",
         R"({"id":"p","window":"workspace-1","hasApp":true})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call(c.command, c.args ? std::optional<Json>(Json::parse(c.args)) : std::nullopt);
        ASSERT_TRUE(answer.has_value());
        if (c.want_ok) {
            ASSERT_TRUE(*answer) << answer->error();
            EXPECT_EQ(util::to_compact_json(**answer), c.want_ok);
        } else {
            ASSERT_FALSE(*answer);
            EXPECT_THAT(answer->error(), HasSubstr(c.want_err));
        }
    }
}

TEST_F(DispatcherTest, OnlyExactTableNamesAreTaken) {
    for (const char* name : {"Get_Task_Detail", "get_task_detail ", "", "plugin:window|close", "no_such_command"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(call(name, Json::object()).has_value());
    }
}

TEST_F(DispatcherTest, CommandsWithoutAFeatureSayNotAvailableYet) {
    auto answer = call("list_ai_session_states", Json::object());
    ASSERT_TRUE(answer.has_value()) << "a table name is always taken";
    ASSERT_FALSE(*answer);
    EXPECT_THAT(answer->error(), HasSubstr("list_ai_session_states"));
    auto sync_answer = call("get_app_version", Json::object());  // synchronous and not registered here
    ASSERT_TRUE(sync_answer.has_value());
    EXPECT_FALSE(*sync_answer);
}

TEST_F(DispatcherTest, SynchronousCommandsAnswerBeforeDispatchReturns) {
    bool answered = false;
    shell::InvokeCall invoke{"get_app_env", Json::object(), "main", true, [&](util::Result<Json>) { answered = true; }};
    ASSERT_TRUE(dispatcher_->dispatch(invoke));
    EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace rudevezivi::app

namespace rudevezivi::app {
namespace {

// The shell's own commands through the real registry.
class AppCommandsTest : public testing::Test {
protected:
    AppCommandsTest() {
        (void)shell_.create_window(shell::WindowSpec{"main"});
        app_.manage(state_);
        app_.set_context(&*context_);
        dispatcher_ = std::make_unique<Dispatcher>(build_command_registry(), app_);
    }
    util::Result<Json> call(const char* name) {
        auto promise = std::make_shared<std::promise<util::Result<Json>>>();
        auto future = promise->get_future();
        shell::InvokeCall invoke{name, Json::object(), "main", true,
                                 [promise](util::Result<Json> result) { promise->set_value(std::move(result)); }};
        EXPECT_TRUE(dispatcher_->dispatch(invoke));
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return util::fail("no answer");
        return future.get();
    }

    test_support::TempHome home_;
    test_support::RecordingShell shell_;
    runtime::Runtime runtime_{runtime::RuntimeOptions{2, 2}};
    shell::AppHandle app_{shell_, runtime_};
    std::shared_ptr<shell::app_window::AppWindowState> state_ = std::make_shared<shell::app_window::AppWindowState>();
    app_context::EmbeddedAssets assets_;
    util::Result<app_context::AppContext> context_ = app_context::build_context(assets_);
    std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(AppCommandsTest, VersionEnvironmentAndCloseProtocol) {
    EXPECT_EQ(call("get_app_version").value_or(Json()), "0.12.8");
    EXPECT_EQ(call("get_app_env").value_or(Json()), "prod");

    state_->close_request_pending = true;
    EXPECT_EQ(call("cancel_close_request").value_or(Json(1)), nullptr);
    EXPECT_FALSE(state_->close_request_pending);

    state_->close_request_pending = true;
    EXPECT_EQ(call("hide_to_tray").value_or(Json(1)), nullptr);
    EXPECT_FALSE(*shell_.is_visible("main"));
    EXPECT_FALSE(state_->close_request_pending);
    EXPECT_EQ(call("show_main_window_command").value_or(Json(1)), nullptr);
    EXPECT_TRUE(*shell_.is_visible("main"));

    EXPECT_EQ(call("quit_application_command").value_or(Json(1)), nullptr);
    EXPECT_TRUE(state_->quitting);
}

TEST_F(AppCommandsTest, EnvironmentCheckAnswersTheStatusRecord) {
    auto status = call("check_x_api_environment");
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(status->contains("python") && status->contains("xdk") && status->contains("x_api_ready"));
    EXPECT_EQ(status->begin().key(), "python");
    if ((*status)["python"]["kind"] != "ready") {
        EXPECT_EQ((*status)["xdk"]["kind"], "skipped");
    }
}

}  // namespace
}  // namespace rudevezivi::app
