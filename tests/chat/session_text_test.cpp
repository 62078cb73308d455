#include "chat/session_text.hpp"

#include "publish/session_registry.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rudevezivi::chat;
using radaviz::core::ContentBlock;
using radaviz::core::Message;
using radaviz::core::Role;

Message tool_call(std::vector<std::string> ids) {
    std::vector<ContentBlock> blocks;
    for (auto& id : ids)
        blocks.push_back(ContentBlock{ContentBlock::ToolUse{id, "Read", nlohmann::json::object(), std::nullopt}});
    return Message{Role::Assistant, {std::move(blocks)}, {}, {}, {}};
}
Message results(std::vector<std::string> ids) {
    std::vector<ContentBlock> blocks;
    for (auto& id : ids)
        blocks.push_back(ContentBlock{ContentBlock::ToolResult{id, {std::string("ok")}, std::nullopt}});
    return Message{Role::User, {std::move(blocks)}, {}, {}, {}};
}

TEST(ToolActionSummary, BashShowsItsFirstLineOthersTheirName) {
    const std::string eighty(80, 'x');
    struct Case {
        const char* tool;
        std::string input;
        std::string expected;
    } cases[] = {
        {"Bash", R"({"command":"  ls -la\r\nrm x"})", "ls -la"},
        {"Bash", "{\"command\":\"" + eighty + "\"}", eighty},
        {"Bash", "{\"command\":\"" + eighty + "y\"}", eighty + "\xE2\x80\xA6"},
        {"Bash", "{}", "Using Bash"},
        {"Bash", "not json", "Using Bash"},
        {"bash", R"({"command":"ls"})", "Using bash"},
        {"Read", R"({"file_path":"a"})", "Using Read"},
        {"PublishToPlatform", R"({"targets":{}})", "Using PublishToPlatform"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summarize_tool_action(c.tool, c.input), c.expected) << c.input;
}

TEST(DanglingToolUse, CutsAtTheFirstUnansweredCall) {
    struct Case {
        const char* name;
        std::vector<Message> conversation;
        std::size_t kept;
    } cases[] = {
        {"answered", {Message::user_text("q"), tool_call({"a"}), results({"a"})}, 3},
        {"last message", {Message::user_text("q"), tool_call({"a"})}, 1},
        {"one of two answered", {Message::user_text("q"), tool_call({"a", "b"}), results({"a"}), Message::user_text("x")}, 1},
        {"followed by plain text", {Message::user_text("q"), tool_call({"a"}), Message::user_text("x")}, 1},
    };
    for (auto& c : cases) {
        auto messages = c.conversation;
        drop_dangling_tool_use(messages);
        EXPECT_EQ(messages.size(), c.kept) << c.name;
    }
    EXPECT_TRUE(is_dangling_tool_use_error("tool_use ids without tool_result blocks"));
    EXPECT_FALSE(is_dangling_tool_use_error("tool_use only"));
}

TEST(SessionText, FinalTextRuntimeTextAndRegistries) {
    Message answer{Role::Assistant,
                   {std::vector<ContentBlock>{ContentBlock{ContentBlock::Text{" one"}},
                                              ContentBlock{ContentBlock::ToolUse{"t", "Read", {}, std::nullopt}},
                                              ContentBlock{ContentBlock::Text{"two "}}}},
                   {}, {}, {}};
    EXPECT_EQ(collect_final_text_from_message(answer), "one\ntwo");
    EXPECT_EQ(compose_runtime_text("msg", std::string_view(" note ")), "note\n\nmsg");
    EXPECT_EQ(compose_runtime_text("  ", std::string_view("note")), "note");
    EXPECT_EQ(compose_runtime_text("msg", std::nullopt), "msg");

    std::vector<std::string> seen;
    report_session_progress("s", "dropped");
    register_session_progress("s", std::make_shared<std::function<void(std::string)>>([&](std::string m) { seen.push_back(m); }));
    register_session_progress("s", std::make_shared<std::function<void(std::string)>>([&](std::string m) { seen.push_back("2:" + m); }));
    report_session_progress("s", "half");
    remove_session_progress("s");
    report_session_progress("s", "late");
    EXPECT_EQ(seen, std::vector<std::string>{"2:half"});

    EXPECT_FALSE(is_session_cancelled("s"));
    rudevezivi::runtime::CancellationToken token;
    register_session_cancel_token("s", token);
    EXPECT_FALSE(is_session_cancelled("s"));
    EXPECT_FALSE(rudevezivi::session_cancel_registry::is_session_cancelled("s"));
    token.cancel();
    EXPECT_TRUE(is_session_cancelled("s"));
    // Uploads of the publish engine see the chat's cancel through their own registry.
    EXPECT_TRUE(rudevezivi::session_cancel_registry::is_session_cancelled("s"));
    remove_session_cancel_token("s");
    EXPECT_FALSE(is_session_cancelled("s"));
    EXPECT_FALSE(rudevezivi::session_cancel_registry::is_session_cancelled("s"));
}

}  // namespace
