// Unattended AI task runs in the real application (headless shell) against the fake model server:
// a scheduled run calls a tool and ends with its transcript and token usage stored, a run over its
// time limit kills its shell child, a butler task without a publish call fails, and a run left
// behind by a killed app is closed at the next start.
#include "fake_anthropic_server.hpp"
#include "fake_openai_server.hpp"
#include "headless_app.hpp"
#include "task_database/task_database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace {

using nlohmann::json;
using rudevezivi::test_support::eventually;
using rudevezivi::test_support::FakeAnthropicServer;
using rudevezivi::test_support::FakeReply;
using rudevezivi::test_support::HeadlessApp;
using rudevezivi::test_support::sse_event;
using rudevezivi::test_support::TempHome;
using rudevezivi::util::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string tool_turn(const std::string& name, const json& input) {
    std::string out = sse_event("message_start", json{{"type", "message_start"},
                                                      {"message", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"},
                                                                   {"model", "m"}, {"content", json::array()},
                                                                   {"usage", {{"input_tokens", 10}, {"output_tokens", 0}}}}}});
    out += sse_event("content_block_start",
                     json{{"type", "content_block_start"}, {"index", 0},
                          {"content_block", {{"type", "tool_use"}, {"id", "tu_1"}, {"name", name}, {"input", json::object()}}}});
    out += sse_event("content_block_delta", json{{"type", "content_block_delta"}, {"index", 0},
                                                 {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}});
    out += sse_event("content_block_stop", json{{"type", "content_block_stop"}, {"index", 0}});
    out += sse_event("message_delta", json{{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}},
                                           {"usage", {{"output_tokens", 5}}}});
    out += sse_event("message_stop", json{{"type", "message_stop"}});
    return out;
}

std::string answer(const std::string& text) {
    return rudevezivi::test_support::anthropic_text_stream("msg_2", "m", {text});
}

