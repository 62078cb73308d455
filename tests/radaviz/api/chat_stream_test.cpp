// Streamed chat completions: the OpenAI and compatible decoders line by line, the end-of-stream rules
// of the provider stream, and decoding that does not depend on how the body is cut.
#include "fake_openai_server.hpp"

#include "radaviz/api/protocol/openai_chat.hpp"
#include "radaviz/api/providers/chat_stream.hpp"
#include "radaviz/api/providers/openai.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <deque>

using namespace radaviz::api;
using radaviz::core::ContentBlock;
using rudevezivi::test_support::chat_answer_chunks;
using rudevezivi::test_support::chat_chunk;
using rudevezivi::test_support::chat_sse;
using rudevezivi::test_support::ChatToolCall;
using nlohmann::json;
using S = StreamEvent;
using protocol::OpenAiChatDecoder;

namespace {

constexpr std::size_t R = OpenAiChatDecoder::reasoning_index;
constexpr std::size_t D = OpenAiChatDecoder::dsml_first_index;

std::vector<S> feed(ChatLineDecoder& decoder, const std::vector<std::string>& payloads, bool finish = false) {
    std::vector<S> out;
    for (const auto& payload : payloads)
        if (decoder.feed_line("data: " + payload, out))
            return out;
    if (finish)
        decoder.finish(out);
    return out;
}

std::string chunk(json delta, std::optional<std::string> finish = std::nullopt, std::optional<json> usage = std::nullopt) {
    return chat_chunk("c1", "m", delta, finish, usage).dump();
}

S start() { return S{S::MessageStart{"c1", "m", {}}}; }
S text_start() { return S{S::ContentBlockStart{0, ContentBlock::text_block("")}}; }
S tool_start(std::size_t index, std::string id, std::string name) {
    return S{S::ContentBlockStart{index, ContentBlock(ContentBlock::ToolUse{std::move(id), std::move(name), json::object(), std::nullopt})}};
}
S stop(std::size_t index) { return S{S::ContentBlockStop{index}}; }
S delta(StopReason reason, std::optional<radaviz::core::UsageInfo> usage = std::nullopt) {
    return S{S::MessageDelta{std::move(reason), usage}};
}
const StopReason end_turn{StopReason::Kind::EndTurn, {}};
const StopReason tool_use{StopReason::Kind::ToolUse, {}};

TEST(ChatStreamDecoders, BothDecodersReadTheCommonForms) {
    const radaviz::core::UsageInfo usage{10, 7, 0, 2};
    const json usage_json{{"prompt_tokens", 12}, {"completion_tokens", 7}, {"prompt_tokens_details", {{"cached_tokens", 2}}}};
    struct Case {
        const char* name;
        std::vector<std::string> payloads;
        std::vector<S> expected;
    };
    const std::vector<Case> cases = {
        {"text, finish with usage, end marker",
         {chunk({{"content", "Hel"}}), chunk({{"content", "lo"}}), chunk(json::object(), "stop", usage_json), "[DONE]"},
         {start(), text_start(), S{S::TextDelta{0, "Hel"}}, S{S::TextDelta{0, "lo"}}, stop(0), delta(end_turn, usage),
          S{S::MessageStop{}}}},
        {"parallel tool calls in fragments; stops in ascending order",
         {chunk({{"tool_calls", {{{"index", 1}, {"id", "b"}, {"function", {{"name", "grep"}, {"arguments", "{}"}}}}}}}),
          chunk({{"tool_calls", {{{"index", 0}, {"id", "a"}, {"function", {{"name", "read"}, {"arguments", ""}}}}}}}),
          chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "{}"}}}}}}}),
          chunk(json::object(), "tool_calls"), "[DONE]"},
         {start(), text_start(), tool_start(2, "b", "grep"), S{S::InputJsonDelta{2, "{}"}}, tool_start(1, "a", "read"),
          S{S::InputJsonDelta{1, "{}"}}, stop(0), stop(1), stop(2), delta(tool_use), S{S::MessageStop{}}}},
        {"usage-only first chunk, then a fragment without id at index 3",
         {json{{"id", "c1"}, {"model", "m"}, {"usage", usage_json}}.dump(),
          chunk({{"tool_calls", {{{"index", 3}, {"function", {{"arguments", "{"}}}}}}}),
          chunk({{"tool_calls", {{{"index", -1}, {"id", "x"}, {"function", {{"name", "n"}}}}}}})},
         {start(), text_start(), S{S::MessageDelta{std::nullopt, usage}}, S{S::InputJsonDelta{4, "{"}}, tool_start(1, "x", "n")}},
        {"finish without delta, null and \"null\" finish reasons are ignored",
         {json{{"id", "c1"}, {"model", "m"}, {"choices", {{{"finish_reason", "stop"}}}}}.dump(),
          chunk({{"content", "a"}}, "null"), chat_chunk("c1", "m", json::object()).dump(), "[DONE]"},
         {start(), text_start(), S{S::TextDelta{0, "a"}}, S{S::MessageStop{}}}},
        {"broken JSON is skipped; lines after the end marker are not read",
         {"{broken", chunk({{"content", "ok"}}), "[DONE]", chunk({{"content", "late"}})},
         {start(), text_start(), S{S::TextDelta{0, "ok"}}, S{S::MessageStop{}}}},
        {"an immediate end marker gives only the stop", {"[DONE]"}, {S{S::MessageStop{}}}},
    };
    for (const auto& c : cases) {
        OpenAiStreamDecoder openai("OpenAI");
        EXPECT_EQ(feed(openai, c.payloads), c.expected) << "openai: " << c.name;
        OpenAiChatDecoder compat(std::nullopt, false);
        EXPECT_EQ(feed(compat, c.payloads), c.expected) << "compatible: " << c.name;
    }
}

