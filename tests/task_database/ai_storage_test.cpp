#include "task_database/ai_storage.hpp"

#include "fixture.hpp"

#include <gmock/gmock.h>

#include <fstream>

namespace rudevezivi::task_database::testing {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class AiStorageTest : public WorkspaceTest {
protected:
    AiStorageTest() : db_(open_db()), store_(AiStorage::open(workspace_).value()) {}
    void session(const std::string& id, const std::string& title, std::int64_t created = 1,
                 const std::string& type = "general", std::optional<std::string> prompt = std::nullopt) {
        ASSERT_TRUE(store_.create_session(CreateSessionInput{id, title, "model", type, std::nullopt, prompt, created,
                                                             created}));
    }
    std::string title(const std::string& id) { return store_.get_session_metadata(id).value().title; }
    void write_file(const fs::path& path, std::size_t size) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << std::string(size, 'a');
    }

    TaskDatabase db_;
    AiStorage store_;
};

TEST_F(AiStorageTest, OpenChecksTheWorkspaceFolder) {
    auto missing = AiStorage::open(home_.path() / "nowhere");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Directory does not exist: " + (home_.path() / "nowhere").string());
    auto file = home_.path() / "plain-file";
    std::ofstream(file) << "x";
    auto blocked = AiStorage::open(file);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_THAT(blocked.error(), ::testing::StartsWith("Failed to create workspace database directory: "));
}

TEST_F(AiStorageTest, UnknownSessionReportsNoRows) {
    EXPECT_EQ(store_.get_session_metadata("nope").error(), "Failed to load AI session metadata: Query returned no rows");
    EXPECT_EQ(store_.load_session("nope").error(), "Failed to load AI session metadata: Query returned no rows");
    EXPECT_EQ(store_.get_session_runtime_config("nope").value(), std::nullopt);
}

