// Request bodies, stream decoding and accumulation, lenient tool input, provider records.
#include "radaviz/api/effort_support.hpp"
#include "radaviz/api/provider_error.hpp"
#include "radaviz/api/provider_types.hpp"
#include "radaviz/api/providers/anthropic.hpp"
#include "radaviz/api/providers/message_normalization.hpp"
#include "radaviz/api/sse_parser.hpp"
#include "radaviz/api/stream_parser.hpp"
#include "radaviz/api/streaming.hpp"
#include "radaviz/api/tool_json.hpp"
#include "radaviz/api/types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace radaviz::api;
using radaviz::core::ContentBlock;
using radaviz::core::EffortLevel;
using radaviz::core::Message;
using radaviz::core::Role;
using nlohmann::json;

namespace {

int count_marks(const json& body) {
    int marks = 0;
    if (body.contains("system") && body["system"].is_array())
        for (const auto& b : body["system"])
            marks += b.contains("cache_control");
    if (body.contains("tools"))
        for (const auto& t : body["tools"])
            marks += t.contains("cache_control");
    for (const auto& m : body["messages"])
        if (m["content"].is_array())
            for (const auto& b : m["content"])
                marks += b.is_object() && b.contains("cache_control");
    return marks;
}

ApiMessage user(json content) { return ApiMessage{"user", std::move(content)}; }
ApiMessage assistant(json content) { return ApiMessage{"assistant", std::move(content)}; }
const json mark = json{{"type", "ephemeral"}};

}  // namespace

TEST(RequestFormat, GoldenBodiesWithCacheMarks) {
    struct Case {
        const char* name;
        CreateMessageRequest request;
        json expected;
    };
    auto base = [] {
        CreateMessageRequest r;
        r.model = "rurevo-sonnet-4-6";
        r.max_tokens = 1024;
        return r;
    };
    std::vector<Case> cases;
    {
        auto r = base();
        r.messages = {user("hi")};
        cases.push_back({"plain user text becomes a marked block", r,
                         json{{"model", "rurevo-sonnet-4-6"}, {"max_tokens", 1024}, {"stream", false},
                              {"messages", {{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "hi"}, {"cache_control", mark}}}}}}}}});
    }
    {
        auto r = base();
        r.system = SystemPrompt{std::string("be brief")};
        r.tools = std::vector<ApiToolDefinition>{{"a", "A", json{{"type", "object"}}, std::nullopt},
                                                 {"b", "B", json{{"type", "object"}}, std::nullopt}};
        r.messages = {user("one"), assistant("ok"), user(json::array({{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", "x"}},
                                                                        {{"type", "thinking"}, {"thinking", "z"}, {"signature", "s"}}})),
                      assistant("ok"), user("three")};
        r.temperature = 0.7f;
        r.thinking = ThinkingConfig::enabled(0);
        cases.push_back({"four marks: system, last tool, last two user turns", r,
                         json{{"model", "rurevo-sonnet-4-6"}, {"max_tokens", 1024}, {"stream", false},
                              {"temperature", 0.699999988079071}, {"thinking", {{"type", "enabled"}}},
                              {"system", {{{"type", "text"}, {"text", "be brief"}, {"cache_control", mark}}}},
                              {"tools", {{{"name", "a"}, {"description", "A"}, {"input_schema", {{"type", "object"}}}},
                                         {{"name", "b"}, {"description", "B"}, {"input_schema", {{"type", "object"}}}, {"cache_control", mark}}}},
                              {"messages", {{{"role", "user"}, {"content", "one"}},
                                            {{"role", "assistant"}, {"content", "ok"}},
                                            {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", "x"}, {"cache_control", mark}},
                                                                            {{"type", "thinking"}, {"thinking", "z"}, {"signature", "s"}}}}},
                                            {{"role", "assistant"}, {"content", "ok"}},
                                            {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "three"}, {"cache_control", mark}}}}}}}}});
    }
    {
        // Three marks already in the messages: the system text takes the fourth, nothing else is marked.
        auto r = base();
        r.system = SystemPrompt{std::string("sys")};
        r.tools = std::vector<ApiToolDefinition>{{"a", "A", json::object(), std::nullopt}};
        json marked = json::array({{{"type", "text"}, {"text", "x"}, {"cache_control", mark}},
                                   {{"type", "text"}, {"text", "y"}, {"cache_control", mark}},
                                   {{"type", "text"}, {"text", "z"}, {"cache_control", mark}}});
        r.messages = {user(marked), user("last")};
        cases.push_back({"existing marks count toward four", r,
                         json{{"model", "rurevo-sonnet-4-6"}, {"max_tokens", 1024}, {"stream", false},
                              {"system", {{{"type", "text"}, {"text", "sys"}, {"cache_control", mark}}}},
                              {"tools", {{{"name", "a"}, {"description", "A"}, {"input_schema", json::object()}}}},
                              {"messages", {{{"role", "user"}, {"content", marked}}, {{"role", "user"}, {"content", "last"}}}}}});
    }
    {
        auto r = base();
        r.system = SystemPrompt{std::string("")};
        r.messages = {user("prev"), assistant("a"), user(json::array({{{"type", "text"}, {"text", ""}}}))};
        cases.push_back({"empty system and empty last text get no mark; the earlier user turn does", r,
                         json{{"model", "rurevo-sonnet-4-6"}, {"max_tokens", 1024}, {"stream", false}, {"system", ""},
                              {"messages", {{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "prev"}, {"cache_control", mark}}}}},
                                            {{"role", "assistant"}, {"content", "a"}},
                                            {{"role", "user"}, {"content", {{{"type", "text"}, {"text", ""}}}}}}}}});
    }
    for (auto& c : cases) {
        c.request.apply_cache_breakpoints();
        const json body = c.request.to_json();
        EXPECT_EQ(body, c.expected) << c.name << "\n" << body.dump(2);
        EXPECT_LE(count_marks(body), 4) << c.name;
    }
}

