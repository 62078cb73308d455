// The application's agent tools in a chat of the real application (headless shell): the fake model
// calls them one after another against a scripted extension signed in to a managed X account.
#include "bridge_app.hpp"
#include "chat/permissions.hpp"
#include "fake_anthropic_server.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>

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

class AgentToolsApp : public test_support::BridgeAppTest {
protected:
    void configure_model() {
        ASSERT_TRUE(call("save_ai_config",
                         {{"config",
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
    }

    // Waits for an event whose payload matches; events already seen count.
    std::optional<Json> wait_event(const std::string& name, const std::function<bool(const Json&)>& match,
                                   std::chrono::seconds deadline = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (std::size_t checked = 0;;) {
            for (; checked < events_.size(); ++checked)
                if (events_[checked]["event"] == name && match(events_[checked]["payload"]))
                    return events_[checked]["payload"];
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            auto line = app_->read_line(left);
            if (!line)
                return std::nullopt;
            if (auto json = util::parse_json(*line); json && json->contains("event"))
                events_.push_back(*json);
        }
    }

    void manage_x_account(const std::string& screen_name) {
        SQLite::Database db((workspace_ / ".rudevezivi" / "rudevezivi.db").string(), SQLite::OPEN_READWRITE);
        SQLite::Statement account(db, "INSERT OR REPLACE INTO x_accounts (twitter_id, is_managed, created_at, updated_at) "
                                      "VALUES (?1, 1, '2026-12-01 10:00:00', '2026-12-01 10:00:00')");
        account.bind(1, kAccount);
        account.exec();
        SQLite::Statement trend(db, "INSERT INTO x_account_trend (twitter_id, screen_name, display_name, followers_count, "
                                    "following_count, created_at, updated_at) VALUES (?1, ?2, 'Acme Brand', 1200, 30, "
                                    "'2026-12-02 10:00:00', '2026-12-02 10:00:00')");
        trend.bind(1, kAccount);
        trend.bind(2, screen_name);
        trend.exec();
    }

    FakeAnthropicServer model_;
};

TEST_F(AgentToolsApp, ModelListsResolvesReadsAndPublishesThroughTheExtension) {
    std::filesystem::create_directories(workspace_);
    ASSERT_TRUE(call("set_current_workspace", {{"path", workspace_.string()}}).contains("ok"));
    configure_model();
    auto created = call("create_new_session", {{"workingDir", workspace_.string()}, {"sessionType", "publish"}});
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    const auto session_id = created["ok"].get<std::string>();
    manage_x_account("acme_brand");

    std::map<std::string, test_support::Reaction> answers;
    answers["request.query_user_tweets"] = reply(Json::parse(R"({"data": {"user": {"result": {"timeline":
        {"timeline": {"instructions": [{"type": "TimelineAddEntries", "entries": [
          {"entryId": "tweet-1", "content": {"itemContent": {"tweet_results": {"result": {"rest_id": "91",
            "legacy": {"full_text": "our spring launch", "favorite_count": 5, "reply_count": 1,
                       "retweet_count": 2}}}}}}]}]}}}}}})"));
    answers["request.exec_action"] = reply({{"tweetId", "t-100"}});
    auto& extension = connect("inst-x", answers);
    extension.set_accounts(Json::array({Json{{"platform", "twitter"},
                                             {"status", "logged_in"},
                                             {"lastCheckedAt", 0},
                                             {"account", {{"userId", kAccount}, {"username", "acme_brand"}}}}}));
    ASSERT_TRUE(extension.ping_now());

    const std::string text = "Spring is here \xF0\x9F\x8C\xB8";
    model_.enqueue(FakeReply::sse(tool_turn("tu_1", "ListManagedAccounts", {{"platform", "x"}})));
    model_.enqueue(FakeReply::sse(tool_turn("tu_2", "ResolveInstance", {{"platform", "x"}, {"account_id", kAccount}})));
    model_.enqueue(FakeReply::sse(tool_turn(
        "tu_3", "ListPublishedContent", {{"targets", nlohmann::json::array({{{"platform", "x"}, {"account_id", kAccount}}})}})));
    model_.enqueue(FakeReply::sse(tool_turn("tu_4", "PublishToPlatform",
                                            {{"targets", nlohmann::json::array({{{"platform", "x"}, {"account_id", kAccount}}})},
                                             {"x_payload", {{"text", text}}}})));
    model_.enqueue(FakeReply::sse(
        test_support::anthropic_text_stream("msg_5", "m", {"Posted from ", "@acme_brand on X."})));

    auto sent = call("send_ai_message", {{"message", "post our spring note on X"}, {"workingDir", workspace_.string()}});
    ASSERT_TRUE(sent.contains("ok")) << sent.dump();
    const auto request_id = sent["ok"]["request_id"].get<std::string>();
    auto end = wait_event("ai-request-end", [&](const Json& p) { return p.value("request_id", "") == request_id; });
    ASSERT_TRUE(end) << app_->stderr_text();
    EXPECT_EQ((*end)["result"], "success") << end->dump();
    EXPECT_EQ((*end)["final_text"], "Posted from @acme_brand on X.");

    // What each tool answered, as the model saw it in its next request.
    ASSERT_EQ(model_.requests().size(), 5u);
    auto tool_result = [&](std::size_t request, const std::string& id) {
        auto body = model_.requests()[request].json();
        for (const auto& message : body["messages"])
            if (message["content"].is_array())
                for (const auto& block : message["content"])
                    if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == id) {
                        EXPECT_FALSE(block.value("is_error", false)) << block.dump();
                        const auto& content = block["content"];
                        return content.is_string() ? content.get<std::string>() : content[0]["text"].get<std::string>();
                    }
        ADD_FAILURE() << "no result for " << id;
        return std::string();
    };
    auto accounts = nlohmann::json::parse(tool_result(1, "tu_1"));
    EXPECT_EQ(accounts["count"], 1);
    EXPECT_EQ(accounts["accounts"][0]["screen_name"], "acme_brand");
    EXPECT_EQ(accounts["accounts"][0]["account_id"], kAccount);
    auto resolved = nlohmann::json::parse(tool_result(2, "tu_2"));
    EXPECT_EQ(resolved["instance_id"], "inst-x");
    EXPECT_EQ(resolved["account_id"], kAccount);
    auto listed = nlohmann::json::parse(tool_result(3, "tu_3"));
    EXPECT_EQ(listed["summary"]["totalItems"], 1);
    EXPECT_EQ(listed["results"][0]["items"][0]["title"], "our spring launch");
    auto report = nlohmann::json::parse(tool_result(4, "tu_4"));
    EXPECT_EQ(report["summary"], (nlohmann::json{{"failed", 0}, {"success", 1}, {"total", 1}})) << report.dump();
    EXPECT_EQ(report["results"][0]["output"]["tweetId"], "t-100");

