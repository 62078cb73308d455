// Permission prompts, questions, cancel and session management through the real application in its
// headless shell, against the fake model server.
#include "fake_anthropic_server.hpp"
#include "headless_app.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using nlohmann::json;
using rudevezivi::test_support::anthropic_text_stream;
using rudevezivi::test_support::FakeAnthropicServer;
using rudevezivi::test_support::FakeReply;
using rudevezivi::test_support::HeadlessApp;
using rudevezivi::test_support::sse_event;
using rudevezivi::test_support::TempHome;
using rudevezivi::util::Json;

struct ToolUse {
    std::string id;
    std::string name;
    json input;
};

// One model turn that calls the given tools (in one batch).
std::string tool_turn(const std::vector<ToolUse>& uses) {
    std::string out = sse_event("message_start", json{{"type", "message_start"},
                                                      {"message", {{"id", "msg_t"}, {"type", "message"}, {"role", "assistant"},
                                                                   {"model", "m"}, {"content", json::array()},
                                                                   {"usage", {{"input_tokens", 10}, {"output_tokens", 0}}}}}});
    for (std::size_t i = 0; i < uses.size(); ++i) {
        out += sse_event("content_block_start",
                         json{{"type", "content_block_start"}, {"index", i},
                              {"content_block", {{"type", "tool_use"}, {"id", uses[i].id}, {"name", uses[i].name}, {"input", json::object()}}}});
        out += sse_event("content_block_delta", json{{"type", "content_block_delta"}, {"index", i},
                                                     {"delta", {{"type", "input_json_delta"}, {"partial_json", uses[i].input.dump()}}}});
        out += sse_event("content_block_stop", json{{"type", "content_block_stop"}, {"index", i}});
    }
    out += sse_event("message_delta", json{{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}},
                                           {"usage", {{"output_tokens", 5}}}});
    out += sse_event("message_stop", json{{"type", "message_stop"}});
    return out;
}

std::string answer(const std::string& text) { return anthropic_text_stream("msg_a", "m", {text}); }

Json provider_settings(const std::string& base_url, const std::string& key = "sk-test") {
    return Json{{"active_provider", "fake"},
                {"providers", Json::array({Json{{"id", "fake"},
                                                {"name", "Fake"},
                                                {"api_key", key},
                                                {"base_url", base_url},
                                                {"model", "m"},
                                                {"enabled", true},
                                                {"protocol", "anthropic"},
                                                {"effort_level", "medium"}}})},
                {"managed_effort_level", "medium"}};
}

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The tool results the model received in request `index`, joined.
std::string tool_results(const FakeAnthropicServer& server, std::size_t index) {
    auto requests = server.requests();
    if (index >= requests.size())
        return {};
    return requests[index].body;
}

class ChatInteraction : public ::testing::Test {
protected:
    void SetUp() override { workspace_ = home_.make_workspace(); }
    std::unique_ptr<HeadlessApp> start() {
        auto app = std::make_unique<HeadlessApp>(RDZ_APP_BINARY, home_);
        app->ok("save_ai_config", Json{{"config", provider_settings(server_.base_url())}});
        return app;
    }
    std::string dir() const { return workspace_.string(); }
    std::string send(HeadlessApp& app, const std::string& text) {
        auto sent = app.ok("send_ai_message", Json{{"message", text}, {"workingDir", dir()}});
        return sent.value("request_id", "");
    }
    static std::optional<Json> prompt(HeadlessApp& app, const std::string& request_id) {
        return app.wait_event("permission-request", [&](const Json& p) { return p["request_id"] == request_id; });
    }
    static std::optional<Json> end_of(HeadlessApp& app, const std::string& request_id) {
        return app.wait_event("ai-request-end", [&](const Json& p) { return p["request_id"] == request_id; });
    }
    // The session's `nth` return to idle (the window may send again from then on).
    static bool idle(HeadlessApp& app, const std::string& session, int nth) {
        int seen = 0;
        return app
            .wait_event("ai-status-changed",
                        [&](const Json& p) { return p["session_id"] == session && p["status"] == "idle" && ++seen == nth; })
            .has_value();
    }
    TempHome home_;
    std::filesystem::path workspace_;
    FakeAnthropicServer server_;
};

