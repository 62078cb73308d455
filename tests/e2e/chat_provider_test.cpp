// Chats through the real application whose AI settings name other provider kinds: Chat Completions
// ("openai"), an OpenAI-compatible preset and MiniMax, each against a loopback fake; an overloaded
// upstream answer that the chat survives; and the model catalog refresh the app starts.
#include "fake_http_server.hpp"
#include "fake_openai_server.hpp"
#include "fake_vendor_wire.hpp"
#include "headless_app.hpp"
#include "task_database/task_database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rudevezivi::test_support::anthropic_text_stream;
using rudevezivi::test_support::chat_answer_chunks;
using rudevezivi::test_support::chat_sse;
using rudevezivi::test_support::ChatToolCall;
using rudevezivi::test_support::FakeAnthropicServer;
using rudevezivi::test_support::FakeHttpServer;
using rudevezivi::test_support::FakeReply;
using rudevezivi::test_support::HeadlessApp;
using rudevezivi::test_support::TempHome;
using rudevezivi::util::Json;

Json provider_settings(const std::string& protocol, const std::string& base_url, const std::string& model) {
    return Json{{"active_provider", "p"},
                {"providers", Json::array({Json{{"id", "p"},
                                                {"name", "P"},
                                                {"api_key", "sk-test"},
                                                {"base_url", base_url},
                                                {"model", model},
                                                {"enabled", true},
                                                {"protocol", protocol},
                                                {"effort_level", "medium"}}})},
                {"managed_effort_level", "medium"}};
}

class ChatProviders : public ::testing::Test {
protected:
    void SetUp() override {
        workspace_ = home_.make_workspace();
        std::ofstream(workspace_ / "notes.txt") << "the launch is on friday\n";
    }
    std::unique_ptr<HeadlessApp> start(const Json& settings,
                                       std::vector<std::pair<std::string, std::string>> env = {}) {
        auto app = std::make_unique<HeadlessApp>(RDZ_APP_BINARY, home_, std::move(env));
        app->ok("save_ai_config", Json{{"config", settings}});
        return app;
    }
    // Sends one message in a new session; the "ai-request-end" payload.
    Json chat(HeadlessApp& app, const std::string& message) {
        const std::string dir = workspace_.string();
        session_id_ = app.ok("create_new_session", Json{{"workingDir", dir}}).get<std::string>();
        auto sent = app.ok("send_ai_message", Json{{"message", message}, {"workingDir", dir}});
        request_id_ = sent.value("request_id", "");
        auto end = app.wait_event("ai-request-end", [&](const Json& p) { return p.value("request_id", "") == request_id_; });
        EXPECT_TRUE(end) << app.process().stderr_text();
        return end.value_or(Json());
    }
    TempHome home_;
    fs::path workspace_;
    FakeAnthropicServer server_;
    std::string session_id_;
    std::string request_id_;
};

// Protocol "gemini" takes the Gemini provider at the entry's address: a function call, then the answer.
TEST_F(ChatProviders, GeminiProtocolCallsAToolThenAnswers) {
    using namespace rudevezivi::test_support;
    server_.enqueue(FakeReply::sse(gemini_sse(
        {gemini_chunk(json::array({gemini_call_part("Read", json{{"file_path", (workspace_ / "notes.txt").string()}})}),
                      "STOP", std::pair{12, 4})})));
    server_.enqueue(FakeReply::sse(
        gemini_sse({gemini_chunk(json::array({gemini_text_part("On friday.")}), "STOP", std::pair{30, 3})})));
    auto app = start(provider_settings("gemini", server_.base_url(), "gemini-2.5-flash"));
    auto end = chat(*app, "when is the launch?");
    EXPECT_EQ(end["result"], "success") << end.dump() << app->process().stderr_text();
    EXPECT_EQ(end["final_text"], "On friday.");
    ASSERT_EQ(server_.requests().size(), 2u);
    EXPECT_NE(server_.requests()[0].target.find("gemini-2.5-flash:streamGenerateContent"), std::string::npos)
        << server_.requests()[0].target;
    EXPECT_NE(server_.requests()[1].body.find("the launch is on friday"), std::string::npos);
}