    // The window saw the publish's progress lines.
    auto progress = wait_event("ai-status", [&](const Json& p) {
        return p.value("request_id", "") == request_id &&
               p.value("text", "").find("X (Twitter) published successfully") != std::string::npos;
    });
    EXPECT_TRUE(progress) << "no progress line of the publish reached the window";

    // The extension received the post.
    auto posts = extension.requests("request.exec_action");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["payload"]["action"], "post_tweet");
    EXPECT_EQ(posts[0]["payload"]["text"], text);
    EXPECT_EQ(extension.requests("request.query_user_tweets")[0]["payload"]["userId"], kAccount);

    // The four calls and their results are stored with the answer.
    auto loaded = call("load_ai_session", {{"workingDir", workspace_.string()}, {"sessionId", session_id}});
    ASSERT_TRUE(loaded.contains("ok")) << loaded.dump();
    const auto& messages = loaded["ok"]["messages"];
    ASSERT_EQ(messages.size(), 2u) << loaded.dump();
    EXPECT_EQ(messages[1]["content"], "Posted from @acme_brand on X.");
    const auto& calls = messages[1]["tool_calls"];
    ASSERT_EQ(calls.size(), 4u) << calls.dump();
    const std::vector<std::string> names = {"ListManagedAccounts", "ResolveInstance", "ListPublishedContent",
                                            "PublishToPlatform"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(calls[i]["status"], "success") << calls[i].dump();
        EXPECT_EQ(calls[i].dump().find(names[i]) != std::string::npos, true) << calls[i].dump();
    }
    EXPECT_NE(calls[3].dump().find("t-100"), std::string::npos) << "the publish result is stored: " << calls[3].dump();
}

