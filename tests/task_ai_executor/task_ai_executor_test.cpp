// Unattended task runs: butler targets, the final status, the transcript recorder, the shell
// refusals and the small helpers the run relies on.
#include "task_ai_executor/butler.hpp"
#include "task_ai_executor/recorder.hpp"
#include "task_ai_executor/task_ai_executor.hpp"

#include "services/ai_config.hpp"

#include "scoped_env.hpp"
#include "temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace rudevezivi::task_ai_executor {
namespace {

using task_database::StoredToolCall;
using task_database::Task;
using task_database::TextItem;
using task_database::ThinkingItem;
using task_database::ToolItem;
using util::Json;

template <class T>
T run_here(boost::asio::awaitable<T> work) {
    auto future = boost::asio::co_spawn(runtime::global().make_strand(), std::move(work), boost::asio::use_future);
    return future.get();
}

Task task_with(std::optional<std::string> tags, std::optional<std::string> description = std::nullopt) {
    Task task;
    task.id = "t1";
    task.tags = std::move(tags);
    task.description = std::move(description);
    return task;
}

class TaskAiExecutorDb : public testing::Test {
protected:
    void SetUp() override {
        workspace_ = home_.make_workspace();
        std::filesystem::create_directories(workspace_ / ".rudevezivi");
        auto db = task_database::TaskDatabase::open(task_database::TaskDatabase::database_path(workspace_));
        ASSERT_TRUE(db) << db.error().message;
        database_ = unified_timer::SharedTaskDatabase::own(std::move(*db));
    }
    template <class F>
    auto with_db(F fn) {
        return run_here(database_->run("test", std::move(fn)));
    }
    test_support::TempHome home_;
    test_support::ScopedEnv language_{"RUDEVEZIVI_LANGUAGE", "en-US"};
    std::filesystem::path workspace_;
    std::shared_ptr<unified_timer::SharedTaskDatabase> database_;
};

TEST(TaskAiHelpers, ButlerTagsIdsTimeoutsAndLogSummaries) {
    struct Case {
        std::optional<std::string> tags;
        bool butler;
    };
    for (const auto& c : std::vector<Case>{{R"(["butler"])", true},
                                           {R"(["x","butler"])", true},
                                           {R"(["Butler"])", false},
                                           {"butler", false},
                                           {std::nullopt, false},
                                           {R"({"butler":1})", false}})
        EXPECT_EQ(is_butler_task(task_with(c.tags)), c.butler) << c.tags.value_or("(none)");

    EXPECT_EQ(task_session_id("abc", 1), "task-session-abc-run-1");
    EXPECT_EQ(task_session_code("abc", 1), "task-abc-run-1");
    EXPECT_EQ(task_session_code("0123456789abcdef0123456789abcdef0123", 7), "task-01234567-run-7");

    struct Timeout {
        std::optional<std::int64_t> given;
        std::int64_t secs;
    };
    for (const auto& c : std::vector<Timeout>{{std::nullopt, 600}, {0, 1}, {-5, 1}, {1, 1}, {900, 900}, {3600, 1800}})
        EXPECT_EQ(task_timeout_secs(c.given), c.secs) << c.given.value_or(-999);

    const std::string exact(1200, 'a');
    EXPECT_EQ(summarize_prompt_for_logs("  " + exact + "\n"), exact);
    std::string long_text;
    for (int i = 0; i < 2500; ++i)
        long_text += "\xE4\xBD\xA0" "b";  // 5000 characters, 10000 bytes
    const auto summary = summarize_prompt_for_logs(long_text);
    EXPECT_TRUE(summary.ends_with("\n... [truncated, total_chars=5000]")) << summary.substr(summary.size() - 60);
    EXPECT_EQ(summary.size(), 600u * 4 + std::string("\n... [truncated, total_chars=5000]").size());
}

TEST(TaskAiHelpers, UnattendedShellRefusesSudoHoweverItIsWritten) {
    TaskWorkspaceFullAccessPermissionHandler handler;
    struct Case {
        std::string tool;
        std::optional<std::string> command;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"Bash", "sudo ls -l", false},
        {"Bash", "   sudo", false},
        {"Bash", "/usr/bin/sudo ls", false},
        {"Bash", "env sudo ls", false},
        {"Bash", "env -i PATH=/bin sudo id", false},
        {"Bash", "sudo\tls", false},
        {"Bash", "ls && sudo rm x", false},
        {"Bash", "bash -c 'sudo id'", false},
        {"Bash", "sh -lc \"echo hi; sudo id\"", false},
        {"Bash", "nohup timeout 5 sudo reboot", false},
        {"Bash", "rm -rf /", false},  // rated Critical by the classifier
        {"Bash", "sudoers-check --help", true},
        {"Bash", "grep sudo /etc/group", true},
        {"Bash", "echo hello", true},
        {"Bash", "   ", true},
        {"Bash", std::nullopt, true},
        {"Write", "sudo", true},
    };
    for (const auto& c : cases) {
        radaviz::core::PermissionRequest request;
        request.tool_name = c.tool;
        request.path = c.command;
        const auto checked = handler.check_permission(request);
        EXPECT_EQ(checked.is_allowed(), c.allowed) << c.tool << ": " << c.command.value_or("(none)");
        EXPECT_FALSE(checked.is_ask());
        EXPECT_EQ(handler.request_permission(request), checked);
    }
}