TEST(ChatStreamDecoders, LineFilterAcceptsOnlyDataLines) {
    for (const char* line : {"data:[DONE]", "data: [DONE] \r", "  data: [DONE]"}) {
        OpenAiChatDecoder decoder(std::nullopt, false);
        std::vector<S> out;
        EXPECT_TRUE(decoder.feed_line(line, out)) << line;
    }
    for (const char* line : {"DATA: [DONE]", ": comment", "event: x", "", "data"}) {
        OpenAiChatDecoder decoder(std::nullopt, false);
        std::vector<S> out;
        EXPECT_FALSE(decoder.feed_line(line, out)) << line;
        EXPECT_TRUE(out.empty()) << line;
    }
}

TEST(ChatStreamDecoders, CompatibleDecoderReadsReasoningAndDsml) {
    {
        OpenAiChatDecoder decoder(std::nullopt, false);
        const auto events = feed(decoder, {chunk({{"reasoning_content", "think"}, {"reasoning", "other"}}),
                                           chunk({{"content", "ok"}}), chunk(json::object(), "stop"),
                                           chat_answer_chunks("c1", "m", {}).back().dump(), "[DONE]"});
        const std::vector<S> expected = {start(), text_start(),
                                         S{S::ContentBlockStart{R, ContentBlock(ContentBlock::Thinking{"", ""})}},
                                         S{S::ReasoningDelta{R, "think"}}, stop(R), S{S::TextDelta{0, "ok"}}, stop(0),
                                         delta(end_turn), S{S::MessageDelta{std::nullopt, radaviz::core::UsageInfo{10, 7, 0, 2}}},
                                         S{S::MessageStop{}}};
        EXPECT_EQ(events, expected);
    }
    {
        OpenAiChatDecoder decoder(std::string("reasoning"), false);
        const auto events = feed(decoder, {chunk({{"reasoning_content", "rc"}, {"reasoning", "r"}})});
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[3], (S{S::ReasoningDelta{R, "r"}}));
    }
    // The model of the first chunk switches recovery on; the calls become blocks from D on.
    OpenAiChatDecoder decoder(std::nullopt, false);
    const auto first = chat_chunk("c1", "DeepSeek-V3", json{{"content", "Hi <|DSML|tool"}}).dump();
    const auto events =
        feed(decoder, {first,
                       chunk({{"content", "_calls><|DSML|invoke name=\"read\"><|DSML|parameter name=\"p\">1</|DSML|parameter>"
                                          "</|DSML|invoke></|DSML|tool_calls>"}}),
                       chunk(json::object(), "stop"), "[DONE]"});
    ASSERT_EQ(events.size(), 9u);
    EXPECT_EQ(events[2], (S{S::TextDelta{0, "Hi "}}));
    const auto* opened = events[3].as<S::ContentBlockStart>();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->index, D);
    EXPECT_EQ(opened->content_block.as<ContentBlock::ToolUse>()->name, "read");
    EXPECT_EQ(events[4], (S{S::InputJsonDelta{D, "{\"p\":1}"}}));
    EXPECT_EQ(events[5], stop(0));
    EXPECT_EQ(events[6], stop(D));
    EXPECT_EQ(events[7], delta(tool_use));
}

// A body handed over in scripted items.
class ScriptedBody final : public chat_http::BodyStream {
public:
    explicit ScriptedBody(std::vector<chat_http::BodyItem> items) : items_(items.begin(), items.end()) {}
    boost::asio::awaitable<chat_http::BodyItem> next() override {
        if (items_.empty())
            co_return chat_http::BodyItem{chat_http::BodyItem::End{}};
        auto item = std::move(items_.front());
        items_.pop_front();
        co_return item;
    }

private:
    std::deque<chat_http::BodyItem> items_;
};

chat_http::BodyItem piece(std::string bytes) { return {chat_http::BodyItem::Chunk{std::move(bytes)}}; }

