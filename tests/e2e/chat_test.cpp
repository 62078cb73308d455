// A chat through the real application in its headless shell, against the fake model server: the
// model calls a tool, then answers; events, the stored conversation and the token count are checked,
// and the conversation is there after a restart.
#include "fake_anthropic_server.hpp"
#include "headless_app.hpp"
#include "task_database/task_database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>

namespace {

using nlohmann::json;
using rudevezivi::test_support::FakeAnthropicServer;
using rudevezivi::test_support::FakeReply;
using rudevezivi::test_support::HeadlessApp;
using rudevezivi::test_support::sse_event;
using rudevezivi::test_support::TempHome;
using rudevezivi::util::Json;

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

Json provider_settings(const std::string& base_url) {
    return Json{{"active_provider", "fake"},
                {"providers", Json::array({Json{{"id", "fake"},
                                                {"name", "Fake"},
                                                {"api_key", "sk-test"},
                                                {"base_url", base_url},
                                                {"model", "m"},
                                                {"enabled", true},
                                                {"protocol", "anthropic"},
                                                {"effort_level", "medium"}}})},
                {"managed_effort_level", "medium"}};
}

class ChatApp : public ::testing::Test {
protected:
    void SetUp() override {
        workspace_ = home_.make_workspace();
        std::ofstream(workspace_ / "notes.txt") << "the launch is on friday\n";
    }
    std::unique_ptr<HeadlessApp> start() {
        auto app = std::make_unique<HeadlessApp>(RDZ_APP_BINARY, home_);
        app->ok("save_ai_config", Json{{"config", provider_settings(server_.base_url())}});
        return app;
    }
    TempHome home_;
    std::filesystem::path workspace_;
    FakeAnthropicServer server_;
};

TEST_F(ChatApp, ToolCallThenAnswerIsStreamedStoredAndCounted) {
    server_.enqueue(FakeReply::sse(tool_turn("Read", {{"file_path", (workspace_ / "notes.txt").string()}})));
    server_.enqueue(
        FakeReply::sse(rudevezivi::test_support::anthropic_text_stream("msg_2", "m", {"The launch ", "is on friday."})));
    const std::string dir = workspace_.string();
    std::string session_id;
    {
        auto app = start();
        auto created = app->ok("create_new_session", Json{{"workingDir", dir}});
        ASSERT_TRUE(created.is_string()) << created.dump();
        session_id = created.get<std::string>();
        EXPECT_TRUE(session_id.starts_with("session-")) << session_id;
        EXPECT_EQ(session_id.size(), 44u);

        auto sent = app->ok("send_ai_message", Json{{"message", "when is the launch?"}, {"workingDir", dir}});
        ASSERT_TRUE(sent.contains("request_id")) << sent.dump();
        EXPECT_EQ(sent["attachments"], Json::array());
        const auto request_id = sent["request_id"].get<std::string>();
        auto mine = [&](const Json& p) { return p.value("request_id", "") == request_id; };

        auto end = app->wait_event("ai-request-end", mine);
        ASSERT_TRUE(end) << app->process().stderr_text();
        EXPECT_EQ((*end)["result"], "success") << end->dump();
        EXPECT_EQ((*end)["final_text"], "The launch is on friday.");
        auto start_event = app->wait_event("tool-call-start", mine);
        ASSERT_TRUE(start_event);
        EXPECT_EQ((*start_event)["tool"], "Read");
        auto end_event = app->wait_event("tool-call-end", mine);
        ASSERT_TRUE(end_event);
        EXPECT_EQ((*end_event)["success"], true);
        EXPECT_EQ((*end_event)["tool_call_id"], (*start_event)["tool_call_id"]);
        EXPECT_NE((*end_event)["result"].get<std::string>().find("friday"), std::string::npos);
        std::string streamed;
        for (const auto& event : app->events())
            if (event["event"] == "message-chunk" && mine(event["payload"]))
                streamed += event["payload"]["chunk"].get<std::string>();
        EXPECT_EQ(streamed, "The launch is on friday.");
        ASSERT_TRUE(app->wait_event("ai-status-changed", [&](const Json& p) {
            return p["session_id"] == session_id && p["status"] == "idle";
        }));
        // The model saw the tool's result in its second request.
        ASSERT_EQ(server_.requests().size(), 2u);
        EXPECT_NE(server_.requests()[1].body.find("the launch is on friday"), std::string::npos);

        auto second = app->call("send_ai_message", Json{{"message", "x"}, {"workingDir", "/nonexistent-ws"}});
        EXPECT_TRUE(second.contains("err")) << second.dump();
    }
    // After a restart the stored conversation comes back, with the tool call on the answer.
    auto app = start();
    auto sessions = app->ok("list_ai_sessions", Json{{"workingDir", dir}});
    ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
    EXPECT_EQ(sessions[0]["id"], session_id);
    auto loaded = app->ok("load_ai_session", Json{{"workingDir", dir}, {"sessionId", session_id}});
    const auto& messages = loaded["messages"];
    ASSERT_EQ(messages.size(), 2u) << loaded.dump();
    EXPECT_EQ(messages[0]["role"], "user");
    EXPECT_EQ(messages[0]["content"], "when is the launch?");
    EXPECT_EQ(messages[1]["content"], "The launch is on friday.");
    EXPECT_EQ(messages[1]["status"], "completed");
    ASSERT_EQ(messages[1]["tool_calls"].size(), 1u);
    EXPECT_EQ(messages[1]["tool_calls"][0]["status"], "success");
    EXPECT_EQ(loaded["interrupted"], false);

    SQLite::Database db(rudevezivi::task_database::TaskDatabase::database_path(workspace_).string());
    SQLite::Statement usage(db, "SELECT SUM(input_tokens), SUM(output_tokens), COUNT(*) FROM token_usage_log "
                                "WHERE session_id = ?");
    usage.bind(1, session_id);
    ASSERT_TRUE(usage.executeStep());
    // Both model calls of the request: the tool turn and the answer.
    EXPECT_EQ(usage.getColumn(0).getInt64(), 22);
    EXPECT_EQ(usage.getColumn(1).getInt64(), 46);
    EXPECT_EQ(usage.getColumn(2).getInt64(), 1);
}

TEST_F(ChatApp, StopEndsTheRequestAndASecondMessageWaitsItsTurn) {
    // The answer stalls after its first words until the request is cancelled.
    std::string head = rudevezivi::test_support::anthropic_text_stream("msg_1", "m", {"Partial "}, {}, false);
    server_.enqueue(FakeReply::sse_pieces({{head, std::chrono::milliseconds(0)}, {"", std::chrono::seconds(30)}}));
    server_.enqueue(FakeReply::sse(rudevezivi::test_support::anthropic_text_stream("msg_2", "m", {"Again."})));
    auto app = start();
    const std::string dir = workspace_.string();
    const auto session = app->ok("create_new_session", Json{{"workingDir", dir}}).get<std::string>();
    const auto first = app->ok("send_ai_message", Json{{"message", "go"}, {"workingDir", dir}})["request_id"];
    ASSERT_TRUE(app->wait_event("message-chunk", [&](const Json& p) { return p["request_id"] == first; }));
    auto busy = app->call("send_ai_message", Json{{"message", "again"}, {"workingDir", dir}, {"sessionId", session}});
    EXPECT_EQ(busy.value("err", ""), "Another AI request is already in progress") << busy.dump();
    auto states = app->ok("list_ai_session_states");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["status"], "working");

