// Tool calls written as DSML markup in answer text: streamed recovery under every split, complete-answer
// rewriting, and the lenient JSON reading of parameter values.
#include "radaviz/api/protocol/dsml.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

using namespace radaviz::api::dsml;
using radaviz::core::ContentBlock;
using nlohmann::json;

namespace {

const std::string fw = "\xEF\xBD\x9C";  // the fullwidth bar

// Malformed envelopes are expected here: their warnings would only drown the test output.
class Dsml : public ::testing::Test {
protected:
    void SetUp() override { spdlog::default_logger()->set_level(spdlog::level::err); }
    void TearDown() override { spdlog::default_logger()->set_level(previous_); }

private:
    spdlog::level::level_enum previous_ = spdlog::default_logger()->level();
};

// Pushes the pieces and finishes; text segments merged, calls in order.
std::vector<DsmlSegment> run(const std::vector<std::string>& pieces, bool finish = true) {
    DsmlStreamParser parser;
    std::vector<DsmlSegment> out;
    for (const auto& piece : pieces)
        parser.push(piece, out);
    if (finish)
        parser.finish(out);
    std::vector<DsmlSegment> merged;
    for (auto& segment : out) {
        auto* text = std::get_if<DsmlSegment::Text>(&segment.value);
        if (text && !merged.empty())
            if (auto* last = std::get_if<DsmlSegment::Text>(&merged.back().value)) {
                last->text += text->text;
                continue;
            }
        merged.push_back(std::move(segment));
    }
    return merged;
}

DsmlSegment T(std::string text) { return DsmlSegment{DsmlSegment::Text{std::move(text)}}; }
DsmlSegment C(std::string name, json input) { return DsmlSegment{DsmlSegment::ToolCall{{std::move(name), std::move(input)}}}; }

TEST_F(Dsml, EnvelopesBecomeCalls) {
    const std::string weather =
        "<|DSML|tool_calls><|DSML|invoke name=\"get_weather\"><|DSML|parameter name=\"city\" string=\"true\"> Paris "
        "</|DSML|parameter></|DSML|invoke></|DSML|tool_calls>";
    struct Case {
        const char* name;
        std::string text;
        std::vector<DsmlSegment> expected;
    };
    const std::vector<Case> cases = {
        {"string parameter keeps its spaces", "Hi " + weather + " bye",
         {T("Hi "), C("get_weather", {{"city", " Paris "}}), T(" bye")}},
        {"typed values: number, repaired array, plain text, object with a raw line break",
         "<|DSML|function_calls><|DSML|invoke name=\"f\">"
         "<|DSML|parameter name=\"n\">42</|DSML|parameter>"
         "<|DSML|parameter name=\"a\">[1,2,]</|DSML|parameter>"
         "<|DSML|parameter name=\"s\">not json</|DSML|parameter>"
         "<|DSML|parameter name=\"o\">{\"t\":\"x\ny\"}</|DSML|parameter>"
         "<|DSML|parameter name=\"n\" string=\"TRUE\">7</|DSML|parameter>"
         "</|DSML|invoke></|DSML|function_calls>",
         {C("f", {{"n", "7"}, {"a", {1, 2}}, {"s", "not json"}, {"o", {{"t", "x\ny"}}}})}},
        {"two invokes, fullwidth form",
         "<" + fw + "DSML" + fw + "tool_calls>\n<" + fw + "DSML" + fw + "invoke name=\"a\"></" + fw + "DSML" + fw +
             "invoke>\n<" + fw + "DSML" + fw + "invoke name=\"b\"></" + fw + "DSML" + fw + "invoke></" + fw + "DSML" +
             fw + "tool_calls>",
         {C("a", json::object()), C("b", json::object())}},
        {"stray text between invokes makes the envelope text",
         "<|DSML|tool_calls><|DSML|invoke name=\"a\"></|DSML|invoke>junk<|DSML|invoke name=\"b\"></|DSML|invoke></|DSML|tool_calls>",
         {T("<|DSML|tool_calls><|DSML|invoke name=\"a\"></|DSML|invoke>junk<|DSML|invoke name=\"b\"></|DSML|invoke></|DSML|tool_calls>")}},
        {"an invoke without a name is malformed", "<|DSML|tool_calls><|DSML|invoke></|DSML|invoke></|DSML|tool_calls>",
         {T("<|DSML|tool_calls><|DSML|invoke></|DSML|invoke></|DSML|tool_calls>")}},
        {"an empty body is malformed", "<|DSML|tool_calls> </|DSML|tool_calls>", {T("<|DSML|tool_calls> </|DSML|tool_calls>")}},
        {"JSON body with arguments as text", "<|tool_call|>{\"name\":\"x\",\"arguments\":\"{\\\"k\\\":1}\"}</|tool_call|>",
         {C("x", {{"k", 1}})}},
        {"JSON array body with parameters", "<|DSML|>[{\"name\":\"a\",\"parameters\":{\"p\":true}},{\"name\":\"b\"}]</|DSML|>",
         {C("a", {{"p", true}}), C("b", json::object())}},
        {"an empty array is malformed", "<|DSML|>[]</|DSML|>", {T("<|DSML|>[]</|DSML|>")}},
        {"numeric arguments are malformed", "<|tool_call|>{\"name\":\"x\",\"arguments\":3}</|tool_call|>",
         {T("<|tool_call|>{\"name\":\"x\",\"arguments\":3}</|tool_call|>")}},
        {"an opener repeated before a closer: the first part stays text",
         "<|DSML|tool_calls>oops<|DSML|tool_calls><|DSML|invoke name=\"r\"></|DSML|invoke></|DSML|tool_calls>",
         {T("<|DSML|tool_calls>oops"), C("r", json::object())}},
        {"an envelope open at the end comes out as text", "a<|DSML|tool_calls><|DSML|invoke",
         {T("a<|DSML|tool_calls><|DSML|invoke")}},
        {"a held-back partial opener comes out at the end", "x<|", {T("x<|")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run({c.text}), c.expected) << c.name;
        // Every split into two pieces gives the same segments.
        for (std::size_t cut = 1; cut < c.text.size(); ++cut)
            ASSERT_EQ(run({c.text.substr(0, cut), c.text.substr(cut)}), c.expected) << c.name << " cut at " << cut;
    }
}

TEST_F(Dsml, TextIsHandedOutAsSoonAsItCannotBeMarkup) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<DsmlSegment> expected;  // before finish
    };
    const std::vector<Case> cases = {
        {{"abc<|DS"}, {T("abc")}},
        {{"abc<|DS", "ML|tool_calls>"}, {T("abc")}},
        {{"text<"}, {T("text")}},
        {{"text<b"}, {T("text<b")}},
        {{"x<" + fw.substr(0, 3)}, {T("x")}},
        {{"x<" + fw, "DSML" + fw + "tool_calls>"}, {T("x")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.pieces, false), c.expected) << c.pieces[0];
}

TEST_F(Dsml, HelpersReadTagsAndLenientJson) {
    auto tag = split_tag("<|DSML|invoke name=\"a\"  x = \"1\" >rest", "<|DSML|invoke");
    ASSERT_TRUE(tag.has_value());
    EXPECT_EQ(tag->attributes, (std::vector<std::pair<std::string, std::string>>{{"name", "a"}, {"x", "1"}}));
    EXPECT_EQ(tag->rest, "rest");
    for (const char* bad : {"<|DSML|invokes name=\"a\">", "<|DSML|invoke name=a>", "<|DSML|invoke name=\"a>",
                            "<|DSML|invoke na me=\"a\">", "<|DSML|invoke", "<|DSML|invoke name=\"a\""})
        EXPECT_FALSE(split_tag(bad, "<|DSML|invoke").has_value()) << bad;

    EXPECT_EQ(decode_json(" {\"a\":[1,2,],} "), (json{{"a", {1, 2}}}));
    EXPECT_EQ(decode_json("{\"a\":\"x,]\"}"), (json{{"a", "x,]"}}));
    EXPECT_EQ(decode_json("{\"a\":\"t\tb\"}"), (json{{"a", "t\tb"}}));
    EXPECT_FALSE(decode_json("not json").has_value());

    auto found = find_opener("zz<|DSML|>..<|DSML|tool_calls>");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->first->opener, "<|DSML|>");
    EXPECT_EQ(found->second, 2u);
}