TEST_F(AiStorageTest, ListsNewestFirstAndSearchesTitlesLiterally) {
    session("b", "100% done", 2);
    session("a", "under_score", 2);
    session("c", R"(back\slash)", 3);
    session("d", "plain NEWS", 1);
    auto ids = [&](std::optional<std::string> search) {
        std::vector<std::string> out;
        auto sessions = store_.query_sessions(50, 0, search).value();
        for (const auto& s : sessions)
            out.push_back(s.id);
        return out;
    };
    EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"c", "a", "b", "d"}));
    EXPECT_EQ(ids(""), (std::vector<std::string>{"c", "a", "b", "d"}));
    EXPECT_EQ(ids("%"), (std::vector<std::string>{"b"}));
    EXPECT_EQ(ids("_"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(ids("\\"), (std::vector<std::string>{"c"}));
    EXPECT_EQ(ids("news"), (std::vector<std::string>{"d"}));
    EXPECT_EQ(store_.query_sessions(1, 1, std::nullopt)->front().id, "a");

    ASSERT_TRUE(store_.update_session_title("d", "renamed"));
    auto d = store_.get_session_metadata("d").value();
    EXPECT_EQ(d.title, "renamed");
    EXPECT_EQ(d.updated_at, 1);
}

TEST_F(AiStorageTest, RefreshDerivesTitlesOnlyForPlaceholders) {
    session("s", "  New Session ");
    std::string long_text(51, 'x');
    ASSERT_TRUE(store_.insert_message("s", message("m1", "user", long_text, 10)));
    EXPECT_EQ(title("s"), std::string(50, 'x') + "...");

    session("kept", "My title");
    ASSERT_TRUE(store_.insert_message("kept", message("k1", "user", "hello", 10)));
    EXPECT_EQ(title("kept"), "My title");

    session("lower", "new session");
    ASSERT_TRUE(store_.insert_message("lower", message("l1", "user", "hello", 10)));
    EXPECT_EQ(title("lower"), "new session");

    ASSERT_TRUE(store_.clear_session_messages("s"));
    auto cleared = store_.get_session_metadata("s").value();
    EXPECT_EQ(cleared.title, ai_storage::chinese_default_title);
    EXPECT_EQ(cleared.message_count, 0u);
    EXPECT_GT(cleared.updated_at, 1'000'000'000'000);

    EXPECT_TRUE(ai_storage::is_placeholder_session_title("\xE3\x80\x80\xE6\x96\xB0\xE4\xBC\x9A\xE8\xAF\x9D "));
    EXPECT_FALSE(ai_storage::is_placeholder_session_title("Session"));
}

TEST_F(AiStorageTest, MessagesLoadInDisplayOrderWithNullListsWhenEmpty) {
    session("s", "New Session");
    ASSERT_TRUE(store_.insert_message("s", message("b-assistant", "assistant", "hi", 5)));
    ASSERT_TRUE(store_.insert_message("s", message("z-user", "user", "question", 5)));
    ASSERT_TRUE(store_.insert_message("s", message("a-assistant", "assistant", "", 5)));
    ASSERT_TRUE(store_.append_message_content("a-assistant", "chunk"));
    ASSERT_TRUE(store_.update_message_status("a-assistant", "streaming"));
    ASSERT_TRUE(store_.update_message_thinking("a-assistant", "thought", false));
    ASSERT_TRUE(store_.update_message_thinking("a-assistant", "thought more", std::nullopt));
    ASSERT_TRUE(store_.append_message_content("unknown", "x"));

    auto loaded = store_.load_session("s").value();
    std::vector<std::string> order;
    for (const auto& m : loaded.messages)
        order.push_back(*m.id);
    EXPECT_EQ(order, (std::vector<std::string>{"z-user", "a-assistant", "b-assistant"}));
    EXPECT_EQ(loaded.messages[1].content, "chunk");
    EXPECT_EQ(loaded.messages[1].thinking_complete, false);
    EXPECT_EQ(loaded.messages[1].status, "streaming");
    EXPECT_EQ(loaded.session.message_count, 3u);
    util::Json json = loaded;
    EXPECT_TRUE(json["messages"][0]["tool_calls"].is_null());
    EXPECT_TRUE(json["messages"][0]["timeline"].is_null());
    EXPECT_EQ(json["session"]["workspace"], store_.workspace());
}

TEST_F(AiStorageTest, ToolCallsAndTimelineAreReplacedWhole) {
    session("s", "New Session");
    auto m = message("a1", "assistant", "", 1);
    ASSERT_TRUE(store_.insert_message("s", m));
    ASSERT_TRUE(store_.replace_tool_calls("a1", {{"c1", "Read", "r", "{\"shape\":{}}", {}, "running", {}, 1, {}}}));
    ASSERT_TRUE(store_.upsert_timeline_item("a1", TextItem{"t1", "he", 0}));
    ASSERT_TRUE(store_.upsert_timeline_item("a1", ToolItem{"t2", "c1", 1}));
    ASSERT_TRUE(store_.upsert_timeline_item("a1", TextItem{"t1", "hello", 7}));
    auto loaded = store_.load_messages("s").value();
    ASSERT_EQ(loaded[0].timeline->size(), 2u);
    const auto& text = std::get<TextItem>((*loaded[0].timeline)[0]);
    EXPECT_EQ(text.content, "hello");
    EXPECT_EQ(text.sequence, 0);

    ASSERT_TRUE(store_.replace_tool_calls("a1", {}));
    loaded = store_.load_messages("s").value();
    EXPECT_FALSE(loaded[0].tool_calls);
    EXPECT_EQ(loaded[0].timeline->size(), 1u);  // the tool item went with its call

    auto orphan = store_.replace_timeline_items("a1", {TextItem{"t9", "x", 0}, ToolItem{"t10", "missing", 1}});
    ASSERT_FALSE(orphan.has_value());
    EXPECT_THAT(orphan.error(), ::testing::StartsWith("Failed to insert AI tool timeline item: "));
    EXPECT_EQ(std::get<TextItem>(store_.load_messages("s")->front().timeline->front()).id, "t1");  // rolled back
}

TEST_F(AiStorageTest, FinalizeRewritesTheMessageAndRefreshes) {
    session("s", "New Session");
    ASSERT_TRUE(store_.insert_message("s", message("u", "user", "go", 1)));
    ASSERT_TRUE(store_.insert_message("s", message("a", "assistant", "", 2)));
    auto done = message("a", "assistant", "final", 9);
    done.status = "completed";
    done.tool_calls = std::vector<StoredToolCall>{{"c1", "Read", "r", {}, "out", "success", 1.5, 3, 4}};
    done.timeline = std::vector<StoredTimelineItem>{ToolItem{"t1", "c1", 0}, TextItem{"t2", "final", 1}};
    ASSERT_TRUE(store_.finalize_message("s", done));
    auto loaded = store_.load_session("s").value();
    EXPECT_EQ(loaded.session.updated_at, 9);
    EXPECT_EQ(loaded.messages[1].timeline->size(), 2u);
    EXPECT_EQ((*loaded.messages[1].tool_calls)[0].duration, 1.5);

    StoredMessage no_id;
    EXPECT_EQ(store_.insert_message("s", no_id).error(), "AI message id is required for persistence");
    EXPECT_EQ(store_.finalize_message("s", no_id).error(), "AI message id is required for finalization");
    auto ghost = message("ghost", "assistant", "", 1);
    EXPECT_TRUE(store_.finalize_message("s", ghost).has_value());
    ghost.tool_calls = done.tool_calls;
    (*ghost.tool_calls)[0].id = "c2";
    EXPECT_THAT(store_.finalize_message("s", ghost).error(), HasSubstr("FOREIGN KEY"));
}

TEST_F(AiStorageTest, DeletingMessagesAndSessionsCascades) {
    session("s", "New Session");
    auto m = message("a", "assistant", "x", 1);
    ASSERT_TRUE(store_.insert_message("s", m));
    ASSERT_TRUE(store_.replace_tool_calls("a", {{"c1", "Read", "r", {}, {}, "success", {}, 1, 2}}));
    ASSERT_TRUE(store_.delete_message("a"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_tool_calls"), 0);
    EXPECT_EQ(title("s"), ai_storage::chinese_default_title);
    ASSERT_TRUE(store_.delete_message("a"));
    ASSERT_TRUE(store_.insert_message("s", m));
    ASSERT_TRUE(store_.delete_session("s"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages"), 0);
    ASSERT_TRUE(store_.delete_session("s"));
}

TEST_F(AiStorageTest, BadAttachmentJsonOnlyDropsThatMessagesAttachments) {
    session("s", "New Session");
    ASSERT_TRUE(store_.insert_message("s", message("m1", "user", "a", 1)));
    ASSERT_TRUE(store_.insert_message("s", message("m2", "user", "b", 2)));
    auto conn = raw();
    conn.exec("UPDATE ai_messages SET attachments = '[{\"name\":\"a\",\"media_type\":\"x\",\"bytes\":1}]' WHERE id = 'm1'");
    conn.exec("UPDATE ai_messages SET attachments = '[{\"name\":\"b\",\"media_type\":\"x\",\"bytes\":1,\"kind\":\"document\","
              "\"extra\":true}]' WHERE id = 'm2'");
    LogCapture logs;
    auto loaded = store_.load_messages("s").value();
    EXPECT_FALSE(loaded[0].attachments);
    ASSERT_TRUE(loaded[1].attachments);
    EXPECT_EQ(loaded[1].attachments->front().name, "b");
    EXPECT_TRUE(logs.contains("[ai-storage] failed to parse attachments for message m1: "));
}

TEST_F(AiStorageTest, RestoresRecentImagesInsideTheAttachmentsFolderOnly) {
    session("s", "New Session");
    const auto folder = workspace_ / ".rudevezivi" / "attachments" / "s";
    write_file(folder / "ok.png", 3);
    write_file(folder / "big.png", 5'242'881);
    write_file(folder / "limit.png", 5'242'880);
    write_file(workspace_ / "outside.png", 3);
    fs::create_symlink(workspace_ / "outside.png", folder / "link.png");
    auto attach = [](std::string name, AttachmentKind kind) {
        PreparedAttachment prepared{name, "image/png", 3, kind, ".rudevezivi/attachments/s/" + name, std::nullopt,
                                    std::string("content is not copied")};
        return stored_attachment_from(prepared);
    };
    auto m = message("m1", "user", "look", 1);
    m.attachments = std::vector<StoredAttachment>{attach("ok.png", AttachmentKind::Image),
                                                  attach("ok.png", AttachmentKind::Document),
                                                  attach("big.png", AttachmentKind::Image),
                                                  attach("limit.png", AttachmentKind::Image),
                                                  attach("link.png", AttachmentKind::Image),
                                                  attach("../../../outside.png", AttachmentKind::Image),
                                                  attach("deleted.png", AttachmentKind::Image)};
    ASSERT_TRUE(store_.insert_message("s", m));
    EXPECT_EQ(raw().execAndGet("SELECT attachments FROM ai_messages").getString().find("base64"), std::string::npos);

    LogCapture logs;
    auto loaded = store_.load_messages("s").value();
    const auto& got = *loaded[0].attachments;
    EXPECT_EQ(got[0].base64, "YWFh");
    EXPECT_FALSE(got[1].base64);
    EXPECT_FALSE(got[2].base64);
    EXPECT_TRUE(logs.contains("attachment big.png exceeds the image size limit (5242881 bytes)"));
    EXPECT_TRUE(got[3].base64);
    EXPECT_FALSE(got[4].base64);
    EXPECT_FALSE(got[5].base64);
    EXPECT_EQ(logs.count("resolves outside the attachments directory"), 2u);
    EXPECT_FALSE(got[6].base64);
    EXPECT_TRUE(logs.contains("failed to resolve attachment deleted.png"));
}

TEST_F(AiStorageTest, RestoreStopsAfterTwentyImagesNewestFirst) {
    const auto folder = workspace_ / ".rudevezivi" / "attachments" / "s";
    write_file(folder / "i.png", 3);
    std::vector<StoredMessage> messages;
    for (int i = 0; i < 25; ++i) {
        auto m = message(std::to_string(i), "user", "", i);
        m.attachments = std::vector<StoredAttachment>{
            {"i.png", "image/png", 3, AttachmentKind::Image, ".rudevezivi/attachments/s/i.png", {}, {}}};
        messages.push_back(std::move(m));
    }
    LogCapture logs;
    ai_storage::restore_image_attachments(messages, workspace_.string());
    EXPECT_FALSE(messages[4].attachments->front().base64);
    EXPECT_TRUE(messages[5].attachments->front().base64);
    EXPECT_TRUE(logs.contains("restored_images=20, restored_bytes=80, skipped_images=5"));
}

TEST_F(AiStorageTest, PlanningSessionLookupChecksTheIdAndPrefersBusierSessions) {
    const std::string task = "0123abcd-ef";
    session("quiet", "New Session", 1, "monetize_planning", "plan for " + task);
    session("busy", "New Session", 2, "monetize_planning", "plan for " + task);
    session("other", "New Session", 3, "general", "plan for " + task);
    ASSERT_TRUE(store_.insert_message("quiet", message("q1", "user", "x", 5)));
    ASSERT_TRUE(store_.insert_message("busy", message("b1", "user", "x", 1)));
    ASSERT_TRUE(store_.insert_message("busy", message("b2", "user", "x", 2)));
    ASSERT_TRUE(store_.insert_message("other", message("o1", "user", "x", 1)));
    EXPECT_EQ(store_.find_planning_session_by_task(" " + task + " ").value(), "busy");
    for (const std::string& bad : std::vector<std::string>{"0123abc", std::string(65, 'a'), "0123abcg-ef", "0123 abcd"})
        EXPECT_EQ(store_.find_planning_session_by_task(bad).value(), std::nullopt) << bad;
    EXPECT_EQ(db_.list_planning_session_ids_by_task(task)->size(), 2u);
}

}  // namespace
}  // namespace rudevezivi::task_database::testing
