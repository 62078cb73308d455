#include "radaviz/core/content_block.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace radaviz::core {
namespace {

using ::testing::HasSubstr;

json::Read<ContentBlock> read_text(std::string_view text) {
    auto tree = json::parse(text);
    EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error());
    return ContentBlock::read_buffered(*tree);
}

// Canonical forms: reading then writing gives the same bytes back.
const char* const canonical_blocks[] = {
    R"({"type":"text","text":"hi \"there\"\n\u0001é"})",
    R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}})",
    R"({"type":"image","source":{"type":"url","url":"https://x/y.png"}})",
    R"({"type":"tool_use","id":"t1","name":"Read","input":{"a":1,"b":[true,null,2.5],"c":{"d":"e"}}})",
    R"({"type":"tool_use","id":"t1","name":"Read","input":{},"thought_signature":"sig"})",
    R"({"type":"tool_result","tool_use_id":"t1","content":"done"})",
    R"({"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"image","source":{"type":"base64"}}],"is_error":false})",
    R"({"type":"tool_result","tool_use_id":"t1","content":[],"is_error":true})",
    R"({"type":"thinking","thinking":"hmm","signature":"s"})",
    R"({"type":"redacted_thinking","data":"xyz"})",
    R"({"type":"responses_reasoning","provider":"codex","item_id":"i","summary":"s","encrypted_content":"e"})",
    R"({"type":"responses_reasoning","provider":"copilot","summary":""})",
    R"({"type":"document","source":{"type":"text","data":"doc"},"title":"T","context":"C","citations":{"enabled":false}})",
    R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"AA"}})",
    R"({"type":"user_local_command_output","command":"ls","output":"a\nb"})",
    R"({"type":"user_command","name":"review","args":""})",
    R"({"type":"user_memory_input","key":"k","value":"v"})",
    R"({"type":"system_a_p_i_error","message":"overloaded","retry_secs":4294967295})",
    R"({"type":"system_a_p_i_error","message":"x"})",
    R"({"type":"collapsed_read_search","tool_name":"Grep","paths":[],"n_hidden":0})",
    R"({"type":"collapsed_read_search","tool_name":"Read","paths":["a","b"],"n_hidden":18446744073709551615})",
    R"({"type":"task_assignment","id":"1","subject":"s","description":"d"})",
};

TEST(ContentBlockTest, CanonicalFormsRoundTripByteForByte) {
    for (const char* text : canonical_blocks) {
        SCOPED_TRACE(text);
        auto block = read_text(text);
        ASSERT_TRUE(block.has_value()) << block.error().message;
        EXPECT_EQ(block->to_json_string(), text);
        // The parsed-value path and the value conversion agree with the byte form.
        auto from_value = ContentBlock::deserialize(nlohmann::json::parse(text));
        ASSERT_TRUE(from_value.has_value()) << from_value.error();
        EXPECT_EQ(*from_value, *block);
        EXPECT_EQ(block->to_value(), nlohmann::json::parse(text));
        ContentBlock copy = block->clone();
        EXPECT_EQ(copy.to_json_string(), text);
    }
}

struct RewriteCase {
    const char* name;
    const char* input;
    const char* written;
};