TEST_F(Dsml, CompleteAnswersGetToolUseBlocksAtTheEnd) {
    const ContentBlock image(ContentBlock::Image{radaviz::core::ImageSource{"base64", "image/png", "AA", std::nullopt}});
    std::vector<ContentBlock> blocks = {
        ContentBlock::text_block("Hi<|DSML|tool_calls><|DSML|invoke name=\"read\"><|DSML|parameter name=\"p\">1"
                                 "</|DSML|parameter></|DSML|invoke></|DSML|tool_calls>"),
        image};
    EXPECT_TRUE(extract_tool_calls_from_blocks(blocks));
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0], ContentBlock::text_block("Hi"));
    EXPECT_EQ(blocks[1], image);
    const auto* tool = blocks[2].as<ContentBlock::ToolUse>();
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->name, "read");
    EXPECT_EQ(tool->input, (json{{"p", 1}}));
    ASSERT_EQ(tool->id.size(), 37u);
    EXPECT_TRUE(tool->id.starts_with("call_"));
    EXPECT_EQ(tool->id.find_first_not_of("0123456789abcdef", 5), std::string::npos);

    std::vector<ContentBlock> plain = {ContentBlock::text_block("no markup"), image};
    const auto before = plain;
    EXPECT_FALSE(extract_tool_calls_from_blocks(plain));
    EXPECT_EQ(plain, before);
}

}  // namespace