TEST_F(ChatInteraction, AllowOnceRunsTheCallAndAsksAgainNextTime) {
    const auto target = workspace_ / "a.txt";
    server_.enqueue(FakeReply::sse(tool_turn({{"tu_1", "Write", {{"file_path", target.string()}, {"content", "one"}}}})));
    server_.enqueue(FakeReply::sse(answer("Written.")));
    auto app = start();
    const auto session = app->ok("create_new_session", Json{{"workingDir", dir()}}).get<std::string>();
    const auto request = send(*app, "write a.txt");
    auto asked = prompt(*app, request);
    ASSERT_TRUE(asked) << app->process().stderr_text();
    EXPECT_EQ((*asked)["session_id"], session);
    EXPECT_EQ((*asked)["tool"], "Write");
    EXPECT_EQ((*asked)["window_label"], "main");
    ASSERT_EQ((*asked)["paths"].size(), 1u);
    ASSERT_EQ((*asked)["remember_options"].size(), 2u);
    EXPECT_EQ((*asked)["remember_options"][0]["scope"], "session");
    EXPECT_EQ((*asked)["remember_options"][1]["label"], "Allow and remember (workspace)");
    EXPECT_FALSE(std::filesystem::exists(target));

    // While the prompt waits the session shows as waiting and the prompt is listed.
    auto states = app->ok("list_ai_session_states");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["status"], "waiting");
    EXPECT_EQ(states[0]["waiting_since"], (*asked)["created_at"]);
    auto listed = app->ok("list_pending_permissions", Json{{"sessionId", session}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["permission_id"], (*asked)["permission_id"]);

    const auto id = (*asked)["permission_id"];
    struct Refusal {
        Json args;
        const char* error;
    } refusals[] = {
        {Json{{"permissionId", "nope"}, {"requestId", request}, {"action", "allow_once"}}, "Permission request not found: nope"},
        {Json{{"permissionId", id}, {"requestId", request}, {"action", "Allow_once"}}, "invalid args `action`"},
        {Json{{"permissionId", id}, {"requestId", request}, {"action", "AllowOnce"}}, "invalid args `action`"},
    };
    for (const auto& r : refusals) {
        auto answer = app->call("resolve_ai_permission_v2", r.args);
        ASSERT_TRUE(answer.contains("err")) << answer.dump();
        EXPECT_NE(answer["err"].get<std::string>().find(r.error), std::string::npos) << answer["err"];
    }
    app->ok("resolve_ai_permission_v2", Json{{"permissionId", id}, {"requestId", request}, {"action", "allow_once"}});
    auto end = end_of(*app, request);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["result"], "success");
    EXPECT_EQ(read(target), "one");
    EXPECT_EQ(app->ok("list_pending_permissions", Json{{"sessionId", session}}), Json::array());
    auto again = app->call("resolve_ai_permission_v2", Json{{"permissionId", id}, {"requestId", request}, {"action", "deny"}});
    EXPECT_EQ(again.value("err", ""), "Permission request not found: " + id.get<std::string>());

    // Allowed once only: the same call asks again in the next request.
    ASSERT_TRUE(idle(*app, session, 1));
    server_.enqueue(FakeReply::sse(tool_turn({{"tu_2", "Write", {{"file_path", target.string()}, {"content", "two"}}}})));
    server_.enqueue(FakeReply::sse(answer("Again.")));
    const auto second = send(*app, "write it again");
    auto asked_again = prompt(*app, second);
    ASSERT_TRUE(asked_again) << app->process().stderr_text();
    app->ok("resolve_ai_permission", Json{{"permissionId", (*asked_again)["permission_id"]}, {"requestId", second},
                                          {"decision", {{"type", "Allow"}}}});
    ASSERT_TRUE(end_of(*app, second));
    EXPECT_EQ(read(target), "two");
}

