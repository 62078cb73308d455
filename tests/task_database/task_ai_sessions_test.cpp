#include "fixture.hpp"

namespace rudevezivi::task_database::testing {
namespace {

class TaskAiSessionsTest : public WorkspaceTest {
protected:
    TaskAiSessionsTest() : db_(open_db()) {
        TaskConfigInput in;
        in.name = "agent";
        in.description = "do it";
        in.type = "immediate";
        in.script_path = "";
        in.execution_mode = "ai_session";
        task_id_ = db_.create_task(in).value().id;
        EXPECT_TRUE(db_.create_execution_stub("run", task_id_, 1, "2025-03-07T09:00:00+00:00"));
        session_ = db_.create_task_ai_session(CreateTaskAiSessionInput{"s", task_id_, "run", "ABC", "initial",
                                                                       "task_execution", "/work", std::nullopt, "m",
                                                                       std::nullopt, 100, 123})
                       .value();
    }
    TaskDatabase db_;
    std::string task_id_;
    TaskAiSession session_;
};

TEST_F(TaskAiSessionsTest, NewTranscriptStartsEmptyAtItsGivenTime) {
    EXPECT_EQ(session_.message_count, 0);
    EXPECT_EQ(session_.schema_version, 5u);
    EXPECT_EQ(session_.updated_at, 123);
}

TEST_F(TaskAiSessionsTest, TitleComesFromTheFirstUserMessageCutAtFiftyCharacters) {
    std::string prompt;
    for (int i = 0; i < 51; ++i)
        prompt += "\xE4\xBD\xA0";  // 51 Chinese characters
    ASSERT_TRUE(db_.insert_task_ai_message("s", message("u1", "user", prompt, 1000)));
    auto title = db_.get_task_ai_session_metadata("s")->title;
    EXPECT_EQ(title, prompt.substr(0, 50 * 3) + "...");

    ASSERT_TRUE(db_.insert_task_ai_message("s", message("a1", "assistant", "", 2000)));
    auto meta = db_.get_task_ai_session_metadata("s").value();
    EXPECT_EQ(meta.message_count, 2);
    EXPECT_EQ(meta.updated_at, 2000);
    ASSERT_TRUE(db_.finalize_task_ai_message("s", message("a1", "assistant", "done", 5000)));
    EXPECT_EQ(db_.get_task_ai_session_metadata("s")->updated_at, 5000);
}

TEST_F(TaskAiSessionsTest, MessagesRoundTripWithDeduplicatedToolCallsAndTimeline) {
    auto m = message("a1", "assistant", "hel", 10);
    m.thinking_complete = false;
    m.tool_calls = std::vector<StoredToolCall>{{"c1", "Read", "read a", std::nullopt, std::nullopt, "running", {}, 5, {}},
                                               {"c1", "Read", "duplicate", {}, {}, "running", {}, 6, {}},
                                               {"c2", "Bash", "ls", "{}", "ok", "success", 0.5, 7, 8}};
    m.timeline = std::vector<StoredTimelineItem>{ThinkingItem{"t1", "hmm", 0, false}, ToolItem{"t2", "c1", 1},
                                                 TextItem{"t3", "hel", 2}};
    ASSERT_TRUE(db_.insert_task_ai_message("s", m));
    ASSERT_TRUE(db_.insert_task_ai_message("s", message("u1", "user", "go", 10)));
    ASSERT_TRUE(db_.append_task_ai_message_content("a1", "lo"));
    ASSERT_TRUE(db_.update_task_ai_message_thinking("a1", "hmm!", std::nullopt));

    auto loaded = db_.load_task_ai_session("s").value();
    EXPECT_EQ(loaded.session.session_type, "general");
    EXPECT_EQ(loaded.session.workspace, "/work");
    EXPECT_FALSE(loaded.interrupted);
    ASSERT_EQ(loaded.messages.size(), 2u);
    const auto& assistant = loaded.messages[0];  // equal timestamps: id order
    EXPECT_EQ(*assistant.id, "a1");
    EXPECT_EQ(assistant.content, "hello");
    EXPECT_EQ(assistant.thinking, "hmm!");
    EXPECT_EQ(assistant.thinking_complete, false);
    ASSERT_TRUE(assistant.tool_calls);
    ASSERT_EQ(assistant.tool_calls->size(), 2u);
    EXPECT_EQ((*assistant.tool_calls)[0].action, "read a");
    ASSERT_TRUE(assistant.timeline);
    EXPECT_EQ(assistant.timeline->size(), 3u);
    EXPECT_FALSE(loaded.messages[1].tool_calls);
    EXPECT_FALSE(loaded.messages[1].timeline);
    EXPECT_FALSE(loaded.messages[1].attachments);

    m.tool_calls = std::vector<StoredToolCall>{};
    m.timeline = std::vector<StoredTimelineItem>{TextItem{"t3", "hello", 0}};
    ASSERT_TRUE(db_.finalize_task_ai_message("s", m));
    auto again = db_.load_task_ai_messages("s").value();
    EXPECT_FALSE(again[0].tool_calls);
    EXPECT_EQ(again[0].timeline->size(), 1u);
    EXPECT_EQ(db_.get_task_ai_session_metadata("s")->message_count, 2);
}

TEST_F(TaskAiSessionsTest, OddTimelineRowsLoadAsTextOrEmptyToolItems) {
    ASSERT_TRUE(db_.insert_task_ai_message("s", message("a1", "assistant", "", 1)));
    raw().exec("INSERT INTO task_ai_message_timeline_items (id, message_id, type, sequence) VALUES ('x', 'a1', "
               "'tool', 0), ('y', 'a1', 'mystery', 1)");
    auto loaded = db_.load_task_ai_messages("s").value();
    ASSERT_EQ(loaded[0].timeline->size(), 2u);
    EXPECT_EQ(std::get<ToolItem>((*loaded[0].timeline)[0]).tool_call_id, "");
    EXPECT_TRUE(std::holds_alternative<TextItem>((*loaded[0].timeline)[1]));
}

TEST_F(TaskAiSessionsTest, MessageWithoutIdIsRefusedAndDeletingTheRunRemovesTheTranscript) {
    StoredMessage no_id;
    no_id.role = "user";
    EXPECT_FALSE(db_.insert_task_ai_message("s", no_id).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_ai_messages"), 0);

    auto m = message("a1", "assistant", "x", 1);
    m.tool_calls = std::vector<StoredToolCall>{{"c1", "Read", "r", {}, {}, "success", {}, 1, 2}};
    m.timeline = std::vector<StoredTimelineItem>{ToolItem{"t1", "c1", 0}};
    ASSERT_TRUE(db_.insert_task_ai_message("s", m));
    ASSERT_TRUE(db_.delete_execution("run"));
    for (auto table : {"task_ai_sessions", "task_ai_messages", "task_ai_tool_calls", "task_ai_message_timeline_items"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
}

}  // namespace
}  // namespace rudevezivi::task_database::testing
