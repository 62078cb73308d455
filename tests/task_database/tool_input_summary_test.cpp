#include "task_database/tool_input_summary.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace rudevezivi::task_database::ai_storage {
namespace {

// A 40-character member name, numbered so every one is distinct.
std::string fmt_key(int i) {
    std::string name = "member_with_a_rather_long_name_" + std::to_string(100000 + i);
    return "\"" + name + "\":1";
}

std::string nested_lists(int depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

struct SummaryCase {
    const char* name;
    const char* tool;
    std::string input;
    std::optional<std::string> want;  // nullopt: no summary
};

const SummaryCase summary_cases[] = {
    {"NotJson", "Read", "just a sentence", std::nullopt},
    {"EmptyObject", "Read", "{}", R"({"shape":{}})"},
    {"EmptyPublishObject", "PublishToPlatform", "{}", R"({"shape":{}})"},
    {"TwoLevelsExpanded", "Read", R"({"a":1,"b":{"c":[1,2],"d":{"e":true}}})",
     R"({"shape":{"a":"number","b":{"c":"array<number>[2]","d":"object"}}})"},
    {"MixedList", "Read", R"([1,"x"])", R"({"shape":"array<mixed>[2]"})"},
    {"EmptyList", "Read", "[]", R"({"shape":"array[0]"})"},
    {"Null", "Read", "null", R"({"shape":"null"})"},
    {"NestedListsAgree", "Read", "[[1,2],[3,4],[5,6]]", R"({"shape":"array<array<number>[2]>[3]"})"},
    {"NestedListsDiffer", "Read", "[[1,2],[3],[5,6]]", R"({"shape":"array<mixed>[3]"})"},
    {"UnsafeKeysCollapse", "Read", R"({"a b":1,"c/d":"x","ok-1.2_3":null})",
     R"({"shape":{"<key>":"string","ok-1.2_3":"null"}})"},
    {"OnePayloadAndPlatforms", "PublishToPlatform",
     R"({"targets":[{"platform":"x"},{"platform":"xhs"},{"nope":1}],"x_payload":{"text":"hi","media":[]}})",
     R"({"payload":{"media":"array[0]","text":"string"},"platforms":["x","xhs"]})"},
    {"SeveralPayloads", "PublishToPlatform", R"({"_payload":{"a":1},"x_payload":{"b":"s"},"y_payload":3})",
     R"({"payloads":{"_payload":{"a":"number"},"x_payload":{"b":"string"}}})"},
    {"NoPlatformNamed", "PublishToPlatform", R"({"targets":[{"platform":1}],"text":"t"})",
     R"({"shape":{"targets":"array<object>[1]","text":"string"}})"},
    {"TooDeep", "Read", nested_lists(130), std::nullopt},
};

class SummaryTest : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SummaryTest, SummarisesStructureNotValues) {
    const auto& c = GetParam();
    EXPECT_EQ(summarize_tool_input(c.tool, c.input), c.want);
}

INSTANTIATE_TEST_SUITE_P(All, SummaryTest, ::testing::ValuesIn(summary_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToolInputSummaryTest, SizeGateDependsOnTheTool) {
    std::string at_limit = "\"" + std::string(65'534, 'a') + "\"";
    EXPECT_EQ(summarize_tool_input("Read", at_limit), R"({"shape":"string"})");
    EXPECT_EQ(summarize_tool_input("Read", at_limit + " "), R"({"len":65537,"reason":"input_too_large","skipped":true})");
    EXPECT_EQ(summarize_tool_input("PublishToPlatform", at_limit + " "), R"({"shape":"string"})");
}

TEST(ToolInputSummaryTest, DeepButAllowedNestingIsLabelled) {
    std::string want = "number";
    for (int i = 0; i < 100; ++i)
        want = "array<" + want + ">[1]";
    EXPECT_EQ(summarize_tool_input("Read", nested_lists(100)), R"({"shape":")" + want + R"("})");
}

TEST(ToolInputSummaryTest, HugeObjectsFallBackToABoundedKeyList) {
    std::string input = "{";
    for (int i = 0; i < 1000; ++i)
        input += (i ? "," : "") + fmt_key(i);
    input += "}";
    auto summary = summarize_tool_input("Read", input);
    ASSERT_TRUE(summary);
    EXPECT_LE(summary->size(), 2048u);
    auto json = nlohmann::json::parse(*summary);
    EXPECT_EQ(json["truncated"], true);
    EXPECT_EQ(json["top_level_key_count"], 1000);
    EXPECT_LE(json["top_level_keys"].size(), 50u);
    EXPECT_GT(json["chars"].get<int>(), 2048);
}

}  // namespace
}  // namespace rudevezivi::task_database::ai_storage