TEST_F(ChatInteraction, AllowForTheWorkspaceIsStoredAndAppliedToTheNextSession) {
    const auto target = workspace_ / "notes.txt";
    server_.enqueue(FakeReply::sse(tool_turn({{"tu_1", "Write", {{"file_path", target.string()}, {"content", "one"}}}})));
    server_.enqueue(FakeReply::sse(answer("Done.")));
    {
        auto app = start();
        app->ok("create_new_session", Json{{"workingDir", dir()}});
        const auto request = send(*app, "write");
        auto asked = prompt(*app, request);
        ASSERT_TRUE(asked);
        app->ok("resolve_ai_permission_v2", Json{{"permissionId", (*asked)["permission_id"]}, {"requestId", request},
                                                 {"action", "allow_and_remember_workspace"}});
        ASSERT_TRUE(end_of(*app, request));
        EXPECT_EQ(read(target), "one");
    }
    auto stored = rudevezivi::util::parse_json(read(workspace_ / ".rudevezivi" / "permissions.json"));
    ASSERT_TRUE(stored) << read(workspace_ / ".rudevezivi" / "permissions.json");
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0]["tool_name"], "Write");
    EXPECT_EQ((*stored)[0]["action"], "Allow");

    // After a restart a new session runs the same call without asking.
    server_.enqueue(FakeReply::sse(tool_turn({{"tu_2", "Write", {{"file_path", target.string()}, {"content", "two"}}}})));
    server_.enqueue(FakeReply::sse(answer("Done again.")));
    auto app = start();
    const auto session = app->ok("create_new_session", Json{{"workingDir", dir()}}).get<std::string>();
    const auto request = send(*app, "write again");
    auto end = end_of(*app, request);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["result"], "success");
    EXPECT_EQ(read(target), "two");
    for (const auto& event : app->events())
        EXPECT_NE(event["event"], "permission-request") << event.dump();
    // The settings page lists, removes and clears the rule.
    auto rules = app->ok("get_workspace_rules_v2", Json{{"sessionId", dir()}, {"workspaceRoot", dir()}});
    ASSERT_EQ(rules.size(), 1u) << rules.dump();
    auto out_of_range = app->call("remove_workspace_rule_v2", Json{{"sessionId", dir()}, {"workspaceRoot", dir()}, {"ruleIndex", 1}});
    EXPECT_EQ(out_of_range.value("err", ""), "Rule index out of bounds");
    app->ok("remove_workspace_rule_v2", Json{{"sessionId", dir()}, {"workspaceRoot", dir()}, {"ruleIndex", 0}});
    EXPECT_EQ(read(workspace_ / ".rudevezivi" / "permissions.json"), "[]");
    EXPECT_EQ(app->ok("get_workspace_rules_trust", Json{{"workspaceRoot", dir()}}), "trusted");
    (void)session;
}

TEST_F(ChatInteraction, DenyRefusesTheCallAndTheBatchsOtherCallsAreNotRun) {
    const auto a = workspace_ / "a.txt";
    const auto b = workspace_ / "b.txt";
    server_.enqueue(FakeReply::sse(tool_turn({{"tu_a", "Write", {{"file_path", a.string()}, {"content", "a"}}},
                                              {"tu_b", "Write", {{"file_path", b.string()}, {"content", "b"}}}})));
    server_.enqueue(FakeReply::sse(answer("Understood.")));
    auto app = start();
    const auto session = app->ok("create_new_session", Json{{"workingDir", dir()}}).get<std::string>();
    const auto request = send(*app, "write both");
    auto asked = prompt(*app, request);
    ASSERT_TRUE(asked);
    app->ok("resolve_ai_permission_v2", Json{{"permissionId", (*asked)["permission_id"]}, {"requestId", request}, {"action", "deny"}});
    auto end = end_of(*app, request);
    ASSERT_TRUE(end) << app->process().stderr_text();
    EXPECT_EQ((*end)["result"], "success");
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_FALSE(std::filesystem::exists(b));
    const auto second = tool_results(server_, 1);
    EXPECT_NE(second.find("Permission denied by user"), std::string::npos) << second;
    EXPECT_NE(second.find("Not run: the user denied another tool call in this batch"), std::string::npos) << second;
    EXPECT_EQ(app->ok("list_pending_permissions", Json{{"sessionId", session}}), Json::array());
}

