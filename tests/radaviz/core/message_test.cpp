#include "radaviz/core/hash_writer.hpp"
#include "radaviz/core/message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace radaviz::core {
namespace {

using ::testing::HasSubstr;

struct MessageCase {
    const char* name;
    const char* input;
    const char* written;  // nullptr: reading must fail
    const char* error;    // a piece of the error when reading fails
};

const MessageCase message_cases[] = {
    {"PlainUser", R"({"role":"user","content":"hi"})", R"({"role":"user","content":"hi"})", nullptr},
    {"KeyOrderFixedUnknownDropped", R"({"content":"hi","role":"assistant","extra":1})",
     R"({"role":"assistant","content":"hi"})", nullptr},
    {"NullUuidNotWritten", R"({"role":"user","content":"x","uuid":null})", R"({"role":"user","content":"x"})",
     nullptr},
    {"EmptyBlockList", R"({"role":"user","content":[]})", R"({"role":"user","content":[]})", nullptr},
    {"AllMembers",
     R"({"role":"assistant","content":[{"type":"text","text":"a"}],"uuid":"u-1","cost":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4,"cost_usd":0.125},"snapshot_patch":{"hash":"abc","files":["src/a.rs","b"]}})",
     R"({"role":"assistant","content":[{"type":"text","text":"a"}],"uuid":"u-1","cost":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4,"cost_usd":0.125},"snapshot_patch":{"hash":"abc","files":["src/a.rs","b"]}})",
     nullptr},
    {"WholeCostGetsPointZero",
     R"({"role":"user","content":"","cost":{"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"cost_usd":0}})",
     R"({"role":"user","content":"","cost":{"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"cost_usd":0.0}})",
     nullptr},
    {"NumericBlockTagInsideMessage", R"({"role":"user","content":[{"type":0,"text":"hi"}]})",
     R"({"role":"user","content":[{"type":"text","text":"hi"}]})", nullptr},
    {"UnknownBlockKind", R"({"role":"user","content":[{"type":"video","url":"x"}]})", nullptr,
     "data did not match any variant of untagged enum MessageContent"},
    {"DuplicateInsideBlock", R"({"role":"user","content":[{"type":"text","text":"a","text":"b"}]})", nullptr,
     "data did not match any variant of untagged enum MessageContent"},
    {"ContentNumber", R"({"role":"user","content":5})", nullptr,
     "data did not match any variant of untagged enum MessageContent"},
    {"SystemRole", R"({"role":"system","content":"x"})", nullptr,
     "unknown variant `system`, expected `user` or `assistant`"},
    {"RoleCase", R"({"role":"User","content":"x"})", nullptr, "unknown variant `User`"},
    {"MissingRole", R"({"content":"x"})", nullptr, "missing field `role`"},
    {"MissingContent", R"({"role":"user"})", nullptr, "missing field `content`"},
    {"DuplicateRole", R"({"role":"user","role":"assistant","content":"x"})", nullptr, "duplicate field `role`"},
    {"CostWithoutUsd",
     R"({"role":"user","content":"x","cost":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4}})",
     nullptr, "missing field `cost_usd`"},
    {"NegativeCounter",
     R"({"role":"user","content":"x","cost":{"input_tokens":-1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4,"cost_usd":1}})",
     nullptr, "expected u64"},
    {"PatchWithoutFiles", R"({"role":"user","content":"x","snapshot_patch":{"hash":"h"}})", nullptr,
     "missing field `files`"},
    {"NotJson", R"({"role":"user",)", nullptr, "at line 1 column"},
    {"NumberOverflow", R"({"role":"user","content":"x","cost":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4,"cost_usd":1e400}})",
     nullptr, "number out of range"},
    {"NumberUnderflowIsZero",
     R"({"role":"user","content":"x","cost":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4,"cost_usd":1e-400}})",
     R"({"role":"user","content":"x","cost":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4,"cost_usd":0.0}})",
     nullptr},
    {"InvalidUtf8", "{\"role\":\"user\",\"content\":\"caf\xE9\"}", nullptr, "invalid unicode code point"},
    {"DeepNesting", nullptr, nullptr, "recursion limit exceeded"},
};

class MessageJsonTest : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageJsonTest, ReadsAndWritesTheCompactForm) {
    const auto& c = GetParam();
    // A null input stands for a content nested far deeper than any real message.
    std::string input = c.input != nullptr ? std::string(c.input)
                                           : R"({"role":"user","content":)" + std::string(100000, '[') + "}";
    auto message = Message::parse(input);
    if (c.written == nullptr) {
        ASSERT_FALSE(message.has_value());
        EXPECT_THAT(message.error(), HasSubstr(c.error));
        return;
    }
    ASSERT_TRUE(message.has_value()) << message.error();
    auto written = message->to_json_string();
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, c.written);
    // Reading what was written gives the same message and the same bytes again.
    auto again = Message::parse(*written);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *message);
    EXPECT_EQ(session_journal::message_hash(*again), session_journal::message_hash(*message));
}

