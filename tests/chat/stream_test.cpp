#include "chat/stream.hpp"
#include "workspace/attachment_service.hpp"

#include <gtest/gtest.h>

namespace {

using rudevezivi::chat::StreamWriteBuffer;
using rudevezivi::util::Json;

struct Recorder {
    std::vector<std::pair<std::string, Json>> events;
    rudevezivi::chat::Emit emit() {
        return [this](std::string_view name, const Json& payload) { events.emplace_back(name, payload); };
    }
    std::vector<std::string> chunks(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& [n, p] : events)
            if (n == name)
                out.push_back(p["chunk"].get<std::string>());
        return out;
    }
};

TEST(StreamWriteBuffer, FirstTextGoesAtOnceThenBatchesUntil4096Bytes) {
    Recorder recorder;
    StreamWriteBuffer buffer("m", "s", "r", std::nullopt, recorder.emit());
    buffer.push_text("Hel");
    EXPECT_EQ(recorder.chunks("message-chunk"), std::vector<std::string>{"Hel"});
    buffer.push_text(std::string(4094, 'a'));
    buffer.tick();  // within 100 ms of the flush: 4094 bytes wait
    EXPECT_EQ(recorder.chunks("message-chunk").size(), 1u);
    buffer.push_text("b");  // 4095 pending
    EXPECT_EQ(recorder.chunks("message-chunk").size(), 1u);
    buffer.push_text("c");  // 4096 pending: flushed on this push
    ASSERT_EQ(recorder.chunks("message-chunk").size(), 2u);
    EXPECT_EQ(recorder.chunks("message-chunk")[1].size(), 4096u);
    EXPECT_EQ(recorder.events[0].second["session_id"], "s");
    EXPECT_EQ(recorder.events[0].second["request_id"], "r");
}

TEST(StreamWriteBuffer, ThinkingTextThinkingMakeThreeItemsAndAToolClosesSegments) {
    Recorder recorder;
    StreamWriteBuffer buffer("m", "s", "r", std::nullopt, recorder.emit());
    buffer.push_thinking("t1");
    buffer.push_text("x");
    buffer.push_thinking("t2");
    buffer.push_thinking("t3");
    auto items = buffer.timeline();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(rudevezivi::task_database::timeline_item_id(items[0]), "m-thinking-0");
    EXPECT_EQ(rudevezivi::task_database::timeline_item_id(items[1]), "m-text-1");
    EXPECT_EQ(rudevezivi::task_database::timeline_item_id(items[2]), "m-thinking-2");
    EXPECT_EQ(std::get<rudevezivi::task_database::ThinkingItem>(items[2]).content, "t2t3");
    EXPECT_EQ(buffer.full_thinking(), "t1t2t3");

    buffer.push_text("pending");
    buffer.on_tool_start();  // flushes what is pending before the tool is shown
    EXPECT_EQ(recorder.chunks("message-chunk").back(), "pending");
    items = buffer.add_tool_item("call-0");
    EXPECT_TRUE(*std::get<rudevezivi::task_database::ThinkingItem>(items[2]).is_complete);
    buffer.push_text("after");
    items = buffer.timeline();
    EXPECT_EQ(rudevezivi::task_database::timeline_item_id(items.back()), "m-text-5");
}

TEST(StatusPhase, FirstMatchingKeywordDecides) {
    struct Case {
        const char* text;
        const char* phase;
    } cases[] = {
        {"Waiting for permission to run the tool", "waiting_permission"},
        {"Preparing tool call", "preparing_tool"},
        {"running bash", "running_tool"},
        {"Streaming answer", "streaming_answer"},
        {"Done", "completed"},
        {"Context compacted: ~900 \xE2\x86\x92 ~100 tokens.", "thinking"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rudevezivi::chat::infer_status_phase(c.text), c.phase) << c.text;
}

}  // namespace

namespace {

TEST(UserTurn, ImagesGoToTheModelOnlyAndEveryFileAddsItsReference) {
    rudevezivi::task_database::PreparedAttachment image;
    image.name = "a.png";
    image.media_type = "image/png";
    image.kind = rudevezivi::task_database::AttachmentKind::Image;
    image.base64 = "iVBORw0KGgo=";
    image.rel_path = ".rudevezivi/attachments/s/a.png";
    rudevezivi::task_database::PreparedAttachment text;
    text.name = "b.txt";
    text.media_type = "text/plain";
    text.rel_path = ".rudevezivi/attachments/s/b.txt";

    auto plain = rudevezivi::chat::build_user_turn("hello", {});
    EXPECT_EQ(plain.display_text, "hello");
    EXPECT_EQ(plain.message.get_all_text(), "hello");

    auto both = rudevezivi::chat::build_user_turn("look", {image, text});
    const auto image_ref = rudevezivi::workspace::attachment_service::reference_line(image);
    const auto text_ref = rudevezivi::workspace::attachment_service::reference_line(text);
    EXPECT_EQ(both.display_text, "look\n\n" + text_ref);
    auto blocks = both.message.content_blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_TRUE(blocks[0].as<radaviz::core::ContentBlock::Image>());
    ASSERT_TRUE(blocks[1].as<radaviz::core::ContentBlock::Text>());
    EXPECT_EQ(blocks[1].as<radaviz::core::ContentBlock::Text>()->text, "look\n\n" + image_ref + "\n\n" + text_ref);
}

}  // namespace