TEST_F(ChatInteraction, AQuestionIsAnsweredAndAnotherDismissed) {
    server_.enqueue(FakeReply::sse(tool_turn({{"tu_q", "AskUserQuestion", {{"question", "Which day?"}, {"options", {"Mon", "Fri"}}}}})));
    server_.enqueue(FakeReply::sse(tool_turn({{"tu_r", "AskUserQuestion", {{"question", "Anything else?"}}}})));
    server_.enqueue(FakeReply::sse(answer("Friday it is.")));
    auto app = start();
    const auto session = app->ok("create_new_session", Json{{"workingDir", dir()}}).get<std::string>();
    const auto request = send(*app, "plan");
    auto first = app->wait_event("ai-ask-user-question", [&](const Json& p) { return p["question"] == "Which day?"; });
    ASSERT_TRUE(first) << app->process().stderr_text();
    EXPECT_EQ((*first)["options"], Json::array({"Mon", "Fri"}));
    EXPECT_EQ((*first)["session_id"], session);
    auto listed = app->ok("list_pending_user_questions", Json{{"sessionId", session}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["stale"], false);
    EXPECT_EQ(listed[0]["created_at"], (*first)["created_at"]);
    EXPECT_EQ(app->ok("list_ai_session_states")[0]["status"], "waiting");
    auto mismatch = app->call("reply_user_question", Json{{"sessionId", "other"}, {"eventId", (*first)["event_id"]}, {"answer", "Fri"}});
    EXPECT_EQ(mismatch.value("err", ""), "Question session mismatch");
    app->ok("reply_user_question", Json{{"sessionId", session}, {"eventId", (*first)["event_id"]}, {"answer", "Fri"}});
    auto twice = app->call("reply_user_question", Json{{"sessionId", session}, {"eventId", (*first)["event_id"]}, {"answer", "Fri"}});
    EXPECT_EQ(twice.value("err", ""), "Question not found or already resolved");

    auto second = app->wait_event("ai-ask-user-question", [&](const Json& p) { return p["question"] == "Anything else?"; });
    ASSERT_TRUE(second);
    EXPECT_TRUE((*second)["options"].is_null());
    app->ok("reply_user_question", Json{{"sessionId", session}, {"eventId", (*second)["event_id"]}, {"answer", ""}});
    auto end = end_of(*app, request);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["final_text"], "Friday it is.");
    EXPECT_NE(tool_results(server_, 1).find("The user answered: Fri"), std::string::npos);
    EXPECT_NE(tool_results(server_, 2).find("dismissed the question"), std::string::npos);
    EXPECT_EQ(app->ok("list_pending_user_questions", Json{{"sessionId", session}}), Json::array());
}

TEST_F(ChatInteraction, CancelReleasesThePromptAndLeavesAConsistentConversation) {
    const auto target = workspace_ / "x.txt";
    server_.enqueue(FakeReply::sse(tool_turn({{"tu_x", "Write", {{"file_path", target.string()}, {"content", "x"}}}})));
    server_.enqueue(FakeReply::sse(answer("Never reached.")));
    auto app = start();
    const auto session = app->ok("create_new_session", Json{{"workingDir", dir()}}).get<std::string>();
    auto refused = app->call("cancel_ai_message", Json{{"sessionId", session}});
    EXPECT_EQ(refused.value("err", ""), "No active message to cancel");
    const auto request = send(*app, "write x");
    auto asked = prompt(*app, request);
    ASSERT_TRUE(asked);
    struct Case {
        Json args;
        const char* error;
    } cases[] = {
        {Json{{"sessionId", ""}}, "Session is not loaded in this window"},
        {Json{{"sessionId", "session-elsewhere"}}, "Session is not loaded in this window"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app->call("cancel_ai_message", c.args).value("err", ""), c.error);
    app->ok("cancel_ai_message", Json::object());  // the window's active session
    EXPECT_EQ(app->ok("list_pending_permissions", Json{{"sessionId", session}}), Json::array());
    auto late = app->call("resolve_ai_permission_v2", Json{{"permissionId", (*asked)["permission_id"]}, {"requestId", request}, {"action", "allow_once"}});
    EXPECT_EQ(late.value("err", ""), "Permission request not found: " + (*asked)["permission_id"].get<std::string>());
    auto end = end_of(*app, request);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["result"], "cancelled");
    EXPECT_FALSE(std::filesystem::exists(target));
    ASSERT_TRUE(idle(*app, session, 1));
    EXPECT_EQ(app->call("cancel_ai_message", Json{{"sessionId", session}}).value("err", ""), "No active message to cancel");

    auto loaded = app->ok("load_ai_session", Json{{"workingDir", dir()}, {"sessionId", session}});
    ASSERT_EQ(loaded["messages"].size(), 2u) << loaded.dump();
    EXPECT_EQ(loaded["messages"][0]["role"], "user");
    EXPECT_EQ(loaded["messages"][1]["status"], "cancelled");
    for (const auto& call : loaded["messages"][1]["tool_calls"])
        EXPECT_NE(call["status"], "running") << call.dump();
    EXPECT_EQ(loaded["interrupted"], false);
    // The session takes the next message (the model's queued answer).
    const auto next = send(*app, "go on");
    auto done = end_of(*app, next);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["final_text"], "Never reached.");
}