Json provider_settings(const std::string& base_url, const std::string& protocol = "anthropic",
                       const std::string& model = "m") {
    return Json{{"active_provider", "fake"},
                {"providers", Json::array({Json{{"id", "fake"},
                                                {"name", "Fake"},
                                                {"api_key", "sk-test"},
                                                {"base_url", base_url},
                                                {"model", model},
                                                {"enabled", true},
                                                {"protocol", protocol},
                                                {"effort_level", "medium"}}})},
                {"managed_effort_level", "medium"}};
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class TaskAiApp : public ::testing::Test {
protected:
    void SetUp() override {
        workspace_ = home_.make_workspace();
        std::ofstream(workspace_ / "notes.txt") << "the launch is on friday\n";
    }
    ~TaskAiApp() override {
        std::ifstream in(workspace_ / "sleep.pid");
        pid_t pid = 0;
        if (in >> pid && pid > 0)
            ::kill(pid, SIGKILL);
    }
    std::unique_ptr<HeadlessApp> start() {
        auto app = std::make_unique<HeadlessApp>(RDZ_APP_BINARY, home_);
        app->ok("save_ai_config", Json{{"config", provider_settings(server_.base_url())}});
        app->ok("set_current_workspace", Json{{"path", workspace_.string()}});
        return app;
    }
    std::string create(HeadlessApp& app, Json extra) {
        Json config{{"name", "ai task"}, {"description", "  when is the launch?  "}, {"type", "immediate"},
                    {"execution_mode", "ai_session"}, {"script_path", ""}};
        config.update(extra);
        auto task = app.ok("create_task", Json{{"config", config}});
        return task.is_object() ? task["id"].get<std::string>() : std::string();
    }
    // The task's first closed run.
    Json closed_run(HeadlessApp& app, const std::string& task_id, std::chrono::milliseconds deadline = 30s) {
        Json found;
        eventually(
            [&] {
                for (const auto& row : app.ok("get_execution_history", Json{{"taskId", task_id}}))
                    if (row["status"] != "running")
                        found = row;
                return !found.is_null();
            },
            deadline);
        return found;
    }
    TempHome home_;
    fs::path workspace_;
    FakeAnthropicServer server_;
};

TEST_F(TaskAiApp, ScheduledRunCallsAToolAndStoresTranscriptAndUsage) {
    server_.enqueue(FakeReply::sse(tool_turn("Read", {{"file_path", (workspace_ / "notes.txt").string()}})));
    server_.enqueue(FakeReply::sse(answer("  The launch is on friday.  ")));
    auto app = start();
    const auto task_id = create(*app, Json{{"type", "scheduled"}, {"schedule_mode", "interval"}, {"interval_seconds", 2}});
    ASSERT_FALSE(task_id.empty());
    auto run = closed_run(*app, task_id);
    ASSERT_TRUE(run.is_object()) << app->process().stderr_text();
    ASSERT_TRUE(app->ok("pause_task", Json{{"taskId", task_id}}).is_null());
    EXPECT_EQ(run["status"], "success") << run.dump();
    EXPECT_EQ(run["finalOutput"], "The launch is on friday.");
    EXPECT_EQ(run["exitCode"], 0);
    EXPECT_EQ(run["runNo"], 1);
    EXPECT_EQ(run["taskSessionId"], "task-session-" + task_id + "-run-1");
    EXPECT_EQ(run["sessionCode"], "task-" + task_id.substr(0, 8) + "-run-1");

    // The model got the trimmed description and, in its second call, the file the tool read.
    ASSERT_GE(server_.requests().size(), 2u);
    const auto first = server_.requests()[0].json();
    EXPECT_EQ(first["messages"][0]["content"].dump().find("when is the launch?") != std::string::npos, true);
    EXPECT_NE(first.dump().find("Current OS: "), std::string::npos);
    EXPECT_NE(server_.requests()[1].body.find("the launch is on friday"), std::string::npos);

    auto session = app->ok("get_task_ai_session", Json{{"sessionId", run["taskSessionId"]}});
    const auto& messages = session["messages"];
    ASSERT_EQ(messages.size(), 2u) << session.dump();
    EXPECT_EQ(messages[0]["content"], "when is the launch?");
    EXPECT_EQ(messages[1]["content"], "The launch is on friday.");
    EXPECT_EQ(messages[1]["status"], "completed");
    ASSERT_EQ(messages[1]["tool_calls"].size(), 1u);
    EXPECT_EQ(messages[1]["tool_calls"][0]["tool"], "Read");
    EXPECT_EQ(messages[1]["tool_calls"][0]["status"], "success");

    SQLite::Database db(rudevezivi::task_database::TaskDatabase::database_path(workspace_).string());
    SQLite::Statement usage(db, "SELECT session_type, SUM(input_tokens), SUM(output_tokens), COUNT(*) FROM "
                                "token_usage_log WHERE session_id = ?");
    usage.bind(1, run["taskSessionId"].get<std::string>());
    ASSERT_TRUE(usage.executeStep());
    EXPECT_EQ(usage.getColumn(0).getString(), "task_execution");
    EXPECT_EQ(usage.getColumn(1).getInt64(), 22);  // both model calls
    EXPECT_EQ(usage.getColumn(3).getInt64(), 1);
}

// A task runs on the same engine route as a chat: an "openai" provider goes through Chat Completions
// and its usage is priced from the model catalog.
TEST_F(TaskAiApp, AnOpenAiProviderRunsTheTaskThroughChatCompletions) {
    using rudevezivi::test_support::chat_answer_chunks;
    using rudevezivi::test_support::chat_sse;
    using rudevezivi::test_support::ChatToolCall;
    const std::string args = json{{"file_path", (workspace_ / "notes.txt").string()}}.dump();
    server_.enqueue(FakeReply::sse(chat_sse(chat_answer_chunks("c1", "gpt-4o-mini", {}, {ChatToolCall{"call_1", "Read", {args}}}))));
    server_.enqueue(FakeReply::sse(chat_sse(chat_answer_chunks("c2", "gpt-4o-mini", {"On friday."}))));
    auto app = std::make_unique<HeadlessApp>(RDZ_APP_BINARY, home_);
    app->ok("save_ai_config", Json{{"config", provider_settings(server_.base_url() + "/v1", "openai", "gpt-4o-mini")}});
    app->ok("set_current_workspace", Json{{"path", workspace_.string()}});
    const auto task_id = create(*app, Json::object());
    ASSERT_FALSE(task_id.empty());
    app->ok("execute_task", Json{{"taskId", task_id}});
    auto run = closed_run(*app, task_id);
    ASSERT_TRUE(run.is_object()) << app->process().stderr_text();
    EXPECT_EQ(run["status"], "success") << run.dump();
    EXPECT_EQ(run["finalOutput"], "On friday.");
    ASSERT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(server_.requests()[0].target, "/v1/chat/completions");
    EXPECT_NE(server_.requests()[1].body.find("the launch is on friday"), std::string::npos);
    SQLite::Database db(rudevezivi::task_database::TaskDatabase::database_path(workspace_).string());
    SQLite::Statement usage(db, "SELECT SUM(cost_usd) FROM token_usage_log WHERE session_id = ?");
    usage.bind(1, run["taskSessionId"].get<std::string>());
    ASSERT_TRUE(usage.executeStep());
    EXPECT_GT(usage.getColumn(0).getDouble(), 0.0);
}

TEST_F(TaskAiApp, TimeOutKillsTheSleepingShellChildAndRunNowCannotDoubleIt) {
    const auto pid_file = workspace_ / "sleep.pid";
    server_.enqueue(FakeReply::sse(tool_turn(
        "Bash", {{"command", "sleep 300 & echo $! > " + pid_file.string() + "; wait"}, {"timeout", 600000}})));
    auto app = start();
    const auto task_id = create(*app, Json{{"timeout", 3}});
    auto stub = app->ok("execute_task", Json{{"taskId", task_id}});
    ASSERT_EQ(stub["status"], "running") << stub.dump();
    pid_t child = 0;
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> child) && child > 0;
    })) << app->process().stderr_text();
    EXPECT_TRUE(alive(child));
    auto again = app->call("execute_task", Json{{"taskId", task_id}});
    EXPECT_EQ(again.value("err", ""), "Task is already running") << again.dump();

    auto run = closed_run(*app, task_id);
    EXPECT_EQ(run["status"], "failure") << run.dump();
    EXPECT_EQ(run["errorMessage"], "Task execution timeout after 3 seconds");
    EXPECT_TRUE(eventually([&] { return !alive(child); }, 10s)) << "the shell child outlived the run";
    auto session = app->ok("get_task_ai_session", Json{{"sessionId", run["taskSessionId"]}});
    EXPECT_EQ(session["messages"][1]["tool_calls"][0]["tool"], "Bash") << session.dump();
    auto task = app->ok("get_task_detail", Json{{"taskId", task_id}});
    EXPECT_EQ(task["task"]["status"], "idle");
    EXPECT_EQ(task["statistics"]["failureCount"], 1);
}