TEST_F(AgentToolsApp, TheModelSearchesReadsRepliesFollowsAndCounts) {
    std::filesystem::create_directories(workspace_);
    ASSERT_TRUE(call("set_current_workspace", {{"path", workspace_.string()}}).contains("ok"));
    configure_model();
    auto created = call("create_new_session", {{"workingDir", workspace_.string()}, {"sessionType", "publish"}});
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    manage_x_account("acme_brand");

    auto golden = test_support::golden_answers(test_support::golden_folder("x"));
    ASSERT_TRUE(golden) << golden.error();
    std::map<std::string, test_support::Reaction> answers = *golden;
    auto conversation = Json::parse(R"({"data": {"data": {"threaded_conversation_with_injections_v2": {"instructions": [
        {"entries": [{"content": {"itemContent": {"tweet_results": {"result": {"rest_id": "91",
          "legacy": {"favorite_count": 5, "reply_count": 1}, "views": {"count": "120"}}}}}},
          {"content": {"itemContent": {"tweet_results": {"result": {"rest_id": "r1", "legacy": {"full_text": "love it"},
            "core": {"user_results": {"result": {"rest_id": "u7", "core": {"name": "Dan", "screen_name": "dan"}}}}}}}}}]}]}}}})");
    answers["request.query_tweet_replies"] = reply(conversation);
    answers["request.query_tweet_detail"] = reply(conversation);
    answers["request.exec_action"] = reply({{"id", "r-2"}});
    auto& extension = connect("inst-x", answers);
    extension.set_accounts(Json::array({Json{{"platform", "twitter"},
                                             {"status", "logged_in"},
                                             {"lastCheckedAt", 0},
                                             {"account", {{"userId", kAccount}, {"username", "acme_brand"}}}}}));
    ASSERT_TRUE(extension.ping_now());

    const std::vector<std::pair<std::string, nlohmann::json>> calls = {
        {"SearchContent", {{"platform", "x"}, {"query", "spring  launch"}, {"account_id", kAccount}}},
        {"FetchPostComments", {{"platform", "x"}, {"post_id", "91"}, {"account_id", kAccount}}},
        {"CommentOnPost", {{"post_id", "91"}, {"comment_id", "r1"}, {"account_id", kAccount}, {"text", "Thanks Dan!"}}},
        {"FollowUser", {{"account_id", kAccount}, {"target_user_id", "u7"}}},
        {"FetchContentStats",
         {{"targets", nlohmann::json::array({{{"platform", "x"}, {"account_id", kAccount}, {"content_ids", {"91"}}}})}}},
    };
    for (std::size_t i = 0; i < calls.size(); ++i)
        model_.enqueue(FakeReply::sse(tool_turn(fmt::format("tu_{}", i + 1), calls[i].first, calls[i].second)));
    model_.enqueue(FakeReply::sse(test_support::anthropic_text_stream("msg_9", "m", {"Replied to Dan."})));

    auto sent = call("send_ai_message", {{"message", "engage with the launch"}, {"workingDir", workspace_.string()}});
    ASSERT_TRUE(sent.contains("ok")) << sent.dump();
    const auto request_id = sent["ok"]["request_id"].get<std::string>();
    auto end = wait_event("ai-request-end", [&](const Json& p) { return p.value("request_id", "") == request_id; });
    ASSERT_TRUE(end) << app_->stderr_text();
    EXPECT_EQ((*end)["final_text"], "Replied to Dan.");
    std::map<std::string, Json> results;
    for (const auto& event : events_)
        if (event["event"] == "tool-call-end")
            results[event["payload"]["tool"].get<std::string>()] = event["payload"];
    ASSERT_EQ(results.size(), calls.size());
    for (const auto& [tool, payload] : results)
        EXPECT_EQ(payload["success"], true) << tool << ": " << payload.dump();

    EXPECT_EQ(extension.requests("request.query_search_timeline")[0]["payload"]["query"], "spring launch");
    EXPECT_NE(results["SearchContent"]["result"].get<std::string>().find("carol"), std::string::npos);
    EXPECT_NE(results["FetchPostComments"]["result"].get<std::string>().find("Dan@dan"), std::string::npos);
    auto actions = extension.requests("request.exec_action");
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0]["payload"]["action"], "reply_tweet");
    EXPECT_EQ(actions[0]["payload"]["tweetId"], "r1");
    EXPECT_EQ(actions[1]["payload"], (Json{{"action", "follow"}, {"userId", "u7"}}));
    EXPECT_NE(results["FetchContentStats"]["result"].get<std::string>().find("\"views\": 120"), std::string::npos)
        << results["FetchContentStats"].dump();
}