TEST_F(ChatInteraction, SessionsAreRenamedSwitchedClearedAndDeleted) {
    auto app = start();
    const auto first = app->ok("create_new_session", Json{{"workingDir", dir()}}).get<std::string>();
    const auto second = app->ok("create_new_session", Json{{"workingDir", dir()}}).get<std::string>();
    app->ok("update_ai_session_title", Json{{"workingDir", dir()}, {"sessionId", first}, {"title", "weekly report"}});
    auto meta = app->ok("get_session_metadata", Json{{"workingDir", dir()}, {"sessionId", first}});
    EXPECT_EQ(meta["title"], "weekly report");
    EXPECT_EQ(meta["session_type"], "general");
    auto found = app->ok("list_ai_sessions", Json{{"workingDir", dir()}, {"search", "REPORT"}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["id"], first);
    auto missing = app->call("get_session_metadata", Json{{"workingDir", dir()}, {"sessionId", "session-none"}});
    EXPECT_NE(missing.value("err", "").find("Failed to load AI session metadata"), std::string::npos) << missing.dump();
    EXPECT_EQ(app->ok("find_monetize_planning_session", Json{{"workingDir", dir()}, {"taskId", "1234567"}}), nullptr);

    // Switch: the first becomes the active session and takes the next message.
    app->ok("activate_ai_session", Json{{"workingDir", dir()}, {"sessionId", first}});
    server_.enqueue(FakeReply::sse(answer("Hello.")));
    const auto request = send(*app, "hi");
    ASSERT_TRUE(end_of(*app, request));
    ASSERT_TRUE(idle(*app, first, 1));
    EXPECT_EQ(app->ok("get_session_metadata", Json{{"workingDir", dir()}, {"sessionId", first}})["message_count"], 2);
    EXPECT_EQ(app->ok("get_session_metadata", Json{{"workingDir", dir()}, {"sessionId", second}})["message_count"], 0);

    // Clear keeps the session and starts the model from an empty history.
    app->ok("clear_ai_session", Json{{"workingDir", dir()}, {"sessionId", first}});
    EXPECT_EQ(app->ok("get_session_metadata", Json{{"workingDir", dir()}, {"sessionId", first}})["message_count"], 0);
    server_.enqueue(FakeReply::sse(answer("Fresh.")));
    const auto after_clear = send(*app, "again");
    ASSERT_TRUE(end_of(*app, after_clear));
    const auto body = server_.requests().back().body;
    EXPECT_EQ(body.find("Hello."), std::string::npos) << body;
    ASSERT_TRUE(idle(*app, first, 2));

    // Delete removes it from the store and the window; the other stays.
    app->ok("delete_ai_session", Json{{"workingDir", dir()}, {"sessionId", first}});
    auto left = app->ok("list_ai_sessions", Json{{"workingDir", dir()}});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], second);
    auto states = app->ok("list_ai_session_states");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["session_id"], second);
    EXPECT_EQ(app->call("send_ai_message", Json{{"message", "x"}, {"workingDir", dir()}}).value("err", "").find("No active AI session"), 0u);
    app->ok("delete_ai_session", Json{{"workingDir", dir()}, {"sessionId", "session-unknown"}});
}

TEST_F(ChatInteraction, PermissionModeCommands) {
    auto app = start();
    const auto session = app->ok("create_new_session", Json{{"workingDir", dir()}}).get<std::string>();
    EXPECT_EQ(app->ok("get_permission_mode_v2", Json{{"sessionId", session}}), "default");
    EXPECT_EQ(app->ok("get_permission_mode_v2", Json{{"sessionId", "session-none"}}), "default");
    for (const char* bad : {"Bypass", "bypass_permissions", "acceptEdits", " bypass"})
        EXPECT_EQ(app->call("set_permission_mode_v2", Json{{"sessionId", session}, {"mode", bad}}).value("err", ""),
                  "Invalid permission mode") << bad;
    EXPECT_EQ(app->call("set_permission_mode_v2", Json{{"sessionId", "session-none"}, {"mode", "plan"}}).value("err", ""),
              "Radaviz permission manager not found for session");
    app->ok("set_permission_mode_v2", Json{{"sessionId", session}, {"mode", "bypass"}});
    EXPECT_EQ(app->ok("get_permission_mode_v2", Json{{"sessionId", session}}), "bypass");

    // In bypass mode the write runs without a prompt.
    const auto target = workspace_ / "b.txt";
    server_.enqueue(FakeReply::sse(tool_turn({{"tu_1", "Write", {{"file_path", target.string()}, {"content", "b"}}}})));
    server_.enqueue(FakeReply::sse(answer("Done.")));
    const auto request = send(*app, "write");
    ASSERT_TRUE(end_of(*app, request));
    EXPECT_EQ(read(target), "b");
    EXPECT_EQ(app->call("add_session_rule_v2", Json{{"sessionId", "session-none"}, {"toolName", "Bash"}}).value("err", ""),
              "Radaviz permission manager not found for session");
}