const RewriteCase rewrite_cases[] = {
    {"TypeAnywhere", R"({"text":"hi","type":"text"})", R"({"type":"text","text":"hi"})"},
    {"UnknownMembersDropped", R"({"type":"text","text":"hi","extra":[1,2]})", R"({"type":"text","text":"hi"})"},
    {"NullOptionalsLeftOut", R"({"type":"tool_result","tool_use_id":"t","content":"x","is_error":null})",
     R"({"type":"tool_result","tool_use_id":"t","content":"x"})"},
    {"RetrySecsNull", R"({"type":"system_a_p_i_error","message":"x","retry_secs":null})",
     R"({"type":"system_a_p_i_error","message":"x"})"},
    {"InputKeysSorted", R"({"type":"tool_use","id":"1","name":"n","input":{"b":1,"a":{"z":0,"y":1}}})",
     R"({"type":"tool_use","id":"1","name":"n","input":{"a":{"y":1,"z":0},"b":1}})"},
    {"NumericTagOnBufferedPath", R"({"type":0,"text":"hi"})", R"({"type":"text","text":"hi"})"},
    {"NumericTagSelectsToolResult", R"({"type":3,"tool_use_id":"t","content":"c"})",
     R"({"type":"tool_result","tool_use_id":"t","content":"c"})"},
    {"ArrayText", R"(["text","hi"])", R"({"type":"text","text":"hi"})"},
    {"ArrayToolUseWithoutSignature", R"(["tool_use","t1","Read",{}])",
     R"({"type":"tool_use","id":"t1","name":"Read","input":{}})"},
    {"ArrayReasoningNullItemId", R"(["responses_reasoning","codex",null,"s"])",
     R"({"type":"responses_reasoning","provider":"codex","summary":"s"})"},
    {"SourceUnknownKeyDropped", R"({"type":"image","source":{"type":"base64","data":"AAAA","width":3,"url":null}})",
     R"({"type":"image","source":{"type":"base64","data":"AAAA"}})"},
    {"EscapedUnicodeWrittenPlain", R"({"type":"text","text":"\u00e9\ud83d\ude00\/"})",
     "{\"type\":\"text\",\"text\":\"\xC3\xA9\xF0\x9F\x98\x80/\"}"},
};

class ContentBlockRewriteTest : public testing::TestWithParam<RewriteCase> {};

TEST_P(ContentBlockRewriteTest, ReadsAndWritesCanonically) {
    const auto& c = GetParam();
    auto block = read_text(c.input);
    ASSERT_TRUE(block.has_value()) << block.error().message;
    EXPECT_EQ(block->to_json_string(), c.written);
}

INSTANTIATE_TEST_SUITE_P(All, ContentBlockRewriteTest, testing::ValuesIn(rewrite_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase {
    const char* name;
    const char* input;
    const char* error;  // a piece of the expected message
};

const MalformedCase malformed_cases[] = {
    {"NotAnObject", R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentBlock"},
    {"MissingType", R"({"text":"hi"})", "missing field `type`"},
    {"DuplicateType", R"({"type":"text","type":"text","text":"a"})", "duplicate field `type`"},
    {"MissingText", R"({"type":"text"})", "missing field `text`"},
    {"NullText", R"({"type":"text","text":null})", "invalid type: null, expected a string"},
    {"TagCase", R"({"type":"Text","text":"hi"})", "unknown variant `Text`, expected one of `text`, `image`"},
    {"ApiErrorShortTag", R"({"type":"system_api_error","message":"x"})",
     "`collapsed_read_search`, `task_assignment`"},
    {"IndexOutOfRange", R"({"type":14,"text":"hi"})", "expected variant index 0 <= i < 14"},
    {"NegativeIndex", R"({"type":-1,"text":"hi"})", "expected variant identifier"},
    {"DuplicateMember", R"({"type":"text","text":"a","text":"b"})", "duplicate field `text`"},
    {"MissingSignature", R"({"type":"thinking","thinking":"x"})", "missing field `signature`"},
    {"FirstMissingReported", R"({"type":"tool_use","name":"Read","input":{}})", "missing field `id`"},
    {"MissingInput", R"({"type":"tool_use","id":"1","name":"Read"})", "missing field `input`"},
    {"RetrySecsTooLarge", R"({"type":"system_a_p_i_error","message":"x","retry_secs":4294967296})",
     "invalid value: integer `4294967296`, expected u32"},
    {"RetrySecsNegative", R"({"type":"system_a_p_i_error","message":"x","retry_secs":-1})", "expected u32"},
    {"NHiddenFraction", R"({"type":"collapsed_read_search","tool_name":"G","paths":[],"n_hidden":1.5})",
     "invalid type: floating point `1.5`, expected u64"},
    {"PathsMissing", R"({"type":"collapsed_read_search","tool_name":"G","n_hidden":0})", "missing field `paths`"},
    {"ShortArray", R"(["thinking","x"])",
     "invalid length 1, expected struct variant ContentBlock::Thinking with 2 elements"},
    {"OneMemberArray", R"(["text"])", "struct variant ContentBlock::Text with 1 element"},
    {"LongArray", R"(["text","a","b"])", "invalid length"},
    {"EmptyArray", R"([])", "missing field `type`"},
    {"ProviderCase", R"({"type":"responses_reasoning","provider":"Codex","summary":"s"})",
     "unknown variant `Codex`, expected `codex` or `copilot`"},
    {"SourceWithoutType", R"({"type":"image","source":{"media_type":"image/png","data":"AAAA"}})",
     "missing field `type`"},
    {"CitationsNotBool", R"({"type":"document","source":{"type":"t"},"citations":{"enabled":"true"}})",
     "expected a boolean"},
    {"CitationsEmpty", R"({"type":"document","source":{"type":"t"},"citations":{}})", "missing field `enabled`"},
    {"ToolResultObject", R"({"type":"tool_result","tool_use_id":"t","content":{}})",
     "data did not match any variant of untagged enum ToolResultContent"},
    {"ToolResultBadNested", R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"nope"}]})",
     "data did not match any variant of untagged enum ToolResultContent"},
};