TEST_F(ChatProviders, OpenAiProtocolCallsAToolThenAnswersStoredAndPriced) {
    const std::string args = json{{"file_path", (workspace_ / "notes.txt").string()}}.dump();
    server_.enqueue(FakeReply::sse(chat_sse(chat_answer_chunks(
        "c1", "gpt-4o-mini", {}, {ChatToolCall{"call_1", "Read", {args.substr(0, 7), args.substr(7)}}}))));
    server_.enqueue(FakeReply::sse(chat_sse(chat_answer_chunks("c2", "gpt-4o-mini", {"The launch ", "is on friday."}))));
    // The settings' "/v1" is the service's own: requests go to "<base>/v1/chat/completions" once.
    auto app = start(provider_settings("openai", server_.base_url() + "/v1/", "gpt-4o-mini"));
    auto end = chat(*app, "when is the launch?");
    EXPECT_EQ(end["result"], "success") << end.dump();
    EXPECT_EQ(end["final_text"], "The launch is on friday.");
    auto mine = [&](const Json& p) { return p.value("request_id", "") == request_id_; };
    auto tool = app->wait_event("tool-call-end", mine);
    ASSERT_TRUE(tool);
    EXPECT_EQ((*tool)["tool"], "Read");
    EXPECT_EQ((*tool)["success"], true) << tool->dump();

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/v1/chat/completions");
        EXPECT_EQ(request.header("authorization"), "Bearer sk-test");
        EXPECT_EQ(request.json()["model"], "gpt-4o-mini");
    }
    // The tool's result went back to the model as a tool message.
    EXPECT_NE(requests[1].body.find("the launch is on friday"), std::string::npos);
    EXPECT_NE(requests[1].body.find("\"tool_call_id\":\"call_1\""), std::string::npos) << requests[1].body;

    auto loaded = app->ok("load_ai_session", Json{{"workingDir", workspace_.string()}, {"sessionId", session_id_}});
    ASSERT_EQ(loaded["messages"].size(), 2u) << loaded.dump();
    EXPECT_EQ(loaded["messages"][1]["content"], "The launch is on friday.");
    EXPECT_EQ(loaded["messages"][1]["status"], "completed");

    // Both calls counted and priced from the catalog's gpt-4o-mini prices, not a built-in default.
    SQLite::Database db(rudevezivi::task_database::TaskDatabase::database_path(workspace_).string());
    SQLite::Statement usage(db, "SELECT input_tokens, output_tokens, cache_read_tokens, cost_usd, model FROM "
                                "token_usage_log WHERE session_id = ?");
    usage.bind(1, session_id_);
    ASSERT_TRUE(usage.executeStep());
    const auto input = usage.getColumn(0).getInt64();
    const auto output = usage.getColumn(1).getInt64();
    const auto cached = usage.getColumn(2).getInt64();
    EXPECT_EQ(output, 14);
    EXPECT_GT(input, 0);
    const double expected = (static_cast<double>(input) * 0.15 + static_cast<double>(output) * 0.6 +
                             static_cast<double>(cached) * 0.08) / 1e6;
    EXPECT_NEAR(usage.getColumn(3).getDouble(), expected, expected * 0.01)
        << "in=" << input << " out=" << output << " cached=" << cached;
    EXPECT_EQ(usage.getColumn(4).getString(), "gpt-4o-mini");
}

TEST_F(ChatProviders, PresetMinimaxAndAzureProtocolsReachTheirOwnEndpoints) {
    struct Case {
        const char* protocol;
        const char* base_suffix;
        const char* model;
        bool chat_completions;
        const char* path;
        const char* key_header;
        const char* key_value;
    } cases[] = {
        {"deepseek", "/v1", "deepseek-chat", true, "/v1/chat/completions", "authorization", "Bearer sk-test"},
        {"minimax", "/anthropic", "MiniMax-M2", false, "/anthropic/v1/messages", "x-api-key", "sk-test"},
        {"azure", "", "launch-gpt", true, "/openai/deployments/launch-gpt/chat/completions?api-version=2024-08-01-preview",
         "api-key", "sk-test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        FakeAnthropicServer server;
        server.enqueue(FakeReply::sse(c.chat_completions
                                          ? chat_sse(chat_answer_chunks("c1", c.model, {"Hello ", "there."}))
                                          : anthropic_text_stream("msg_1", c.model, {"Hello ", "there."})));
        auto app = start(provider_settings(c.protocol, server.base_url() + c.base_suffix, c.model));
        auto end = chat(*app, "hi");
        EXPECT_EQ(end["result"], "success") << end.dump();
        EXPECT_EQ(end["final_text"], "Hello there.");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, c.path);
        EXPECT_EQ(requests[0].header(c.key_header), c.key_value);
        if (std::string_view(c.protocol) != "azure")  // the deployment in the address names the model
            EXPECT_EQ(requests[0].json()["model"], c.model);
        // Nothing reached the direct Anthropic route.
        EXPECT_EQ(server_.requests().size(), 0u);
    }
}

TEST_F(ChatProviders, AnOverloadedAnswerIsRetriedAndTheChatGoesOn) {
    const json overloaded{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}};
    server_.enqueue(FakeReply::json(529, overloaded, {{"retry-after", "0"}}));
    server_.enqueue(FakeReply::sse(anthropic_text_stream("msg_1", "m", {"Back again."})));
    server_.enqueue(FakeReply::sse(anthropic_text_stream("msg_2", "m", {"Still here."})));
    auto app = start(provider_settings("anthropic", server_.base_url(), "m"));
    auto end = chat(*app, "hello?");
    EXPECT_EQ(end["result"], "success") << end.dump() << app->process().stderr_text();
    EXPECT_EQ(end["final_text"], "Back again.");
    auto retry = app->wait_event("ai-status", [&](const Json& p) {
        return p.value("request_id", "") == request_id_ && p.value("phase", "") == "retrying";
    });
    ASSERT_TRUE(retry);
    EXPECT_NE((*retry)["text"].get<std::string>().find("1/"), std::string::npos) << retry->dump();
    EXPECT_EQ(server_.requests().size(), 2u);

    // The same session takes the next message; the first answer is part of its history.
    const std::string dir = workspace_.string();
    ASSERT_TRUE(app->wait_event("ai-status-changed", [&](const Json& p) { return p["status"] == "idle"; }));
    const auto next = app->ok("send_ai_message", Json{{"message", "and now?"}, {"workingDir", dir}})["request_id"];
    auto done = app->wait_event("ai-request-end", [&](const Json& p) { return p["request_id"] == next; });
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["final_text"], "Still here.");
    ASSERT_EQ(server_.requests().size(), 3u);
    EXPECT_NE(server_.requests()[2].body.find("Back again."), std::string::npos);
}