INSTANTIATE_TEST_SUITE_P(All, MessageJsonTest, testing::ValuesIn(message_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageTest, ErrorsOfDeepFieldsCarryTheirPosition) {
    auto message = Message::parse("{\"role\":\"user\",\n \"content\":\"x\",\n \"uuid\":7}");
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error(), "invalid type: integer `7`, expected a string at line 3 column 9");
}

TEST(MessageTest, Accessors) {
    auto message = Message::parse(
        R"({"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"1","name":"Bash","input":{"command":"ls"}},{"type":"thinking","thinking":"zzz","signature":"s"},{"type":"text","text":"b"}]})");
    ASSERT_TRUE(message.has_value()) << message.error();
    EXPECT_EQ(message->get_all_text(), "ab");
    auto uses = message->get_tool_use_blocks();
    ASSERT_EQ(uses.size(), 1U);
    EXPECT_EQ(uses[0].get().as<ContentBlock::ToolUse>()->name, "Bash");
    EXPECT_EQ(message->content_blocks().size(), 4U);

    Message plain = Message::user_text("");
    ASSERT_EQ(plain.content_blocks().size(), 1U);
    EXPECT_EQ(plain.content_blocks()[0], ContentBlock::text_block(""));
    EXPECT_TRUE(plain.get_tool_use_blocks().empty());

    Message empty{Role::User, MessageContent{std::vector<ContentBlock>{}}, {}, {}, {}};
    EXPECT_EQ(empty.get_all_text(), "");
    EXPECT_TRUE(empty.content_blocks().empty());
}

TEST(MessageTest, HashSinkSeesExactlyTheBufferBytes) {
    // Reference values of SipHash-1-3 with zero keys.
    struct Vector {
        std::string_view bytes;
        std::uint64_t hash;
    };
    const Vector vectors[] = {{"a", 4644417185603328019ULL},
                              {"abcdefgh", 4574395652268504554ULL},
                              {R"({"role":"user","content":"hi"})", 10036995866425233809ULL}};
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.bytes);
        HashWriter whole;
        whole.write(v.bytes);
        EXPECT_EQ(whole.finish(), v.hash);
        HashWriter pieces;  // byte by byte: chunking must not change the hash
        for (char c : v.bytes)
            pieces.write(std::string_view(&c, 1));
        EXPECT_EQ(pieces.finish(), v.hash);
    }
    auto message = Message::parse(R"({"role":"user","content":"hi"})");
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(session_journal::message_hash(*message), 10036995866425233809ULL);

    Message changed = *message;
    changed.uuid = "u";
    EXPECT_NE(session_journal::message_hash(changed), session_journal::message_hash(*message));
}

TEST(MessageTest, PatchPathThatIsNotUtf8FailsTheWrite) {
    Message message = Message::user_text("x");
    message.snapshot_patch = Patch{"h", {std::filesystem::path("ok"), std::filesystem::path("bad\xFF")}};
    auto written = message.to_json_string();
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, "path contains invalid UTF-8 characters");
}

TEST(MessageTest, NonFiniteCostIsWrittenAsNull) {
    Message message = Message::user_text("x");
    message.cost = MessageCost{1, 2, 3, 4, std::numeric_limits<double>::infinity()};
    auto written = message.to_json_string();
    ASSERT_TRUE(written.has_value());
    EXPECT_THAT(*written, HasSubstr(R"("cost_usd":null})"));
}

struct UsageCase {
    const char* input;
    std::optional<UsageInfo> want;
};

TEST(UsageInfoTest, CountersAndTheirDefaults) {
    const UsageCase cases[] = {
        {R"({"input_tokens":10,"output_tokens":5})", UsageInfo{10, 5, 0, 0}},
        {R"({"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":7,"server_tool_use":{"x":1}})",
         UsageInfo{10, 5, 0, 7}},
        {R"({"input_tokens":10})", std::nullopt},
        {R"({"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":null})", std::nullopt},
        {R"({"input_tokens":1.5,"output_tokens":5})", std::nullopt},
        {R"({"input_tokens":1,"input_tokens":1,"output_tokens":5})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto from_text = UsageInfo::parse(c.input);
        auto from_value = UsageInfo::from_value(nlohmann::json::parse(c.input));
        ASSERT_EQ(from_text.has_value(), c.want.has_value());
        if (c.want) {
            EXPECT_EQ(*from_text, *c.want);
            ASSERT_TRUE(from_value.has_value());
            EXPECT_EQ(*from_value, *c.want);
        }
    }
}

}  // namespace
}  // namespace radaviz::core