TEST(RequestFormat, KeysSortedAtEveryDepthAndFloatsWidened) {
    CreateMessageRequest r;
    r.model = "m";
    r.max_tokens = 1;
    r.temperature = 1.0f;
    r.tools = std::vector<ApiToolDefinition>{{"t", "d", json{{"z", 1}, {"a", {{"y", 1}, {"b", 2}}}}, CacheControl{}}};
    r.messages = {user("x")};
    const std::string text = radaviz::core::json::compact_text(r.to_json());
    EXPECT_EQ(text,
              R"({"max_tokens":1,"messages":[{"content":"x","role":"user"}],"model":"m","stream":false,"temperature":1.0,)"
              R"("tools":[{"cache_control":{"type":"ephemeral"},"description":"d","input_schema":{"a":{"b":2,"y":1},"z":1},"name":"t"}]})");
}

TEST(RequestFormat, ReasoningByModelId) {
    struct Case {
        const char* model;
        std::optional<EffortLevel> effort;
        bool thinking;
        std::uint32_t budget;
        AnthropicReasoning expected;
    };
    const auto adaptive = ThinkingConfig::adaptive_summarized();
    const std::vector<Case> cases = {
        {"rurevo-opus-4-6", EffortLevel::High, false, 0, {adaptive, "high"}},
        {"rurevo-opus-4-6", EffortLevel::XHigh, false, 0, {adaptive, "high"}},
        {"rurevo-opus-4-7", EffortLevel::XHigh, false, 0, {adaptive, "xhigh"}},
        {"rurevo-opus-4-5-20251101", std::nullopt, true, 4000, {ThinkingConfig::enabled(4000), std::nullopt}},
        {"rurevo-sonnet-4-20250514", EffortLevel::High, false, 0, {std::nullopt, std::nullopt}},
        {"anthropic.rurevo-sonnet-4-6-v1", EffortLevel::Low, false, 0, {adaptive, "low"}},
        {"rurevo-3-7-sonnet-latest", std::nullopt, true, 100, {ThinkingConfig::enabled(100), std::nullopt}},
        {"RUREVO-OPUS-5", EffortLevel::Ultracode, false, 0, {adaptive, "max"}},
        {"rurevo-opus-4-6", EffortLevel::None, false, 0, {adaptive, "low"}},
        {"rurevo-opus-4-6", std::nullopt, false, 0, {adaptive, std::nullopt}},
        {"gpt-4o", EffortLevel::High, true, 0, {ThinkingConfig::enabled(0), std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(effort_support::anthropic_reasoning(c.model, c.effort, c.thinking, c.budget), c.expected) << c.model;
    }
}

TEST(ResponseFormat, ReadsAnswersErrorsAndModelLists) {
    const std::string full =
        R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":{}},)"
        R"({"type":"thinking","thinking":"x"},{"type":"mystery"}],"model":"m","stop_sequence":null,)"
        R"("usage":{"input_tokens":3,"output_tokens":4},"container":{"x":1}})";
    auto read = CreateMessageResponse::parse(full);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->content.size(), 3u);
    EXPECT_FALSE(read->stop_reason);
    EXPECT_EQ(read->usage.cache_read_input_tokens, 0u);

    struct Bad {
        std::string body;
        std::string error_part;
    };
    const std::vector<Bad> bad = {
        {R"({"type":"message","role":"a","content":[],"model":"m","usage":{"input_tokens":1,"output_tokens":1}})", "missing field `id`"},
        {R"({"id":"i","type":"message","role":"a","content":null,"model":"m","usage":{"input_tokens":1,"output_tokens":1}})", "invalid type"},
        {R"({"id":"i","type":"message","role":"a","content":[],"model":"m","usage":"x"})", "invalid type"},
        {R"({"id":"i","id":"j","type":"message","role":"a","content":[],"model":"m","usage":{"input_tokens":1,"output_tokens":1}})", "duplicate field `id`"},
        {R"({"id":"i","type":"message","role":"a","content":[],"model":"m","usage":{"input_tokens":1}})", "missing field `output_tokens`"},
    };
    for (const auto& b : bad) {
        auto r = CreateMessageResponse::parse(b.body);
        ASSERT_FALSE(r.has_value()) << b.body;
        EXPECT_NE(r.error().find(b.error_part), std::string::npos) << r.error();
    }

    EXPECT_EQ(ApiErrorResponse::parse(R"({"type":"error","error":{"type":"x","message":"boom"}})")->error.message, "boom");
    EXPECT_FALSE(ApiErrorResponse::parse(R"({"type":"error","error":{"type":"x"}})").has_value());

    auto models = parse_models_response(R"({"data":[{"id":"a","display_name":"A","created_at":5},{"id":"b"}],"has_more":false})");
    ASSERT_TRUE(models.has_value()) << models.error();
    ASSERT_EQ(models->size(), 2u);
    EXPECT_EQ((*models)[0].display_name, "A");
    EXPECT_FALSE((*models)[1].display_name);
    EXPECT_FALSE(parse_models_response(R"({"data":[{"id":"a","created_at":"yesterday"}]})").has_value());
    EXPECT_FALSE(parse_models_response(R"({"data":[{"display_name":"x"}]})").has_value());
    EXPECT_FALSE(parse_models_response(R"({"models":[]})").has_value());
}

TEST(ToolJson, LenientParsingTable) {
    struct Case {
        std::string input;
        std::optional<json> expected;  // nullopt: an error
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {"  ", json::object(), ""},
        {R"({"a":1})", json{{"a", 1}}, ""},
        {R"({"a":[1,2)", json{{"a", {1, 2}}}, ""},
        {R"({"a":1,)", json{{"a", 1}}, ""},
        {R"({"a":[1,],})", json{{"a", {1}}}, ""},
        {"{\"a\":\"x\ny\"}", json{{"a", "x\ny"}}, ""},
        {R"({"a":"\d"})", json{{"a", "\\d"}}, ""},
        {R"({"a":"\u00e9"})", json{{"a", "\xC3\xA9"}}, ""},
        {R"({"a":1},)", std::nullopt, "[json.exception.parse_error"},
        {R"({"a":"unterminated)", std::nullopt, "[json.exception.parse_error"},
        {R"({"a":)", std::nullopt, "[json.exception.parse_error"},
        {R"({"a":[[[[[1)", std::nullopt, "[json.exception.parse_error"},
        {R"({"a":1]})", std::nullopt, "[json.exception.parse_error"},
        {"[1,2]", std::nullopt, "expected a JSON object, got an array"},
        {R"("s")", std::nullopt, "expected a JSON object, got a string"},
        {"null", std::nullopt, "expected a JSON object, got null"},
    };
    for (const auto& c : cases) {
        auto got = tool_json::parse_tool_input(c.input);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error();
            EXPECT_EQ(*got, *c.expected) << c.input;
        } else {
            ASSERT_FALSE(got.has_value()) << c.input << " -> " << got->dump();
            EXPECT_TRUE(got.error().starts_with(c.error_prefix)) << c.input << ": " << got.error();
        }
    }
}

TEST(SseDecoding, LinesFramesAndEvents) {
    SseByteDecoder decoder;
    EXPECT_TRUE(decoder.push("event: pi").empty());
    auto lines = decoder.push("ng\r\n");
    ASSERT_EQ(lines, (std::vector<std::string>{"event: ping\r"}));
    EXPECT_EQ(decoder.push("\n"), (std::vector<std::string>{""}));
    // A multi-byte character split across chunks, and an invalid byte.
    EXPECT_TRUE(decoder.push("data: \xC3").empty());
    EXPECT_EQ(decoder.push("\xA9\xFF\n\n"), (std::vector<std::string>{"data: \xC3\xA9\xEF\xBF\xBD", ""}));
    EXPECT_TRUE(decoder.push("a\rb\r").empty());  // a lone carriage return is no line break

    SseLineParser parser;
    EXPECT_FALSE(parser.feed_line("data: a"));
    EXPECT_FALSE(parser.feed_line("data:b"));
    EXPECT_FALSE(parser.feed_line("id: 7"));
    EXPECT_FALSE(parser.feed_line(": comment"));
    auto frame = parser.feed_line("");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, "a\nb");
    EXPECT_FALSE(frame->event);
    EXPECT_FALSE(parser.feed_line(""));
    EXPECT_FALSE(parser.feed_line("data:  x  "));
    EXPECT_EQ(parser.feed_line("")->data, "x");

    using E = AnthropicStreamEvent;
    struct Case {
        std::optional<std::string> event;
        std::string data;
        std::optional<E> expected;
    };
    const std::vector<Case> cases = {
        {"ping", "", E{E::Ping{}}},
        {"message_stop", "garbage", E{E::MessageStop{}}},
        {"error", R"({"error":{}})", E{E::Error{"unknown", "Unknown error"}}},
        {"error", R"({"type":"error"})", std::nullopt},
        {"error", R"({"error":{"type":"overloaded_error","message":"busy"}})", E{E::Error{"overloaded_error", "busy"}}},
        {"message_start", R"({"message":{"id":"m"}})", std::nullopt},
        {"message_start", R"({"message":{"id":"m","model":"x"}})", E{E::MessageStart{"m", "x", {}}}},
        {"message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":5}})",
         E{E::MessageDelta{"tool_use", radaviz::core::UsageInfo{0, 5, 0, 0}}}},
        {"content_block_delta", R"({"index":-1,"delta":{"type":"text_delta","text":"a"}})", std::nullopt},
        {"content_block_delta", R"({"index":1.5,"delta":{"type":"text_delta","text":"a"}})", std::nullopt},
        {"content_block_delta", R"({"index":2,"delta":{"type":"weird_delta","text":"a"}})", std::nullopt},
        {"content_block_delta", R"({"index":2,"delta":{"type":"signature_delta","signature":"s"}})",
         E{E::ContentBlockDelta{2, ContentDelta{ContentDelta::SignatureDelta{"s"}}}}},
        // The common delta frame has a fast reader: it must agree with the full JSON reader.
        {"content_block_delta", R"( {"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"a\n\u00e9\ud83d\ude00\"\/"}} )",
         E{E::ContentBlockDelta{3, ContentDelta{ContentDelta::TextDelta{"a\n\xC3\xA9\xF0\x9F\x98\x80\"/"}}}}},
        {"content_block_delta", R"({"index":1,"index":4,"extra":[1,{"x":[true,null,-2.5e3]}],"delta":{"text":"x","type":"text_delta","more":{}}})",
         E{E::ContentBlockDelta{4, ContentDelta{ContentDelta::TextDelta{"x"}}}}},
        {"content_block_delta", R"({"index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\": 1"}})",
         E{E::ContentBlockDelta{0, ContentDelta{ContentDelta::InputJsonDelta{"{\"a\": 1"}}}}},
        {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"\ud83d"}})", std::nullopt},
        {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":5}})", std::nullopt},
        {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"a"}} x)", std::nullopt},
        {"content_block_delta", R"({"index":01,"delta":{"type":"text_delta","text":"a"}})", std::nullopt},
        {"content_block_delta", R"({"index":1.0,"delta":{"type":"text_delta","text":"a"}})", std::nullopt},
        {"content_block_delta", R"({"index":1,"delta":{"type":"thinking_delta","text":"a"}})", std::nullopt},
        {"content_block_delta", R"({"index":1,"delta":{"type":"text_delta","text":"a	b"}})", std::nullopt},
        {"content_block_delta", R"({"index":1,"extra":"\x","delta":{"type":"text_delta","text":"a"}})", std::nullopt},
        {"content_block_delta", R"({"ind\u0065x":2,"delta":{"type":"text_delta","text":"a"}})",
         E{E::ContentBlockDelta{2, ContentDelta{ContentDelta::TextDelta{"a"}}}}},
        {std::nullopt, R"({"a":1})", std::nullopt},
        {"future_event", "{}", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frame_to_event(SseFrame{c.event, c.data}), c.expected) << c.event.value_or("<none>") << " " << c.data;
    }
}