TEST_F(TaskAiApp, CancelStopsTheRunAndItsShellChild) {
    const auto pid_file = workspace_ / "sleep.pid";
    server_.enqueue(FakeReply::sse(tool_turn("Bash", {{"command", "sleep 300 & echo $! > " + pid_file.string() + "; wait"}})));
    auto app = start();
    const auto task_id = create(*app, Json::object());
    auto stub = app->ok("execute_task", Json{{"taskId", task_id}});
    pid_t child = 0;
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> child) && child > 0;
    }));
    ASSERT_TRUE(app->ok("cancel_task_ai_execution", Json{{"executionId", stub["id"]}}).is_null());
    auto run = closed_run(*app, task_id);
    EXPECT_EQ(run["status"], "failure");
    EXPECT_EQ(run["errorMessage"], "Request cancelled");
    EXPECT_TRUE(eventually([&] { return !alive(child); }, 10s)) << "the shell child outlived the cancelled run";
    auto session = app->ok("get_task_ai_session", Json{{"sessionId", run["taskSessionId"]}});
    EXPECT_NE(session["messages"][1]["status"], "thinking") << session.dump();
    EXPECT_EQ(app->ok("get_task_detail", Json{{"taskId", task_id}})["task"]["status"], "idle");
}

TEST_F(TaskAiApp, ModelErrorsAndButlersWithoutAPublishCallFail) {
    server_.enqueue(FakeReply::json(401, json{{"type", "error"},
                                              {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}}));
    auto app = start();
    const auto failing = create(*app, Json::object());
    ASSERT_TRUE(app->ok("execute_task", Json{{"taskId", failing}}).is_object());
    auto run = closed_run(*app, failing);
    EXPECT_EQ(run["status"], "failure");
    const auto error = run["errorMessage"].get<std::string>();
    EXPECT_TRUE(error.starts_with("Query error: ")) << error;
    EXPECT_NE(error.find("invalid x-api-key"), std::string::npos) << error;

    // A butler whose target is managed, answered with text only: no publish call, so the run fails
    // although the model ended normally; the model saw the rebuilt target block.
    app.reset();
    {
        auto db = rudevezivi::task_database::TaskDatabase::open(
            rudevezivi::task_database::TaskDatabase::database_path(workspace_));
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->add_xhs_account_to_management("u1", {}));
    }
    server_.enqueue(FakeReply::sse(answer("I wrote the post.")));
    app = start();
    const std::string config =
        R"(<!-- CONFIG: {"prompt":"post the news","targets":[{"platform":"xiaohongshu","accounts":[{"accountId":"u1","screenName":"one"}]}]} -->)";
    const auto butler = create(*app, Json{{"description", "post the news\n\n" + config}, {"tags", Json::array({"butler"})}});
    ASSERT_TRUE(app->ok("execute_task", Json{{"taskId", butler}}).is_object());
    auto butler_run = closed_run(*app, butler);
    EXPECT_EQ(butler_run["status"], "failure");
    EXPECT_TRUE(butler_run["errorMessage"].get<std::string>().starts_with("Publishing did not run"))
        << butler_run.dump();
    EXPECT_EQ(butler_run["stdout"], "I wrote the post.");
    const auto body = server_.requests().back().body;
    EXPECT_NE(body.find("Rudevezivi Butler"), std::string::npos);
    EXPECT_NE(body.find(R"(account_id = \"u1\" (@one)(platform: \"xhs\"))"), std::string::npos) << body.substr(0, 3000);
}