StoredToolCall call(std::string tool, std::string status, std::optional<std::string> output,
                    std::optional<std::string> input = std::nullopt) {
    StoredToolCall c;
    c.tool = std::move(tool);
    c.status = std::move(status);
    c.output = std::move(output);
    c.input = std::move(input);
    return c;
}

TEST_F(TaskAiExecutorDb, FinalStatusFollowsWhatThePublishAndMessageToolsAchieved) {
    const std::string xhs_in = R"({"platforms":["xhs"]})";
    const std::string dy_in = R"({"platforms":["dy"]})";
    const auto butler = task_with(R"(["butler"])", R"(post it <!-- CONFIG: {"prompt":"post it","targets":[{"platform":"xiaohongshu","accounts":[{"accountId":"u1","screenName":"me"}]}]} -->)");
    const auto plain = task_with(std::nullopt, "do it");
    struct Case {
        std::string name;
        std::string status;
        std::vector<StoredToolCall> calls;
        const Task* task;
        std::string want_status;
        std::optional<std::string> want_error;
        bool want_notice = false;
    };
    const std::vector<Case> cases{
        {"timeout passes through", "timeout", {}, &plain, "timeout", std::nullopt},
        {"plain task without publishing", "success", {}, &plain, "success", std::nullopt},
        {"butler that never published, account not managed", "success", {}, &butler, "failure",
         "Publish failed: the target account is not connected or not signed in on the web. Bind the target account in "
         "Accounts and make sure the corresponding social platform is signed in in the browser."},
        {"fails then succeeds on one target", "success",
         {call("PublishToPlatform", "error", "boom", xhs_in),
          call("PublishToPlatform", "success", R"({"summary":{"failed":0}})", xhs_in)},
         &butler, "success", std::nullopt},
        {"succeeds then fails", "success",
         {call("PublishToPlatform", "success", R"({"summary":{"failed":0}})", xhs_in),
          call("PublishToPlatform", "error", "later boom", xhs_in)},
         &plain, "failure", "Publish failed: xhs: later boom"},
        {"two failed targets in order", "success",
         {call("PublishToPlatform", "error", "e1", xhs_in), call("PublishToPlatform", "error", "e2", dy_in)},
         &plain, "failure", "Publish failed: xhs: e1; dy: e2"},
        {"per-target results win over the summary", "success",
         {call("PublishToPlatform", "success",
               R"({"results":[{"platform":"ig","status":"failed","error":"no tab"}],"summary":{"failed":0}})", xhs_in)},
         &plain, "failure", "Publish failed: ig: no tab"},
        {"unattributed failure then clean success", "success",
         {call("PublishToPlatform", "success", R"({"summary":{"failed":2}})"),
          call("PublishToPlatform", "success", R"({"summary":{"failed":0}})")},
         &plain, "success", std::nullopt, true},
        {"unattributed failure alone", "success",
         {call("PublishToPlatform", "success", R"({"summary":{"failed":2}})")}, &plain, "failure",
         "Publish failed for 2 target(s)"},
        {"failed call without output or targets", "success", {call("PublishToPlatform", "error", std::nullopt)},
         &plain, "failure", "PublishToPlatform tool execution failed"},
        {"still running publish counts for nothing", "success", {call("PublishToPlatform", "running", std::nullopt)},
         &plain, "success", std::nullopt},
        {"only the last Feishu message counts", "success",
         {call("SendFeishuMessage", "error", "x"), call("SendFeishuMessage", "success", "ok")}, &plain, "success",
         std::nullopt},
        {"a failed last Feishu message fails", "success", {call("SendFeishuMessage", "error", std::nullopt)}, &plain,
         "failure", "SendFeishuMessage tool execution failed"},
    };
    for (const auto& c : cases) {
        auto judged = with_db([&](task_database::TaskDatabase& db) {
            return task_database::DbResult<ExecutionStatus>(determine_execution_status(c.status, c.calls, c.task, &db));
        });
        ASSERT_TRUE(judged) << c.name;
        EXPECT_EQ(judged->status, c.want_status) << c.name;
        EXPECT_EQ(judged->error_message, c.want_error) << c.name;
        EXPECT_EQ(judged->exit_code, c.want_status == "success" ? 0 : 1) << c.name;
        EXPECT_EQ(judged->notice.has_value(), c.want_notice) << c.name;
    }
    // Exactly the publish tool's calls count: a butler with a managed target that only read files fails.
    ASSERT_TRUE(with_db([](task_database::TaskDatabase& db) {
        return db.add_xhs_account_to_management("u1", task_database::XhsAccountAdd{});
    }));
    auto judged = with_db([&](task_database::TaskDatabase& db) {
        std::vector<StoredToolCall> calls{call("Read", "success", "text"), call("publish_to_platform", "success", "{}")};
        return task_database::DbResult<ExecutionStatus>(determine_execution_status("success", calls, &butler, &db));
    });
    ASSERT_TRUE(judged);
    EXPECT_EQ(judged->status, "failure");
    EXPECT_TRUE(judged->error_message->starts_with("Publishing did not run")) << *judged->error_message;
}

