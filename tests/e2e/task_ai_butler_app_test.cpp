// A publishing butler run in the real application (headless shell): the fake model publishes once
// through PublishToPlatform to the managed X account of a scripted extension; the run counts that
// call and no other, and the model saw the target block rebuilt from the task's CONFIG block.
#include "bridge_app.hpp"
#include "fake_anthropic_server.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace rudevezivi {
namespace {

using test_support::FakeAnthropicServer;
using test_support::FakeReply;
using test_support::reply;
using test_support::sse_event;
using util::Json;

constexpr const char* kAccount = "1500000001";

std::string tool_turn(const std::string& id, const std::string& name, const nlohmann::json& input) {
    using nlohmann::json;
    std::string out = sse_event("message_start",
                                json{{"type", "message_start"},
                                     {"message", {{"id", "msg_" + id}, {"type", "message"}, {"role", "assistant"},
                                                  {"model", "m"}, {"content", json::array()},
                                                  {"usage", {{"input_tokens", 10}, {"output_tokens", 0}}}}}});
    out += sse_event("content_block_start",
                     json{{"type", "content_block_start"}, {"index", 0},
                          {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}});
    out += sse_event("content_block_delta", json{{"type", "content_block_delta"}, {"index", 0},
                                                 {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}});
    out += sse_event("content_block_stop", json{{"type", "content_block_stop"}, {"index", 0}});
    out += sse_event("message_delta", json{{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}},
                                           {"usage", {{"output_tokens", 5}}}});
    out += sse_event("message_stop", json{{"type", "message_stop"}});
    return out;
}

class ButlerApp : public test_support::BridgeAppTest {
protected:
    void manage_x_account() {
        SQLite::Database db((workspace_ / ".rudevezivi" / "rudevezivi.db").string(), SQLite::OPEN_READWRITE);
        SQLite::Statement account(db, "INSERT OR REPLACE INTO x_accounts (twitter_id, is_managed, created_at, updated_at) "
                                      "VALUES (?1, 1, '2026-12-01 10:00:00', '2026-12-01 10:00:00')");
        account.bind(1, kAccount);
        account.exec();
    }
    Json closed_run(const std::string& task_id) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            auto history = call("get_execution_history", {{"taskId", task_id}});
            if (history.contains("ok"))
                for (const auto& row : history["ok"])
                    if (row["status"] != "running")
                        return row;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return nullptr;
    }
    FakeAnthropicServer model_;
};

TEST_F(ButlerApp, ARunPublishesThroughTheExtensionAndCountsOnlyThePublishCalls) {
    std::filesystem::create_directories(workspace_);
    ASSERT_TRUE(call("set_current_workspace", {{"path", workspace_.string()}}).contains("ok"));
    ASSERT_TRUE(call("save_ai_config", {{"config",
                                         {{"active_provider", "fake"},
                                          {"providers", Json::array({Json{{"id", "fake"},
                                                                          {"name", "Fake"},
                                                                          {"api_key", "sk-test"},
                                                                          {"base_url", model_.base_url()},
                                                                          {"model", "m"},
                                                                          {"enabled", true},
                                                                          {"protocol", "anthropic"},
                                                                          {"effort_level", "medium"}}})},
                                          {"managed_effort_level", "medium"}}}})
                    .contains("ok"));
    manage_x_account();
    std::map<std::string, test_support::Reaction> answers;
    answers["request.exec_action"] = reply({{"tweetId", "t-200"}});
    auto& extension = connect("inst-x", answers);
    extension.set_accounts(Json::array({Json{{"platform", "twitter"},
                                             {"status", "logged_in"},
                                             {"lastCheckedAt", 0},
                                             {"account", {{"userId", kAccount}, {"username", "acme_brand"}}}}}));
    ASSERT_TRUE(extension.ping_now());

    const std::string config = std::string(R"(<!-- CONFIG:{"prompt":"Post the spring note on X","targets":[{"platform":"twitter","accounts":[{"accountId":")") +
                               kAccount + R"(","screenName":"acme_brand"}]}],"intervalMinutes":60} -->)";
    auto created = call("create_task", {{"config",
                                         {{"name", "管家: Spring"},
                                          {"description", "Post the spring note on X\n\n" + config},
                                          {"type", "immediate"},
                                          {"execution_mode", "ai_session"},
                                          {"script_path", ""},
                                          {"tags", Json::array({"tool-plaza", "butler"})}}}});
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    const auto task_id = created["ok"]["id"].get<std::string>();

    // A read of the workspace, one publish, then the summary: exactly one publish call counts.
    model_.enqueue(FakeReply::sse(tool_turn("tu_1", "ListManagedAccounts", {{"platform", "x"}})));
    model_.enqueue(FakeReply::sse(tool_turn(
        "tu_2", "PublishToPlatform",
        {{"targets", nlohmann::json::array({{{"platform", "x"}, {"account_id", kAccount}}})}, {"x_payload", {{"text", "Spring!"}}}})));
    model_.enqueue(FakeReply::sse(test_support::anthropic_text_stream("msg_3", "m", {"X: published."})));
    ASSERT_TRUE(call("execute_task", {{"taskId", task_id}}).contains("ok"));
    auto run = closed_run(task_id);
    ASSERT_TRUE(run.is_object()) << app_->stderr_text();
    EXPECT_EQ(run["status"], "success") << run.dump();
    EXPECT_EQ(run["finalOutput"], "X: published.");

    ASSERT_EQ(extension.requests("request.exec_action").size(), 1u);
    EXPECT_EQ(extension.requests("request.exec_action")[0]["payload"]["text"], "Spring!");

    auto session = call("get_task_ai_session", {{"sessionId", run["taskSessionId"]}});
    ASSERT_TRUE(session.contains("ok")) << session.dump();
    const auto& calls = session["ok"]["messages"][1]["tool_calls"];
    ASSERT_EQ(calls.size(), 2u) << calls.dump();
    int publishes = 0;
    for (const auto& c : calls)
        publishes += c["tool"] == "PublishToPlatform";
    EXPECT_EQ(publishes, 1);
    EXPECT_EQ(calls[1]["status"], "success") << calls[1].dump();
    EXPECT_NE(calls[1]["input"].get<std::string>().find("\"platforms\":[\"x\"]"), std::string::npos) << calls[1].dump();

    // The model got the butler's system prompt and the target block of the still-managed account.
    const auto first = model_.requests()[0].body;
    EXPECT_NE(first.find("Rudevezivi Butler"), std::string::npos);
    EXPECT_NE(first.find(std::string(R"(account_id = \")") + kAccount + R"(\" (@acme_brand)(platform: \"x\"))"),
              std::string::npos)
        << first.substr(0, 4000);
}

}  // namespace
}  // namespace rudevezivi