TEST_F(ChatProviders, AnOverflowingContextIsCompactedShownAndResent) {
    // Long earlier answers: the recent tail the compaction keeps cannot hold them all.
    constexpr int kEarlier = 3;
    for (int i = 0; i < kEarlier; ++i)
        server_.enqueue(FakeReply::sse(anthropic_text_stream(
            "msg_" + std::to_string(i), "m", {"Answer " + std::to_string(i) + ": " + std::string(60000, 'a')})));
    server_.enqueue(FakeReply::json(400, json{{"type", "error"},
                                              {"error", {{"type", "invalid_request_error"},
                                                         {"message", "prompt is too long: 250000 tokens > 200000 maximum"}}}}));
    server_.enqueue(FakeReply::sse(anthropic_text_stream(
        "sum_1", "m", {"<analysis>a</analysis>\n<summary>\n## Objective\n- Plan the launch.\n</summary>"})));
    server_.enqueue(FakeReply::sse(anthropic_text_stream("msg_last", "m", {"Compacted and done."})));
    auto app = start(provider_settings("anthropic", server_.base_url(), "m"));
    const std::string dir = workspace_.string();
    app->ok("create_new_session", Json{{"workingDir", dir}});
    Json end;
    for (int i = 0; i <= kEarlier; ++i) {
        const auto id = app->ok("send_ai_message", Json{{"message", "Question " + std::to_string(i)}, {"workingDir", dir}})
                            ["request_id"];
        auto done = app->wait_event("ai-request-end", [&](const Json& p) { return p["request_id"] == id; });
        ASSERT_TRUE(done) << app->process().stderr_text();
        end = *done;
        request_id_ = id.get<std::string>();
        // The next message waits until the session has its runtime back.
        for (int w = 0; w < 100; ++w) {
            auto states = app->ok("list_ai_session_states");
            if (states.size() == 1 && states[0]["status"] == "idle")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_EQ(end["result"], "success") << end.dump() << app->process().stderr_text();
    EXPECT_EQ(end["final_text"], "Compacted and done.");
    auto mine = [&](const Json& p) { return p.value("request_id", "") == request_id_; };
    auto compact = app->wait_event("ai-compact", mine);
    ASSERT_TRUE(compact);
    EXPECT_NE((*compact)["text"].get<std::string>().find("compact"), std::string::npos) << compact->dump();
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(kEarlier + 3));
    // The summariser saw the earlier questions; the resent conversation starts from the summary.
    EXPECT_NE(requests[kEarlier + 1].body.find("Question 0"), std::string::npos);
    EXPECT_NE(requests[kEarlier + 2].body.find("Plan the launch."), std::string::npos);
    EXPECT_LT(requests[kEarlier + 2].json()["messages"].size(), requests[kEarlier].json()["messages"].size());
}

TEST_F(ChatProviders, TheAppRefreshesTheModelCatalogFromItsConfiguredAddress) {
    FakeHttpServer catalog;
    catalog.respond("GET", "/api.json", 200,
                    R"({"openai":{"id":"openai","name":"OpenAI","models":{"gpt-new":{"id":"gpt-new","name":"GPT New",)"
                    R"("limit":{"context":300000,"output":64000},"cost":{"input":1,"output":2}}}}})");
    const fs::path cache = home_.path() / ".cache" / "radaviz" / "models.json";
    EXPECT_FALSE(fs::exists(cache));
    {
        auto app = start(provider_settings("anthropic", server_.base_url(), "m"),
                         {{"RUDEVEZIVI_MODELS_URL", catalog.base_url()}});
        app->ok("create_new_session", Json{{"workingDir", workspace_.string()}});
        for (int i = 0; i < 100 && !fs::exists(cache); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(cache)) << app->process().stderr_text();
    }
    std::ifstream in(cache);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("gpt-new"), std::string::npos);

    // Off: no request, no file.
    fs::remove(cache);
    const auto before = catalog.requests().size();
    auto quiet = start(provider_settings("anthropic", server_.base_url(), "m"));
    quiet->ok("create_new_session", Json{{"workingDir", workspace_.string()}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(catalog.requests().size(), before);
    EXPECT_FALSE(fs::exists(cache));
}

}  // namespace