class ContentBlockMalformedTest : public testing::TestWithParam<MalformedCase> {};

TEST_P(ContentBlockMalformedTest, FailsNamingTheFault) {
    const auto& c = GetParam();
    auto block = read_text(c.input);
    ASSERT_FALSE(block.has_value()) << block->to_json_string();
    EXPECT_THAT(block.error().message, HasSubstr(c.error));
}

INSTANTIATE_TEST_SUITE_P(All, ContentBlockMalformedTest, testing::ValuesIn(malformed_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ContentBlockTest, ParsedValuePathWantsStringTagsAndKeepsLaterDuplicates) {
    auto numeric = ContentBlock::deserialize(nlohmann::json::parse(R"({"type":0,"text":"hi"})"));
    ASSERT_FALSE(numeric.has_value());
    EXPECT_THAT(numeric.error(), HasSubstr("expected variant identifier"));

    // A parsed value already lost the earlier of two equal names.
    auto value = nlohmann::json::parse(R"({"type":"text","text":"a","text":"b"})");
    auto block = ContentBlock::deserialize(value);
    ASSERT_TRUE(block.has_value()) << block.error();
    EXPECT_EQ(block->as<ContentBlock::Text>()->text, "b");
}

TEST(ContentBlockTest, CopiesAreDeep) {
    ContentBlock inner = ContentBlock::text_block("inner");
    ContentBlock result = ContentBlock::ToolResult{"t", ToolResultContent{std::vector<ContentBlock>{inner}}, {}};
    ContentBlock copy = result.clone();
    std::get<1>(copy.as<ContentBlock::ToolResult>()->content.value)[0] = ContentBlock::text_block("changed");
    EXPECT_EQ(std::get<1>(result.as<ContentBlock::ToolResult>()->content.value)[0], inner);
    EXPECT_NE(copy, result);
}

TEST(ContentBlockTest, SizeEstimates) {
    struct Case {
        const char* block;
        std::uint64_t want;
    };
    const Case cases[] = {
        {R"({"type":"text","text":"h\u00e9llo"})", 6},
        {R"({"type":"image","source":{"type":"x"}})", 200},
        {R"({"type":"tool_use","id":"long-id-not-counted","name":"Read","input":{"a":1}})", 11},
        {R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"ab"},{"type":"image","source":{"type":"x"}}]})",
         202},
        {R"({"type":"tool_result","tool_use_id":"t","content":"abc"})", 3},
        {R"({"type":"thinking","thinking":"abcd","signature":"not counted"})", 4},
        {R"({"type":"responses_reasoning","provider":"codex","summary":"xy","encrypted_content":"zzzz"})", 2},
        {R"({"type":"task_assignment","id":"1","subject":"s","description":"d"})", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        auto block = read_text(c.block);
        ASSERT_TRUE(block.has_value()) << block.error().message;
        EXPECT_EQ(estimate_block_chars(*block), c.want);
    }
    EXPECT_EQ(estimate_blocks_chars({}), 0U);
}

}  // namespace
}  // namespace radaviz::core