TEST_F(AgentToolsApp, ADataBlockSessionSchedulesATaskKeepsLeadsAndNamesItself) {
    std::filesystem::create_directories(workspace_);
    ASSERT_TRUE(call("set_current_workspace", {{"path", workspace_.string()}}).contains("ok"));
    configure_model();
    // The user has allowed these tools for the workspace for good (the window cannot answer prompts here).
    std::vector<radaviz::core::PermissionRule> rules;
    for (const char* tool : {"CreateTask", "WriteCsvRow", "SetSessionTitle"}) {
        radaviz::core::PermissionRule rule;
        rule.tool_name = tool;
        rule.scope = radaviz::core::PermissionScope::Project;
        rules.push_back(rule);
    }
    ASSERT_TRUE(chat::permissions::save_workspace_rules(workspace_, rules));
    auto created = call("create_new_session", {{"workingDir", workspace_.string()}, {"sessionType", "data_block"}});
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    const auto session_id = created["ok"].get<std::string>();

    model_.enqueue(FakeReply::sse(tool_turn("tu_1", "CreateTask",
                                            {{"name", "fans_digest"},
                                             {"description", "Summarize yesterday's new followers"},
                                             {"type", "scheduled"},
                                             {"execution_mode", "ai_session"},
                                             {"schedule_mode", "crontab"},
                                             {"schedules", nlohmann::json::array({"0 0 9 * * *"})}})));
    model_.enqueue(FakeReply::sse(tool_turn(
        "tu_2", "WriteCsvRow", {{"file_path", "leads/fans.csv"}, {"row", {{"handle", "@amy"}, {"note", "=HYPERLINK(1)"}}}})));
    model_.enqueue(FakeReply::sse(tool_turn("tu_3", "SetSessionTitle", {{"title", "Data Block Development-Fans Growth"}})));
    model_.enqueue(FakeReply::sse(test_support::anthropic_text_stream("msg_4", "m", {"All set."})));

    auto sent = call("send_ai_message", {{"message", "set up the fans digest"}, {"workingDir", workspace_.string()}});
    ASSERT_TRUE(sent.contains("ok")) << sent.dump();
    const auto request_id = sent["ok"]["request_id"].get<std::string>();
    auto end = wait_event("ai-request-end", [&](const Json& p) { return p.value("request_id", "") == request_id; });
    ASSERT_TRUE(end) << app_->stderr_text();
    EXPECT_EQ((*end)["final_text"], "All set.") << end->dump();
    std::vector<Json> ends;
    for (const auto& event : events_)
        if (event["event"] == "tool-call-end")
            ends.push_back(event["payload"]);
    ASSERT_EQ(ends.size(), 3u);
    for (const auto& done : ends)
        EXPECT_EQ(done["success"], true) << done.dump();

    // The task is stored, announced and scheduled in the open workspace.
    auto tasks = call("get_tasks");
    ASSERT_TRUE(tasks.contains("ok")) << tasks.dump();
    ASSERT_EQ(tasks["ok"].size(), 1u) << tasks.dump();
    const auto task_id = tasks["ok"][0]["id"].get<std::string>();
    EXPECT_TRUE(wait_event("task-created", [&](const Json& p) { return p.value("taskId", "") == task_id; }));
    bool scheduled = false;
    for (int i = 0; i < 50 && !scheduled; ++i) {
        auto status = call("get_timer_system_status");
        scheduled = status.dump().find(task_id) != std::string::npos;
        if (!scheduled)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(scheduled) << call("get_timer_system_status").dump();

    std::ifstream csv(workspace_ / "leads" / "fans.csv", std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(csv)), std::istreambuf_iterator<char>());
    EXPECT_EQ(contents, "\xEF\xBB\xBFhandle,note\n'@amy,'=HYPERLINK(1)\n");

    auto sessions = call("list_ai_sessions", {{"workingDir", workspace_.string()}});
    ASSERT_TRUE(sessions.contains("ok")) << sessions.dump();
    EXPECT_EQ(sessions["ok"][0]["title"], "Data Block Development-Fans Growth") << sessions.dump();
    EXPECT_EQ(sessions["ok"][0]["id"], session_id);
}

}  // namespace
}  // namespace rudevezivi