TEST_F(TaskAiExecutorDb, ButlerPromptListsOnlyManagedTargetsAndIsStable) {
    ASSERT_TRUE(with_db([](task_database::TaskDatabase& db) {
        return db.add_xhs_account_to_management("u1", task_database::XhsAccountAdd{});
    }));
    const std::string config =
        R"(<!-- CONFIG: {"prompt":"  write a post  ","targets":[{"platform":"xiaohongshu","accounts":[{"accountId":"u1","screenName":"one"}]},{"platform":"douyin","accounts":[{"accountId":"d9","screenName":"nine"}]},{"platform":"ig","accounts":[{"accountId":"i1","screenName":"x"}]}]} -->)";
    auto refresh = [&](const std::string& prompt) {
        return *with_db([&](task_database::TaskDatabase& db) {
            return task_database::DbResult<ButlerPromptRefresh>(refresh_butler_prompt(prompt, db, "t1"));
        });
    };
    auto first = refresh("old text " + config);
    EXPECT_EQ(first.configured, 2u);  // the "ig" code is no platform name: skipped
    EXPECT_EQ(first.active, 1u);
    EXPECT_TRUE(first.prompt.starts_with("write a post\n\n---\nPublish target accounts")) << first.prompt;
    EXPECT_NE(first.prompt.find("- Xiaohongshu (RED): account_id = \"u1\" (@one)(platform: \"xhs\")\nNote:"),
              std::string::npos)
        << first.prompt;
    EXPECT_EQ(first.prompt.substr(0, first.prompt.find("<!-- CONFIG")).find("d9"), std::string::npos);
    EXPECT_TRUE(first.prompt.ends_with("---\n\n" + config));
    EXPECT_EQ(refresh(first.prompt).prompt, first.prompt);

    for (const std::string& raw : {std::string("no block here"), std::string("<!-- CONFIG: {} without end"),
                                   std::string("<!-- CONFIG: {\"prompt\":\"p\"} -->")}) {
        auto unchanged = refresh(raw);
        EXPECT_EQ(unchanged.prompt, raw);
        EXPECT_EQ(unchanged.configured, 0u);
    }
    ASSERT_TRUE(with_db([](task_database::TaskDatabase& db) { return db.remove_xhs_account_from_management("u1"); }));
    auto none = refresh(config);
    EXPECT_EQ(none.active, 0u);
    EXPECT_EQ(none.configured, 2u);
    EXPECT_EQ(none.prompt, "write a post\n\n" + config);
}