    app->ok("cancel_ai_message", Json{{"sessionId", session}});
    auto end = app->wait_event("ai-request-end", [&](const Json& p) { return p["request_id"] == first; });
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["result"], "cancelled");
    EXPECT_EQ((*end)["error"], "Request cancelled");
    ASSERT_TRUE(app->wait_event("ai-status-changed", [&](const Json& p) { return p["status"] == "idle"; }));
    auto loaded = app->ok("load_ai_session", Json{{"workingDir", dir}, {"sessionId", session}});
    ASSERT_EQ(loaded["messages"].size(), 2u) << loaded.dump();
    EXPECT_EQ(loaded["messages"][1]["status"], "cancelled");
    EXPECT_EQ(loaded["messages"][1]["content"], "Partial ");

    // The session takes the next message once the first request has ended.
    const auto second = app->ok("send_ai_message", Json{{"message", "again"}, {"workingDir", dir}})["request_id"];
    auto done = app->wait_event("ai-request-end", [&](const Json& p) { return p["request_id"] == second; });
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["result"], "success");
    EXPECT_EQ((*done)["final_text"], "Again.");
}

TEST_F(ChatApp, AnAttachedFileIsCopiedReferencedAndStored) {
    server_.enqueue(FakeReply::sse(rudevezivi::test_support::anthropic_text_stream("msg_1", "m", {"Seen."})));
    auto app = start();
    const std::string dir = workspace_.string();
    app->ok("create_new_session", Json{{"workingDir", dir}});
    auto sent = app->ok("send_ai_message",
                        Json{{"message", "read this"},
                             {"workingDir", dir},
                             {"attachments", Json::array({Json{{"source", "path"}, {"path", (workspace_ / "notes.txt").string()}}})}});
    ASSERT_EQ(sent["attachments"].size(), 1u) << sent.dump();
    EXPECT_EQ(sent["attachments"][0]["name"], "notes.txt");
    const auto request_id = sent["request_id"];
    auto end = app->wait_event("ai-request-end", [&](const Json& p) { return p["request_id"] == request_id; });
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["result"], "success");
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_NE(server_.requests()[0].body.find("notes.txt"), std::string::npos);
    auto sessions = app->ok("list_ai_sessions", Json{{"workingDir", dir}});
    auto loaded = app->ok("load_ai_session", Json{{"workingDir", dir}, {"sessionId", sessions[0]["id"]}});
    ASSERT_EQ(loaded["messages"][0]["attachments"].size(), 1u) << loaded.dump();
    EXPECT_NE(loaded["messages"][0]["content"].get<std::string>().find("notes.txt"), std::string::npos);

    auto refused = app->call("send_ai_message", Json{{"message", "x"}, {"workingDir", dir},
                                                     {"attachments", Json::array({Json{{"source", "bogus"}}})}});
    EXPECT_TRUE(refused.contains("err")) << refused.dump();
}