TEST(SseDecoding, AccumulatorBuildsTheFinalMessage) {
    using E = AnthropicStreamEvent;
    StreamAccumulator acc;
    const std::vector<E> events = {
        E{E::MessageStart{"msg_1", "m", radaviz::core::UsageInfo{10, 1, 2, 3}}},
        E{E::ContentBlockStart{0, ContentBlock::Text{"He"}}},
        E{E::ContentBlockStart{1, ContentBlock::ToolUse{"t1", "tool", json{{"ignored", true}}, std::nullopt}}},
        E{E::ContentBlockStart{2, ContentBlock::ToolUse{"t2", "tool", json::object(), std::nullopt}}},
        E{E::ContentBlockStart{3, ContentBlock::RedactedThinking{"x"}}},
        E{E::ContentBlockDelta{0, ContentDelta{ContentDelta::TextDelta{"llo"}}}},
        E{E::ContentBlockDelta{9, ContentDelta{ContentDelta::TextDelta{"lost"}}}},
        E{E::ContentBlockDelta{1, ContentDelta{ContentDelta::InputJsonDelta{R"({"city":"Par)"}}}},
        E{E::ContentBlockDelta{1, ContentDelta{ContentDelta::InputJsonDelta{R"(is"})"}}}},
        E{E::ContentBlockDelta{2, ContentDelta{ContentDelta::InputJsonDelta{R"({"a": tru)"}}}},
        E{E::ContentBlockStop{1}},
        E{E::ContentBlockStop{0}},
        E{E::ContentBlockStop{2}},
        E{E::ContentBlockStop{3}},
        E{E::MessageDelta{"tool_use", radaviz::core::UsageInfo{0, 40, 0, 0}}},
    };
    for (const auto& e : events)
        acc.on_event(e);
    auto invalid = acc.take_invalid_tool_inputs();
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_TRUE(invalid.contains("t2"));
    auto done = std::move(acc).finish();
    EXPECT_EQ(done.message.uuid, "msg_1");
    EXPECT_EQ(done.stop_reason, "tool_use");
    EXPECT_EQ(done.usage.output_tokens, 41u);
    EXPECT_EQ(done.usage.cache_read_input_tokens, 3u);
    const auto& blocks = done.message.content.blocks();
    ASSERT_EQ(blocks.size(), 3u);  // stop order; the redacted block is dropped
    EXPECT_EQ(blocks[0].as<ContentBlock::ToolUse>()->input, (json{{"city", "Paris"}}));
    EXPECT_EQ(blocks[1].as<ContentBlock::Text>()->text, "Hello");
    EXPECT_EQ(blocks[2].as<ContentBlock::ToolUse>()->input, json::object());
}

TEST(ProviderTypes, BlockAccumulatorOrdersKindsPerIndex) {
    using S = StreamEvent;
    StreamBlockAccumulator acc;
    const std::vector<S> events = {
        S{S::TextDelta{0, "answer"}},
        S{S::ContentBlockStart{0, ContentBlock::ToolUse{"c1", "run", json{{"pre", 1}}, "sig"}}},
        S{S::ReasoningDelta{0, "why "}},
        S{S::ThinkingDelta{0, "so"}},
        S{S::InputJsonDelta{5, "{}"}},  // no tool started there: dropped
        S{S::ContentBlockStart{1, ContentBlock::ToolUse{"c2", "run", json{{"kept", true}}, std::nullopt}}},
        S{S::ContentBlockStart{2, ContentBlock::Text{""}}},
        S{S::SignatureDelta{3, "only-signature"}},
        S{S::ContentBlockStart{4, ContentBlock::ToolUse{"c3", "run", json::object(), std::nullopt}}},
        S{S::InputJsonDelta{4, "[1]"}},
        S{S::ContentBlockStart{6, ContentBlock::ToolUse{"c3", "run", json::object(), std::nullopt}}},
        S{S::InputJsonDelta{6, "{bad"}},
    };
    for (const auto& e : events)
        acc.on_event(e);
    auto [blocks, invalid] = std::move(acc).finish_with_invalid_tools();
    ASSERT_EQ(blocks.size(), 7u);
    EXPECT_EQ(blocks[0].as<ContentBlock::Thinking>()->thinking, "why so");
    EXPECT_EQ(blocks[1].as<ContentBlock::Text>()->text, "answer");
    EXPECT_EQ(blocks[2].as<ContentBlock::ToolUse>()->input, (json{{"pre", 1}}));
    EXPECT_EQ(blocks[2].as<ContentBlock::ToolUse>()->thought_signature, "sig");
    EXPECT_EQ(blocks[3].as<ContentBlock::ToolUse>()->input, (json{{"kept", true}}));
    EXPECT_EQ(blocks[4].as<ContentBlock::Thinking>()->signature, "only-signature");
    EXPECT_EQ(blocks[5].as<ContentBlock::ToolUse>()->input, json::object());
    EXPECT_EQ(blocks[6].as<ContentBlock::ToolUse>()->input, json::object());
    ASSERT_EQ(invalid.size(), 1u);  // two failures under one id keep the later error
    EXPECT_NE(invalid.at("c3").find("parse_error"), std::string::npos);
}

TEST(ProviderTypes, ErrorTextsConversionsAndModelInfo) {
    using P = ProviderError;
    const ProviderId id("anthropic");
    struct Case {
        P error;
        std::string text;
        std::string rurevo;
    };
    std::vector<Case> cases = {
        {{id, P::ContextOverflow{"big", std::nullopt}}, "[anthropic] Context overflow: big", "Context window exceeded"},
        {{id, P::ContextOverflow{"big", 200000}}, "[anthropic] Context overflow: big (max 200000 tokens)", "Context window exceeded"},
        {{id, P::RateLimited{std::chrono::milliseconds(2500)}}, "[anthropic] Rate limited; retry after 2.5s", "Rate limit exceeded"},
        {{id, P::ModelNotFound{"x", {}}}, "[anthropic] Model not found: x", "API error: [anthropic] Model not found: x"},
        {{id, P::ModelNotFound{"x", {"a", "b"}}}, "[anthropic] Model not found: x (suggestions: a, b)", "API error: [anthropic] Model not found: x (suggestions: a, b)"},
        {{id, P::ServerError{std::nullopt, "down", std::nullopt, true}}, "[anthropic] Server error: down", "API error: [anthropic] Server error: down"},
        {{id, P::ServerError{503, "down", std::nullopt, true}}, "[anthropic] Server error 503: down", "API error 503: down"},
        {{id, P::AuthFailed{"no"}}, "[anthropic] Authentication failed: no", "Authentication error: no"},
        {{id, P::Other{418, "tea", "{}"}}, "[anthropic] Error 418: tea", "API error: [anthropic] Error 418: tea"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(std::move(c.error).into_rurevo().to_string(), c.rurevo);
    }

    const auto reasoning = responses_reasoning_block(
        json{{"id", ""}, {"summary", {{{"text", "one"}}, {{"type", "x"}}, {{"text", "two"}}}}, {"encrypted_content", ""}},
        radaviz::core::ResponsesReasoningProvider::Copilot);
    ASSERT_TRUE(reasoning.is<ContentBlock::ResponsesReasoning>());
    EXPECT_EQ(reasoning.as<ContentBlock::ResponsesReasoning>()->summary, "one\n\ntwo");
    EXPECT_EQ(reasoning.as<ContentBlock::ResponsesReasoning>()->item_id, "");
    EXPECT_FALSE(reasoning.as<ContentBlock::ResponsesReasoning>()->encrypted_content);

    auto info = ModelInfo::parse(R"({"id":"m","provider_id":"p","name":"n","context_window":200000,"max_output_tokens":8192,"status":null})");
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_FALSE(info->status);
    EXPECT_EQ(info->to_json().dump(), R"({"id":"m","provider_id":"p","name":"n","context_window":200000,"max_output_tokens":8192})");
    EXPECT_TRUE(ModelInfo::parse(R"(["m","p","n",1,2,null,"beta"])").has_value());
    EXPECT_NE(ModelInfo::parse(R"({"id":"m","provider_id":"p","name":"n","context_window":1})").error().find("max_output_tokens"),
              std::string::npos);
    EXPECT_FALSE(ModelInfo::parse(R"({"id":"m","provider_id":"p","name":"n","context_window":-1,"max_output_tokens":1})"));
    EXPECT_FALSE(ModelInfo::parse(R"({"id":"m","provider_id":"p","name":"n","context_window":4294967296,"max_output_tokens":1})"));
    EXPECT_FALSE(ModelInfo::parse(R"(["m","p","n",1])"));
}

TEST(AnthropicProviderMapping, StopReasonsEventsAndNormalisation) {
    using A = AnthropicStreamEvent;
    using S = StreamEvent;
    EXPECT_FALSE(AnthropicProvider::map_stream_event(A{A::Ping{}}));
    struct Case {
        std::optional<std::string> in;
        std::optional<StopReason> out;
    };
    for (const auto& c : std::vector<Case>{{"end_turn", StopReason::end_turn()},
                                           {"tool_use", StopReason{StopReason::Kind::ToolUse, {}}},
                                           {"End_Turn", StopReason::of_other("End_Turn")},
                                           {"", StopReason::of_other("")},
                                           {std::nullopt, std::nullopt}}) {
        auto mapped = AnthropicProvider::map_stream_event(A{A::MessageDelta{c.in, std::nullopt}});
        ASSERT_TRUE(mapped);
        EXPECT_EQ(mapped->as<S::MessageDelta>()->stop_reason, c.out) << c.in.value_or("<none>");
    }

    std::vector<Message> conversation;
    conversation.push_back(Message{Role::User, {std::string("")}, {}, {}, {}});
    conversation.push_back(Message{Role::Assistant, {std::vector<ContentBlock>{ContentBlock::Thinking{"t", ""}}}, {}, {}, {}});
    conversation.push_back(Message{Role::Assistant,
                                   {std::vector<ContentBlock>{ContentBlock::Text{""},
                                                              ContentBlock::ToolUse{"call:1/\xC3\xA9", "x", json::object(), std::nullopt}}},
                                   {}, {}, {}});
    conversation.push_back(Message{Role::User,
                                   {std::vector<ContentBlock>{ContentBlock::ToolResult{"call:1/\xC3\xA9", {std::string("ok")}, std::nullopt}}},
                                   {}, {}, {}});
    auto normalized = message_normalization::normalize_anthropic_messages(conversation);
    ASSERT_EQ(normalized.size(), 2u);
    ASSERT_EQ(normalized[0].content.blocks().size(), 1u);
    EXPECT_EQ(normalized[0].content.blocks()[0].as<ContentBlock::ToolUse>()->id, "call_1__");
    EXPECT_EQ(normalized[1].content.blocks()[0].as<ContentBlock::ToolResult>()->tool_use_id, "call_1__");

    ProviderRequest request;
    request.model = "rurevo-sonnet-4-6";
    request.max_tokens = 10;
    request.messages = {Message::user_text("hi")};
    request.provider_options = json{{"effort", 3}};
    request.top_p = 0.5;
    request.tools = {{"t", "d", json{{"type", "object"}, {"anyOf", {{{"properties", {{"a", {{"type", "string"}}}}}}}}}}};
    const json body = AnthropicProvider::build_request(request).to_json();
    EXPECT_FALSE(body.contains("output_config"));
    EXPECT_EQ(body["top_p"], 0.5);
    EXPECT_EQ(body["tools"][0]["input_schema"], (json{{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}}));
    request.provider_options = json{{"effort", "high"}};
    EXPECT_EQ(AnthropicProvider::build_request(request).to_json()["output_config"], (json{{"effort", "high"}}));
}

TEST(SseDecoding, EveryChunkingGivesTheSameEvents) {
    // Multi-byte text, CRLF line ends and a comment line, cut at every chunk size from 1 to 40.
    std::string body = ": keep-alive\r\n\r\n";
    body += "event: message_start\r\ndata: {\"message\":{\"id\":\"m\",\"model\":\"x\",\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}}\r\n\r\n";
    body += "event: content_block_start\r\ndata: {\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\r\n\r\n";
    for (const char* piece : {"h\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80!"})
        body += std::string("event: content_block_delta\r\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"") +
                piece + "\"}}\r\n\r\n";
    body += "event: content_block_stop\r\ndata: {\"index\":0}\r\n\r\nevent: message_stop\r\ndata: {}\r\n\r\n";

    auto decode = [&](std::size_t chunk) {
        SseByteDecoder decoder;
        SseLineParser parser;
        std::vector<AnthropicStreamEvent> events;
        for (std::size_t at = 0; at < body.size(); at += chunk) {
            decoder.push_lines(std::string_view(body).substr(at, chunk), [&](std::string_view line) {
                while (!line.empty() && line.back() == '\r')
                    line.remove_suffix(1);
                if (auto frame = parser.feed_line(line))
                    if (auto event = frame_to_event(*frame))
                        events.push_back(std::move(*event));
            });
        }
        return events;
    };
    const auto whole = decode(body.size());
    ASSERT_EQ(whole.size(), 7u);
    StreamAccumulator accumulator;
    for (const auto& event : whole)
        accumulator.on_event(event);
    EXPECT_EQ(std::move(accumulator).finish().message.content.blocks().at(0).as<ContentBlock::Text>()->text,
              "h\xC3\xA9\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80!");
    for (std::size_t chunk = 1; chunk <= 40; ++chunk)
        EXPECT_EQ(decode(chunk), whole) << "chunk size " << chunk;
}