TEST_F(TaskAiExecutorDb, PausesAButlerWhoseTargetsAllLeftManagementWithoutUsingARunNumber) {
    Task task = task_with(R"(["butler"])",
                          R"(<!-- CONFIG: {"prompt":"p","targets":[{"platform":"douyin","accounts":[{"accountId":"d1","screenName":"a"},{"accountId":"d2","screenName":"b"}]}]} -->)");
    task.name = "butler";
    task.type = "immediate";
    task.execution_mode = "ai_session";
    task_database::TaskConfigInput input;
    input.name = "butler";
    input.description = *task.description;
    input.type = "immediate";
    input.execution_mode = "ai_session";
    input.tags = std::vector<std::string>{"butler"};
    auto created = with_db([&](task_database::TaskDatabase& db) { return db.create_task(input); });
    ASSERT_TRUE(created);
    task.id = created->id;
    task.tags = created->tags;
    test_support::ScopedEnv settings("HOME", home_.path().string());
    // A provider is needed before the butler check is reached.
    std::filesystem::create_directories(home_.data_dir());
    services::AiSettings ai;
    services::ai_config::ProviderConfig provider;
    provider.id = "p";
    provider.api_key = "k";
    provider.model = "m";
    provider.enabled = true;
    ai.providers = {provider};
    ai.active_provider = "p";
    ASSERT_TRUE(services::ai_config::save_config(ai)) << "saving AI settings";
    std::vector<std::string> events;
    TaskAiEnv env{workspace_, database_, std::nullopt,
                  [&](std::string name, Json payload) { events.push_back(name + " " + payload["taskId"].get<std::string>()); },
                  nullptr};
    auto prepared = run_here(prepare_task_ai_execution(std::nullopt, task, env));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "accounts_unavailable");
    auto row = *with_db([&](task_database::TaskDatabase& db) { return db.get_task(task.id); });
    EXPECT_EQ(row.status, "paused");
    EXPECT_EQ(row.pause_reason, "accounts_unavailable");
    EXPECT_EQ(events, std::vector<std::string>{"task-paused " + task.id});
    EXPECT_EQ(*with_db([&](task_database::TaskDatabase& db) { return db.get_next_run_no(task.id); }), 1);
}

TEST(TaskAiTranscript, FinalMessageKeepsOneTextItemWithTheFinalContent) {
    auto thinking = [](std::int64_t s) { return ThinkingItem{"m-thinking-" + std::to_string(s), "t", s, true}; };
    auto text = [](std::int64_t s) { return TextItem{"m-text-" + std::to_string(s), "partial", s}; };
    auto tool = [](std::int64_t s) { return ToolItem{"m-tool-" + std::to_string(s), "call", s}; };
    using Items = std::vector<task_database::StoredTimelineItem>;
    struct Case {
        std::optional<Items> timeline;
        std::string content;
        std::optional<Items> want;
    };
    const std::vector<Case> cases{
        {Items{thinking(0), text(1), tool(2), text(3)}, "C",
         Items{thinking(0), TextItem{"m-text-final", "C", 1}, tool(2)}},
        {Items{thinking(0), tool(1)}, "C", Items{thinking(0), tool(1), TextItem{"m-text-final", "C", 2}}},
        {Items{thinking(0), tool(1)}, "", Items{thinking(0), tool(1)}},
        {Items{text(0)}, "", Items{TextItem{"m-text-final", "", 0}}},
        {std::nullopt, "C", std::nullopt},
    };
    auto describe = [](const std::optional<Items>& items) {
        if (!items)
            return std::string("none");
        std::string out;
        for (const auto& item : *items)
            out += std::visit(
                [](const auto& i) {
                    using I = std::decay_t<decltype(i)>;
                    if constexpr (std::is_same_v<I, ToolItem>)
                        return i.id + "=" + i.tool_call_id + "@" + std::to_string(i.sequence) + " ";
                    else
                        return i.id + "=" + i.content + "@" + std::to_string(i.sequence) + " ";
                },
                item);
        return out;
    };
    for (const auto& c : cases) {
        RecorderSnapshot snapshot;
        snapshot.assistant_message_id = "m";
        snapshot.timeline = c.timeline;
        auto message = build_final_message(c.content, "completed", true, snapshot);
        EXPECT_EQ(describe(message.timeline), describe(c.want)) << c.content;
        EXPECT_EQ(message.id, "m");
        EXPECT_EQ(message.status, "completed");
    }
}