// Every item of a stream over the scripted body: events, or "error: <display text>".
std::vector<std::string> drain(std::vector<chat_http::BodyItem> items, bool compat) {
    std::unique_ptr<ChatLineDecoder> decoder;
    if (compat)
        decoder = std::make_unique<OpenAiChatDecoder>(std::nullopt, false);
    else
        decoder = std::make_unique<OpenAiStreamDecoder>("OpenAI");
    ChatEventStream stream(ProviderId{"p"}, std::make_unique<ScriptedBody>(std::move(items)), std::move(decoder),
                           std::chrono::seconds(600));
    std::vector<std::string> out;
    auto task = [&]() -> boost::asio::awaitable<void> {
        while (auto item = co_await stream.next()) {
            if (!*item)
                out.push_back("error: " + item->error().to_string());
            else if ((*item)->is<S::MessageStop>())
                out.push_back("stop");
            else if (const auto* d = (*item)->as<S::MessageDelta>())
                out.push_back(d->stop_reason ? "delta " + d->stop_reason->to_string() : "usage");
            else if (const auto* t = (*item)->as<S::TextDelta>())
                out.push_back("text " + t->text);
            else
                out.push_back("event");
        }
    };
    boost::asio::co_spawn(rudevezivi::runtime::global().executor(), task(), boost::asio::use_future).get();
    return out;
}

TEST(ChatEventStreamEnd, StreamsEndCleanlyOrWithTheirError) {
    const std::string text = "data: " + chunk({{"content", "é"}}) + "\n";
    const std::string finish = "data: " + chunk(json::object(), "stop") + "\n";
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        std::vector<chat_http::BodyItem> items;
        V expected;
    };
    const std::vector<Case> cases = {
        {"finish reason, then the end of the body", {piece(text + finish)},
         V{"event", "event", "text é", "event", "delta end_turn", "stop"}},
        {"end marker without a finish reason", {piece(text + "data: [DONE]\n")}, V{"event", "event", "text é", "stop"}},
        {"body ends before any finish reason", {piece(text)},
         V{"event", "event", "text é", "error: [p] Stream error: stream ended before a finish_reason or [DONE]"}},
        {"an end marker without its line feed is never read", {piece(text + "data: [DONE]")},
         V{"event", "event", "text é", "error: [p] Stream error: stream ended before a finish_reason or [DONE]"}},
        {"a character split across pieces arrives whole", {piece(text.substr(0, text.find("é") + 1)), piece(text.substr(text.find("é") + 1) + finish)},
         V{"event", "event", "text é", "event", "delta end_turn", "stop"}},
        {"read failure", {piece(text), chat_http::BodyItem{chat_http::BodyItem::Failed{"connection reset"}}},
         V{"event", "event", "text é", "error: [p] Stream error: Stream read error: connection reset"}},
        {"stall", {chat_http::BodyItem{chat_http::BodyItem::Stalled{}}},
         V{"error: [p] Stream error: Stream stalled: no data received for 600s; aborting to avoid hanging"}},
        {"empty body", {}, V{"error: [p] Stream error: stream ended before a finish_reason or [DONE]"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(drain(c.items, false), c.expected) << "openai: " << c.name;
        EXPECT_EQ(drain(c.items, true), c.expected) << "compatible: " << c.name;
    }
}

// The finished blocks a stream builds.
std::vector<ContentBlock> blocks_of(const std::vector<std::string>& pieces, bool compat) {
    std::unique_ptr<ChatLineDecoder> decoder;
    if (compat)
        decoder = std::make_unique<OpenAiChatDecoder>(std::nullopt, false);
    else
        decoder = std::make_unique<OpenAiStreamDecoder>("OpenAI");
    SseByteDecoder lines;
    std::vector<S> events;
    for (const auto& p : pieces)
        lines.push_lines(p, [&](std::string_view line) { decoder->feed_line(line, events); });
    StreamBlockAccumulator accumulator;
    for (const auto& event : events)
        accumulator.on_event(event);
    return std::move(accumulator).finish_with_invalid_tools().first;
}

TEST(ChatStreamSplits, ArgumentsAndBodiesDecodeTheSameUnderEverySplit) {
    const std::string arguments = R"({"path":"a\"b","n":[1,2],"u":"\u00e9"})";
    const std::vector<ContentBlock> expected = {
        ContentBlock::text_block("Héllo"),
        ContentBlock(ContentBlock::ToolUse{"call_1", "read", json{{"path", "a\"b"}, {"n", {1, 2}}, {"u", "é"}}, std::nullopt})};
    for (bool compat : {false, true}) {
        for (std::size_t cut = 0; cut <= arguments.size(); ++cut) {
            const auto body = chat_sse(chat_answer_chunks(
                "c", "m", {"Hé", "llo"}, {ChatToolCall{"call_1", "read", {arguments.substr(0, cut), arguments.substr(cut)}}}));
            ASSERT_EQ(blocks_of({body}, compat), expected) << "argument cut at " << cut;
        }
        const auto body = chat_sse(
            chat_answer_chunks("c", "m", {"Hé", "llo"}, {ChatToolCall{"call_1", "read", {arguments.substr(0, 7), arguments.substr(7)}}}));
        for (std::size_t cut = 0; cut <= body.size(); ++cut)
            ASSERT_EQ(blocks_of({body.substr(0, cut), body.substr(cut)}, compat), expected) << "body cut at " << cut;
    }
}

}  // namespace