TEST_F(ChatInteraction, AttachmentsAreSavedThroughTheSaveDialog) {
    std::ofstream(workspace_ / "notes.txt") << "attached text";
    server_.enqueue(FakeReply::sse(answer("Seen.")));
    auto app = start();
    const auto session = app->ok("create_new_session", Json{{"workingDir", dir()}}).get<std::string>();
    auto sent = app->ok("send_ai_message", Json{{"message", "read"}, {"workingDir", dir()},
                                                {"attachments", Json::array({Json{{"source", "path"}, {"path", (workspace_ / "notes.txt").string()}}})}});
    ASSERT_TRUE(end_of(*app, sent["request_id"]));
    const auto stored = sent["attachments"][0].value("abs_path", std::string());
    ASSERT_FALSE(stored.empty()) << sent.dump();

    const auto target = home_.path() / "saved.txt";
    auto id = app->send_call("save_attachment_from_path", Json{{"path", stored}, {"filename", "notes.txt"}});
    auto dialog = app->wait_dialog();
    ASSERT_TRUE(dialog) << app->process().stderr_text();
    EXPECT_EQ((*dialog)["title"], "Save Attachment");
    EXPECT_EQ((*dialog)["save"], true);
    app->send(Json{{"dialog", (*dialog)["dialog"]}, {"pick", target.string()}});
    EXPECT_EQ(app->wait_answer(id).value("ok", Json()), true);
    EXPECT_EQ(read(target), "attached text");

    // Bytes from the page; a cancelled dialog writes nothing.
    id = app->send_call("save_attachment", Json{{"filename", "x.txt"}, {"base64Data", "aGVsbG8="}});
    dialog = app->wait_dialog();
    ASSERT_TRUE(dialog);
    app->send(Json{{"dialog", (*dialog)["dialog"]}, {"pick", nullptr}});
    EXPECT_EQ(app->wait_answer(id).value("ok", Json()), false);
    id = app->send_call("save_attachment", Json{{"filename", "x.txt"}, {"base64Data", "aGVsbG8="}});
    dialog = app->wait_dialog();
    ASSERT_TRUE(dialog);
    app->send(Json{{"dialog", (*dialog)["dialog"]}, {"pick", target.string()}});
    EXPECT_EQ(app->wait_answer(id).value("ok", Json()), true);
    EXPECT_EQ(read(target), "hello");

    // Refused before any dialog opens.
    struct Case {
        const char* command;
        Json args;
        const char* error;
    } cases[] = {
        {"save_attachment", Json{{"filename", "x"}, {"base64Data", "aGVsbG8"}}, "Failed to decode base64 for 'x'"},
        {"save_attachment", Json{{"filename", "x"}, {"base64Data", "data:text/plain;base64,aGVsbG8="}}, "Failed to decode base64"},
        {"save_attachment_from_path", Json{{"path", (workspace_ / "notes.txt").string()}, {"filename", "n"}},
         "Only files inside the workspace attachments directory can be exported."},
        {"save_attachment_from_path", Json{{"path", (workspace_ / "missing.txt").string()}, {"filename", "n"}},
         "Attachment file does not exist: "},
        {"save_attachment_from_path", Json{{"path", std::filesystem::path(stored).parent_path().string()}, {"filename", "dir"}},
         "The attachment path is not a regular file: dir"},
    };
    for (const auto& c : cases) {
        auto answer = app->call(c.command, c.args);
        EXPECT_NE(answer.value("err", "").find(c.error), std::string::npos) << c.command << " " << answer.dump();
    }
    (void)session;
}

}  // namespace