TEST_F(TaskAiExecutorDb, RecorderStreamsIntoTheRowAndKeepsTheTimelineAndToolCalls) {
    const std::string id = "assistant-e1";
    ASSERT_TRUE(with_db([&](task_database::TaskDatabase& db) -> task_database::DbResult<void> {
        task_database::TaskConfigInput config;
        config.name = "t";
        config.description = "d";
        config.type = "immediate";
        config.execution_mode = "ai_session";
        auto task = db.create_task(config);
        if (!task)
            return std::unexpected(task.error());
        if (auto stub = db.create_execution_stub("e1", task->id, 1, task_database::now_rfc3339()); !stub)
            return stub;
        task_database::CreateTaskAiSessionInput input;
        input.id = "s1";
        input.task_id = task->id;
        input.task_run_id = "e1";
        input.session_code = "c";
        input.title = "t";
        input.source_type = "task_execution";
        input.working_dir = "/";
        input.model = "m";
        if (auto made = db.create_task_ai_session(input); !made)
            return std::unexpected(made.error());
        task_database::StoredMessage message;
        message.id = id;
        message.role = "assistant";
        message.status = "thinking";
        return db.insert_task_ai_message("s1", message);
    }));
    std::vector<std::string> published;
    RecorderInputs inputs{id, "s1", workspace_, [&](std::string name, Json) { published.push_back(name); }, database_,
                          std::make_shared<RecorderCells>()};
    using radaviz::query::QueryEvent;
    using A = radaviz::api::AnthropicStreamEvent;
    auto delta = [](radaviz::api::ContentDelta d) {
        return QueryEvent{QueryEvent::Value(QueryEvent::Stream{A{A::ContentBlockDelta{0, std::move(d)}}})};
    };
    const std::vector<QueryEvent> events{
        delta({radaviz::api::ContentDelta::ThinkingDelta{"hm"}}),
        delta({radaviz::api::ContentDelta::TextDelta{"Hel"}}),
        delta({radaviz::api::ContentDelta::TextDelta{"lo"}}),
        delta({radaviz::api::ContentDelta::ThinkingDelta{"more"}}),
        QueryEvent{QueryEvent::Value(QueryEvent::ToolStart{"Bash", "tu1", R"({"command":"ls"})"})},
        QueryEvent{QueryEvent::Value(QueryEvent::ToolStart{"Bash", "tu2", R"({"command":"pwd"})"})},
        QueryEvent{QueryEvent::Value(QueryEvent::ToolEnd{"Bash", "tu1", "out", false})},
        QueryEvent{QueryEvent::Value(QueryEvent::ToolEnd{"Read", "tu3", "nobody", true})},
        QueryEvent{QueryEvent::Value(QueryEvent::ToolStart{"Read", "tu3", R"({"file_path":"a"})"})},
        QueryEvent{QueryEvent::Value(QueryEvent::Status{"Auto-COMPACTING the context"})},
    };
    for (const auto& event : events)
        run_here(record_event(inputs, event));
    auto snapshot = snapshot_cells(id, *inputs.cells);
    ASSERT_TRUE(snapshot.timeline);
    const auto& items = *snapshot.timeline;
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(std::get<ThinkingItem>(items[0]).content, "hm");
    EXPECT_EQ(std::get<TextItem>(items[1]).content, "Hello");
    EXPECT_EQ(std::get<ThinkingItem>(items[2]).is_complete, true);  // closed by the tool start
    EXPECT_EQ(std::get<ToolItem>(items[3]).tool_call_id, id + "-tool-call-Bash-0");
    EXPECT_EQ(std::get<ToolItem>(items[5]).tool_call_id, id + "-tool-call-Read-2");
    ASSERT_EQ(snapshot.tool_calls->size(), 3u);
    // The end of the first Bash call completes the one started last.
    EXPECT_EQ((*snapshot.tool_calls)[0].status, "running");
    EXPECT_EQ((*snapshot.tool_calls)[1].status, "success");
    EXPECT_EQ((*snapshot.tool_calls)[1].output, "out");
    EXPECT_EQ((*snapshot.tool_calls)[2].status, "running");  // its end came before its start
    EXPECT_EQ(snapshot.last_status, "Auto-COMPACTING the context");
    EXPECT_EQ(published, std::vector<std::string>{"ai-compact"});
    auto stored = *with_db([&](task_database::TaskDatabase& db) { return db.load_task_ai_messages("s1"); });
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content, "Hello");
    EXPECT_EQ(stored[0].thinking, "hmmore");
    EXPECT_EQ(stored[0].thinking_complete, false);
    EXPECT_EQ(stored[0].status, "Auto-COMPACTING the context");
}

}  // namespace
}  // namespace rudevezivi::task_ai_executor