TEST_F(ChatApp, RefusalsAreClear) {
    auto app = start();
    const std::string dir = workspace_.string();
    struct Case {
        const char* command;
        Json args;
        const char* error_part;
    } cases[] = {
        {"send_ai_message", Json{{"message", "hi"}, {"workingDir", dir}}, "No active AI session"},
        {"create_new_session", Json{{"workingDir", dir}, {"sessionType", "animation_story"}, {"templateId", "t"}},
         "not available yet"},
        {"create_new_session", Json{{"workingDir", dir}, {"sessionType", "monetize_planning"}, {"templateId", "t"}},
         "not available yet"},
        {"create_new_session", Json{{"workingDir", (workspace_ / "missing").string()}}, "Directory does not exist"},
        {"cancel_ai_message", Json::object(), "No active message to cancel"},
    };
    for (const auto& c : cases) {
        auto answer = app->call(c.command, c.args);
        ASSERT_TRUE(answer.contains("err")) << c.command << " " << answer.dump();
        EXPECT_NE(answer["err"].get<std::string>().find(c.error_part), std::string::npos)
            << c.command << ": " << answer["err"];
    }
}

TEST_F(ChatApp, ClearingTheWorkspaceCancelsItsRequestsAndDropsItsRuntimes) {
    std::string head = rudevezivi::test_support::anthropic_text_stream("msg_1", "m", {"Partial "}, {}, false);
    server_.enqueue(FakeReply::sse_pieces({{head, std::chrono::milliseconds(0)}, {"", std::chrono::seconds(30)}}));
    auto app = start();
    const std::string dir = workspace_.string();
    app->ok("set_current_workspace", Json{{"path", dir}});
    const auto running = app->ok("create_new_session", Json{{"workingDir", dir}}).get<std::string>();
    const auto request = app->ok("send_ai_message", Json{{"message", "go"}, {"workingDir", dir}})["request_id"];
    ASSERT_TRUE(app->wait_event("message-chunk", [&](const Json& p) { return p["request_id"] == request; }));
    app->ok("create_new_session", Json{{"workingDir", dir}});
    ASSERT_EQ(app->ok("list_ai_session_states").size(), 2u);

    app->ok("clear_current_workspace_command");
    auto end = app->wait_event("ai-request-end", [&](const Json& p) { return p["request_id"] == request; });
    ASSERT_TRUE(end) << app->process().stderr_text();
    EXPECT_EQ((*end)["result"], "cancelled") << end->dump();
    EXPECT_EQ(app->ok("list_ai_session_states"), Json::array());
    auto cancel = app->call("cancel_ai_message", Json{{"sessionId", running}});
    EXPECT_TRUE(cancel.contains("err")) << cancel.dump();
    // The stored conversation stays; only the live runtimes went.
    auto loaded = app->ok("load_ai_session", Json{{"workingDir", dir}, {"sessionId", running}});
    ASSERT_EQ(loaded["messages"].size(), 2u) << loaded.dump();
    EXPECT_EQ(loaded["messages"][1]["status"], "cancelled");
}

TEST_F(ChatApp, SessionsOfOtherScreensCarryTheirOwnSystemPrompt) {
    struct Case {
        const char* type;
        const char* prompt_part;
    } cases[] = {
        {"publish", "PublishToPlatform"},
        {"product_guide", "product-guide"},
        {"prompt_tool_creation", "CreateTask"},
    };
    auto app = start();
    const std::string dir = workspace_.string();
    for (const auto& c : cases) {
        server_.enqueue(FakeReply::sse(rudevezivi::test_support::anthropic_text_stream("msg_1", "m", {"Ok."})));
        const auto session = app->ok("create_new_session", Json{{"workingDir", dir}, {"sessionType", c.type},
                                                                {"templateId", "not-synced"}})
                                 .get<std::string>();
        const auto request = app->ok("send_ai_message", Json{{"message", "hi"}, {"workingDir", dir},
                                                             {"sessionId", session}})["request_id"];
        auto end = app->wait_event("ai-request-end", [&](const Json& p) { return p["request_id"] == request; });
        ASSERT_TRUE(end) << c.type;
        EXPECT_EQ((*end)["result"], "success") << c.type << " " << end->dump();
        const auto body = server_.requests().back().body;
        EXPECT_NE(body.find(c.prompt_part), std::string::npos) << c.type;
        // The safety policy closes the built-in prompt whatever the type.
        EXPECT_NE(body.find("Content Safety Baseline"), std::string::npos) << c.type;
    }
}

}  // namespace