TEST_F(TaskAiApp, UnattendedRunsRefuseSudoHoweverItIsWritten) {
    const auto marker = workspace_ / "sudo-ran";
    server_.enqueue(FakeReply::sse(tool_turn("Bash", {{"command", "env\tsudo touch " + marker.string()}})));
    server_.enqueue(FakeReply::sse(answer("could not")));
    auto app = start();
    const auto task_id = create(*app, Json::object());
    ASSERT_TRUE(app->ok("execute_task", Json{{"taskId", task_id}}).is_object());
    auto run = closed_run(*app, task_id);
    EXPECT_EQ(run["status"], "success") << run.dump();
    EXPECT_FALSE(fs::exists(marker));
    ASSERT_EQ(server_.requests().size(), 2u);
    const auto result = server_.requests()[1].body;
    EXPECT_NE(result.find("denied"), std::string::npos) << result.substr(result.size() > 1500 ? result.size() - 1500 : 0);
    auto session = app->ok("get_task_ai_session", Json{{"sessionId", run["taskSessionId"]}});
    EXPECT_EQ(session["messages"][1]["tool_calls"][0]["status"], "error") << session.dump();
}

TEST_F(TaskAiApp, ARunLeftBehindByAKilledAppIsClosedAtTheNextStart) {
    const auto pid_file = workspace_ / "sleep.pid";
    server_.enqueue(FakeReply::sse(tool_turn("Bash", {{"command", "sleep 300 & echo $! > " + pid_file.string() + "; wait"}})));
    std::string task_id;
    std::string execution_id;
    {
        auto app = start();
        task_id = create(*app, Json::object());
        auto stub = app->ok("execute_task", Json{{"taskId", task_id}});
        execution_id = stub["id"].get<std::string>();
        ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
        ::kill(app->process().pid(), SIGKILL);
        app->process().wait();
    }
    auto app = start();
    auto detail = app->ok("get_execution_detail", Json{{"executionId", execution_id}});
    EXPECT_EQ(detail["execution"]["status"], "failure");
    auto session = app->ok("get_task_ai_session", Json{{"sessionId", detail["execution"]["taskSessionId"]}});
    EXPECT_EQ(session["messages"][1]["status"], "interrupted") << session.dump();
    EXPECT_EQ(app->ok("get_task_detail", Json{{"taskId", task_id}})["task"]["status"], "idle");
}

}  // namespace
