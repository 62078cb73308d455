// The Gemini, Cohere and Bedrock wire formats without a network: request bodies, schema reduction, tool
// ids, stream decoders fed byte by byte, AWS signatures and event-stream frames.
#include "fake_vendor_wire.hpp"

#include "radaviz/api/protocol/aws_sigv4.hpp"
#include "radaviz/api/protocol/event_stream.hpp"
#include "radaviz/api/providers/bedrock.hpp"
#include "radaviz/api/providers/cohere.hpp"
#include "radaviz/api/providers/google.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace radaviz::api {
// Readable failures: the event kind and its fields.
void PrintTo(const StreamEvent& event, std::ostream* os) {
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, StreamEvent::MessageStart>)
                *os << "MessageStart(" << e.id << "," << e.model << "," << e.usage.input_tokens << ")";
            else if constexpr (std::is_same_v<E, StreamEvent::ContentBlockStart>)
                *os << "BlockStart(" << e.index << "," << e.content_block.to_json_string() << ")";
            else if constexpr (std::is_same_v<E, StreamEvent::TextDelta>)
                *os << "Text(" << e.index << "," << e.text << ")";
            else if constexpr (std::is_same_v<E, StreamEvent::InputJsonDelta>)
                *os << "Input(" << e.index << "," << e.partial_json << ")";
            else if constexpr (std::is_same_v<E, StreamEvent::ContentBlockStop>)
                *os << "BlockStop(" << e.index << ")";
            else if constexpr (std::is_same_v<E, StreamEvent::MessageDelta>)
                *os << "Delta(" << (e.stop_reason ? e.stop_reason->to_string() : "-") << ","
                    << (e.usage ? std::to_string(e.usage->input_tokens) + "/" + std::to_string(e.usage->output_tokens) : "-") << ")";
            else if constexpr (std::is_same_v<E, StreamEvent::MessageStop>)
                *os << "MessageStop";
            else
                *os << "Event#" << event.value.index();
        },
        event.value);
}
}  // namespace radaviz::api

using namespace radaviz::api;
using radaviz::core::ContentBlock;
using radaviz::core::Role;
using nlohmann::json;
namespace fake = rudevezivi::test_support;

namespace {

Message blocks(Role role, std::vector<ContentBlock> content) {
    Message message;
    message.role = role;
    message.content.value = std::move(content);
    return message;
}

ContentBlock tool_use(std::string id, std::string name, json input, std::optional<std::string> signature = {}) {
    return ContentBlock(ContentBlock::ToolUse{std::move(id), std::move(name), std::move(input), std::move(signature)});
}

ContentBlock tool_result(std::string id, std::string text, std::optional<bool> error = {}) {
    ContentBlock::ToolResult result;
    result.tool_use_id = std::move(id);
    result.content.value = std::move(text);
    result.is_error = error;
    return ContentBlock(std::move(result));
}

ContentBlock image(std::optional<std::string> media, std::optional<std::string> data, std::optional<std::string> url) {
    return ContentBlock(ContentBlock::Image{radaviz::core::ImageSource{"base64", std::move(media), std::move(data), std::move(url)}});
}

ProviderRequest request_of(std::string model, std::vector<Message> messages) {
    ProviderRequest request;
    request.model = std::move(model);
    request.max_tokens = 512;
    request.messages = std::move(messages);
    return request;
}

// Every item a decoder gives when the bytes arrive one at a time.
BodyDecoder::Items feed_bytewise(BodyDecoder& decoder, const std::string& bytes, bool finish = true) {
    BodyDecoder::Items out;
    bool ended = false;
    for (char c : bytes)
        if (!ended)
            ended = decoder.feed(std::string_view(&c, 1), out);
    if (!ended && finish)
        decoder.finish(out);
    return out;
}

std::vector<StreamEvent> events_of(const BodyDecoder::Items& items) {
    std::vector<StreamEvent> out;
    for (const auto& item : items) {
        EXPECT_TRUE(item.has_value()) << item.error().to_string();
        if (item)
            out.push_back(*item);
    }
    return out;
}

StreamEvent text_start(std::size_t index) { return StreamEvent{StreamEvent::ContentBlockStart{index, ContentBlock::text_block("")}}; }
StreamEvent stop(std::size_t index) { return StreamEvent{StreamEvent::ContentBlockStop{index}}; }
StreamEvent text(std::size_t index, std::string piece) { return StreamEvent{StreamEvent::TextDelta{index, std::move(piece)}}; }
StreamEvent input(std::size_t index, std::string piece) { return StreamEvent{StreamEvent::InputJsonDelta{index, std::move(piece)}}; }
StreamEvent message_stop() { return StreamEvent{StreamEvent::MessageStop{}}; }
StreamEvent delta(StopReason reason, std::optional<radaviz::core::UsageInfo> usage) {
    return StreamEvent{StreamEvent::MessageDelta{std::move(reason), std::move(usage)}};
}
radaviz::core::UsageInfo usage(std::uint64_t in, std::uint64_t out) {
    radaviz::core::UsageInfo info;
    info.input_tokens = in;
    info.output_tokens = out;
    return info;
}
const StopReason end_turn{StopReason::Kind::EndTurn, {}};
const StopReason tool_stop{StopReason::Kind::ToolUse, {}};

// ---- Gemini ---------------------------------------------------------------------------------------

TEST(GeminiWire, TurnsKeepPartOrderAndSendFunctionResponsesAsUser) {
    auto request = request_of(
        "gemini-2.5-pro",
        {Message::user_text("hi"),
         blocks(Role::Assistant, {ContentBlock::text_block("a"), ContentBlock(ContentBlock::Thinking{"hmm", "sig"}),
                                  ContentBlock::text_block("b"), tool_use("t1", "read", json{{"p", 1}}, "ts-1"),
                                  tool_use("t2", "read", json::object())}),
         blocks(Role::User, {tool_result("t1", "one"), ContentBlock::text_block("ok"), tool_result("call_grep_2", "two"),
                             image(std::nullopt, std::nullopt, "https://x/i.png"),
                             image(std::nullopt, "AAAA", std::nullopt)})});
    request.thinking = ThinkingConfig::enabled(1024);
    request.system = SystemPrompt{std::vector<SystemBlock>{{"text", "s1", {}}, {"text", "s2", {}}}};
    const json body = GoogleProvider::build_request_body(request);
    const json expected = json::parse(R"([
      {"role":"user","parts":[{"text":"hi"}]},
      {"role":"model","parts":[{"text":"a"},{"text":"b"},
        {"functionCall":{"name":"read","args":{"p":1}},"thoughtSignature":"ts-1"},
        {"functionCall":{"name":"read","args":{}}}]},
      {"role":"user","parts":[{"functionResponse":{"name":"read","response":{"content":"one"}}}]},
      {"role":"user","parts":[{"text":"ok"}]},
      {"role":"user","parts":[{"functionResponse":{"name":"grep","response":{"content":"two"}}}]},
      {"role":"user","parts":[{"fileData":{"fileUri":"https://x/i.png","mimeType":"image/jpeg"}}]}
    ])");
    EXPECT_EQ(body.at("contents"), expected);
    EXPECT_EQ(body.at("systemInstruction"), json::parse(R"({"parts":[{"text":"s1\ns2"}]})"));
    EXPECT_EQ(body.at("generationConfig"),
              json::parse(R"({"maxOutputTokens":512,"thinkingConfig":{"includeThoughts":true,"thinkingBudget":1024}})"));

    request.model = "gemini-2.0-flash";
    EXPECT_FALSE(GoogleProvider::build_request_body(request).at("generationConfig").contains("thinkingConfig"));
    EXPECT_EQ(GoogleProvider::build_request_body(request_of("m", {})).at("contents"), json::array());
}

TEST(GeminiWire, FunctionNamesComeBackFromUnknownIds) {
    const std::pair<const char*, const char*> cases[] = {
        {"call_read_file_2", "read_file"}, {"call_read_file", "read_file"}, {"call_x_", "x"},
        {"call__7", "_7"},                 {"call_", "call_"},              {"toolu_01", "toolu_01"},
    };
    for (const auto& [id, name] : cases) {
        auto body = GoogleProvider::build_request_body(request_of("m", {blocks(Role::User, {tool_result(id, "r")})}));
        EXPECT_EQ(body["contents"][0]["parts"][0]["functionResponse"]["name"], name) << id;
    }
    EXPECT_EQ(GoogleProvider::tool_use_id_for_name("get weather!", 0), "call_get_weather_");
    EXPECT_EQ(GoogleProvider::tool_use_id_for_name("get weather!", 2), "call_get_weather__3");
    EXPECT_EQ(GoogleProvider::tool_use_id_for_name("", 0), "call_tool");
    EXPECT_EQ(GoogleProvider::tool_use_id_for_name("caf\xC3\xA9", 1), "call_caf__2");
}

TEST(GeminiWire, SchemasAreCutToTheAcceptedSubset) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type":"integer","enum":[1,2]})", R"({"type":"string","enum":["1","2"]})"},
        {R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a","b",3]})",
         R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})"},
        {R"({"type":"string","properties":{"x":{}},"required":["x"]})", R"({"type":"string"})"},
        {R"({"type":"array","items":{}})", R"({"type":"array","items":{"type":"string"}})"},
        {R"({"type":"object","properties":{"n":{"type":"object","properties":{"k":{"type":"integer","enum":[3,"a"]}}}}})",
         R"({"type":"object","properties":{"n":{"type":"object","properties":{"k":{"type":"string","enum":["3","\"a\""]}}}}})"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(GoogleProvider::sanitize_schema(json::parse(in)), json::parse(out)) << in;
}

TEST(GeminiWire, ProviderOptionsLandInGenerationConfigOrAtTheTop) {
    auto request = request_of("gemini-2.5-flash", {Message::user_text("x")});
    request.provider_options = json{{"responseMimeType", "application/json"}, {"cachedContent", "c/1"}, {"maxOutputTokens", 9}};
    const json body = GoogleProvider::build_request_body(request);
    EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json");
    EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 9);
    EXPECT_EQ(body["cachedContent"], "c/1");
}

TEST(GeminiWire, StreamDecodesTextCallsAndFinishAtAnySplit) {
    const std::string body =
        ": comment\r\nevent: x\r\ndata:{\"candidates\":[]}\r\ndata:   \r\ndata: [DONE]\r\n" +
        fake::gemini_sse({fake::gemini_chunk(json::array({fake::gemini_text_part("Hi")}), std::nullopt, std::pair{4, 0}),
                          fake::gemini_chunk(json::array({fake::gemini_call_part("read", {{"p", "a"}})})),
                          fake::gemini_chunk(json::array({fake::gemini_call_part("read", {{"p", "b"}})})),
                          fake::gemini_chunk(json::array({fake::gemini_text_part(""), fake::gemini_call_part("read", json::object())}),
                                             "STOP", std::pair{4, 9})}) +
        "data: {not json}\r\n\r\n";
    gemini::StreamDecoder decoder(ProviderId{"google"}, "gemini-2.5-flash", "gemini-0001");
    ContentBlock::ToolUse first{"call_read", "read", json::object(), std::nullopt};
    ContentBlock::ToolUse third{"call_read_2", "read", json::object(), std::nullopt};
    const std::vector<StreamEvent> expected = {
        StreamEvent{StreamEvent::MessageStart{"gemini-0001", "gemini-2.5-flash", usage(4, 0)}},
        text(0, "Hi"),
        StreamEvent{StreamEvent::ContentBlockStart{1000, ContentBlock(first)}},
        input(1000, R"({"p":"a"})"),
        input(1000, R"({"p":"b"})"),  // position 0 is still open: a delta of the same call
        text(0, ""),
        StreamEvent{StreamEvent::ContentBlockStart{1001, ContentBlock(third)}},
        input(1001, "{}"),
        stop(0), stop(1000), stop(1001),
        delta(tool_stop, usage(4, 9)),  // "STOP" after function calls still asks for the calls to run
        message_stop(),
    };
    EXPECT_EQ(events_of(feed_bytewise(decoder, body)), expected);
}

TEST(GeminiWire, ErrorChunkEndsTheStream) {
    gemini::StreamDecoder decoder(ProviderId{"google"}, "m", "id");
    auto items = feed_bytewise(decoder, "data: {\"error\":{\"code\":429}}\n\ndata: {\"candidates\":[]}\n\n");
    ASSERT_EQ(items.size(), 1U);
    ASSERT_FALSE(items[0].has_value());
    EXPECT_EQ(items[0].error().to_string(), "[google] Stream error: unknown error");
}

TEST(GeminiWire, WholeAnswerReadsPartsIdsAndStopReasons) {
    const json answer = {{"candidates", {{{"content", {{"parts", {{{"text", "a"}, {"thought", true}},
                                                                  {{"functionCall", {{"name", "f"}}}, {"thoughtSignature", "s"}},
                                                                  {{"functionCall", {{"name", "f"}, {"args", {{"k", 1}}}}}}}}}}}}},
                         {"usageMetadata", {{"promptTokenCount", 12.5}, {"candidatesTokenCount", 3}}}};
    auto response = GoogleProvider::parse_response(answer, ProviderId{"google"}, "gemini-x", "gemini-2.5-pro");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->content,
              (std::vector<ContentBlock>{ContentBlock::text_block("a"), tool_use("call_f", "f", json::object(), "s"),
                                         tool_use("call_f_2", "f", json{{"k", 1}})}));
    EXPECT_EQ(response->stop_reason, tool_stop);
    auto plain = GoogleProvider::parse_response(json::parse(R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})"),
                                                ProviderId{"google"}, "i", "m");
    EXPECT_EQ(plain->stop_reason, end_turn);
    EXPECT_EQ(response->usage.input_tokens, 0U);
    EXPECT_EQ(response->usage.output_tokens, 3U);
    const std::pair<const char*, StopReason> reasons[] = {
        {"MAX_TOKENS", {StopReason::Kind::MaxTokens, {}}}, {"SAFETY", {StopReason::Kind::ContentFiltered, {}}},
        {"FUNCTION_CALL", tool_stop}, {"FINISH_REASON_UNSPECIFIED", StopReason::of_other("FINISH_REASON_UNSPECIFIED")}};
    for (const auto& [text, reason] : reasons)
        EXPECT_EQ(GoogleProvider::map_finish_reason(text), reason) << text;
    for (const char* bad : {R"({})", R"({"candidates":[]})"}) {
        auto failed = GoogleProvider::parse_response(json::parse(bad), ProviderId{"google"}, "i", "m");
        ASSERT_FALSE(failed.has_value()) << bad;
        EXPECT_TRUE(failed.error().is<ProviderError::Other>());
    }
    EXPECT_NE(GoogleProvider::new_message_id(), GoogleProvider::new_message_id());
    EXPECT_EQ(GoogleProvider::new_message_id().size(), 7U + 32U);
}

// ---- Cohere ---------------------------------------------------------------------------------------

TEST(CohereWire, BodyUsesCohereNamesAndOptionsWin) {
    CohereProvider provider("co-key");
    auto request = request_of("command-r-plus", {Message::user_text("hi")});
    request.top_p = 0.25;
    request.temperature = 0.5;
    request.stop_sequences = {"END"};
    request.system = SystemPrompt{std::string("be brief")};
    request.tools = {ToolDefinition{"read", "Reads", json{{"type", "object"}, {"properties", json::object()}}}};
    request.provider_options = json{{"p", 0.75}};
    json body = provider.build_body(request, true);
    EXPECT_EQ(body["p"], 0.75);
    EXPECT_FALSE(body.contains("top_p"));
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["stop_sequences"], json::array({"END"}));
    EXPECT_EQ(body["messages"][0], json({{"role", "system"}, {"content", "be brief"}}));
    EXPECT_EQ(body["tools"][0]["function"]["name"], "read");
    request.provider_options = json::array({1});
    EXPECT_EQ(provider.build_body(request, false)["p"], 0.25);
}

TEST(CohereWire, WholeAnswerAndHttpErrors) {
    auto response = CohereProvider::parse_response(
        json::parse(R"({"message":{"tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{bad"}},{"id":"c2"}],
                        "content":[{"type":"image"},{"type":"text","text":"t"}]},"usage":{"input_tokens":12.0,"output_tokens":3}})"),
        "command-r");
    EXPECT_EQ(response.id, "unknown");
    EXPECT_EQ(response.content, (std::vector<ContentBlock>{ContentBlock::text_block("t"), tool_use("c1", "f", json::object()),
                                                           tool_use("c2", "", json::object())}));
    EXPECT_EQ(response.usage.input_tokens, 0U);
    EXPECT_EQ(response.usage.output_tokens, 3U);
    EXPECT_EQ(CohereProvider::parse_response(json::parse(R"({"finish_reason":"COMPLETE","message":{"content":[]}})"), "m").content,
              std::vector<ContentBlock>{ContentBlock::text_block("")});
    EXPECT_EQ(cohere::map_finish_reason("ERROR_TOXIC"), StopReason::of_other("ERROR_TOXIC"));

    CohereProvider provider("k");
    struct Case {
        int status;
        const char* body;
        std::string display;
        bool retryable;
    };
    const Case cases[] = {
        {400, R"({"message":"bad"})", "[cohere] Invalid request: bad", false},
        {403, "nope", "[cohere] Authentication failed: nope", false},
        {404, R"({"message":"no model"})", "[cohere] Model not found: no model", false},
        {429, R"({"message":"slow"})", "[cohere] Rate limited", false},
        {503, "<html>down</html>", "[cohere] Server error 503: <html>down</html>", true},
        {402, "pay", "[cohere] Server error 402: pay", false},
    };
    for (const auto& c : cases) {
        auto error = provider.map_http_error(c.status, c.body);
        EXPECT_EQ(error.to_string(), c.display) << c.status;
        if (const auto* server = error.as<ProviderError::ServerError>()) {
            EXPECT_EQ(server->retryable, c.retryable) << c.status;
        }
    }
}

TEST(CohereWire, StreamDecodesEventsAtAnySplit) {
    const std::string body =
        fake::cohere_stream("msg-1", {"Hel", "lo"}, {{"tc1", "read", {"{\"p\":", "\"a\"}"}}, {"tc2", "ls", {"{}"}}},
                            "TOOL_CALL", 5, 7) +
        "data: {\"type\":\"content-delta\",\"delta\":{\"message\":{\"content\":{\"text\":\"after end\"}}}}\n\n";
    cohere::StreamDecoder decoder(ProviderId{"cohere"}, "command-r");
    const std::vector<StreamEvent> expected = {
        StreamEvent{StreamEvent::MessageStart{"msg-1", "command-r", {}}},
        text_start(0),
        text(0, "Hel"),
        text(0, "lo"),
        StreamEvent{StreamEvent::ContentBlockStart{1, tool_use("tc1", "read", json::object())}},
        input(1, "{\"p\":"),
        input(1, "\"a\"}"),
        StreamEvent{StreamEvent::ContentBlockStart{2, tool_use("tc2", "ls", json::object())}},
        input(2, "{}"),
        stop(0), stop(1), stop(2),
        delta(tool_stop, usage(5, 7)),
        message_stop(),
    };
    EXPECT_EQ(events_of(feed_bytewise(decoder, body)), expected);
}

TEST(CohereWire, StreamEdgeCases) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<StreamEvent> expected;
    };
    const std::vector<Case> cases = {
        {"delta before start opens the message",
         "data: {\"type\":\"content-delta\",\"delta\":{\"message\":{\"content\":{\"text\":\"x\"}}}}\n",
         {StreamEvent{StreamEvent::MessageStart{"unknown", "m", {}}}, text_start(0), text(0, "x"), message_stop()}},
        {"done ends", "data: {\"type\":\"message-start\",\"id\":\"a\"}\n\ndata: [DONE]\ndata: {\"type\":\"message-start\"}\n",
         {StreamEvent{StreamEvent::MessageStart{"a", "m", {}}}, text_start(0), message_stop()}},
        {"unopened tool delta and reversed opens",
         "data: {\"type\":\"tool-call-delta\",\"index\":4,\"delta\":{\"message\":{\"tool_calls\":{\"function\":{\"arguments\":\"{\"}}}}}\n"
         "data: {\"type\":\"tool-call-start\",\"index\":2,\"delta\":{\"message\":{\"tool_calls\":{\"id\":\"b\",\"function\":{\"name\":\"g\"}}}}}\n"
         "data: {\"type\":\"tool-call-start\",\"index\":0,\"delta\":{\"message\":{\"tool_calls\":{\"id\":\"a\",\"function\":{\"name\":\"f\"}}}}}\n"
         "data:\n"
         "data: {\"type\":\"message-end\",\"delta\":{\"finish_reason\":\"MAX_TOKENS\"}}\n",
         {input(5, "{"), StreamEvent{StreamEvent::MessageStart{"unknown", "m", {}}}, text_start(0),
          StreamEvent{StreamEvent::ContentBlockStart{3, tool_use("b", "g", json::object())}},
          StreamEvent{StreamEvent::ContentBlockStart{1, tool_use("a", "f", json::object())}}, stop(0), stop(1), stop(3),
          delta(StopReason{StopReason::Kind::MaxTokens, {}}, std::nullopt), message_stop()}},
        {"body ends without an end", "data: {\"type\":\"message-start\",\"id\":\"z\"}\n",
         {StreamEvent{StreamEvent::MessageStart{"z", "m", {}}}, text_start(0), message_stop()}},
        {"nothing started gives nothing", "event: message-start\n\n", {}},
    };
    for (const auto& c : cases) {
        cohere::StreamDecoder decoder(ProviderId{"cohere"}, "m");
        EXPECT_EQ(events_of(feed_bytewise(decoder, c.body)), c.expected) << c.name;
    }
}

// ---- Bedrock --------------------------------------------------------------------------------------

TEST(BedrockWire, ModelPrefixAndUrls) {
    struct Case {
        const char* region;
        const char* model;
        const char* expected;
    };
    const Case cases[] = {
        {"us-east-1", "rurevo-x", "us.rurevo-x"},       {"us-east-1", "nova-lite", "us.nova-lite"},
        {"eu-central-1", "rurevo-x", "eu.rurevo-x"},    {"eu-central-1", "nova-lite", "nova-lite"},
        {"us-gov-west-1", "rurevo-x", "rurevo-x"},      {"ap-northeast-1", "rurevo-x", "rurevo-x"},
        {"us-east-1", "anthropic.rurevo-x:0", "anthropic.rurevo-x:0"}, {"us", "rurevo-x", "rurevo-x"},
    };
    for (const auto& c : cases) {
        BedrockProvider provider(c.region, BedrockProvider::Credentials{{}, std::string("t")});
        EXPECT_EQ(provider.model_id_with_prefix(c.model), c.expected) << c.region << " " << c.model;
    }
    BedrockProvider provider("us-west-2", BedrockProvider::Credentials{{}, std::string("t")});
    EXPECT_EQ(provider.converse_url("anthropic.rurevo-x:0"),
              "https://bedrock-runtime.us-west-2.amazonaws.com/model/anthropic.rurevo-x%3A0/converse");
    EXPECT_EQ(provider.endpoint_url("a/b"), "https://bedrock-runtime.us-west-2.amazonaws.com/model/a%2Fb/converse-stream");
}

TEST(BedrockWire, ConverseBody) {
    auto request = request_of(
        "m", {blocks(Role::User, {ContentBlock::text_block("")}),
              blocks(Role::User, {image("image/webp", "WW", std::nullopt), image(std::nullopt, "PP", std::nullopt),
                                  image(std::nullopt, std::nullopt, "https://x/y.png")}),
              blocks(Role::Assistant, {ContentBlock(ContentBlock::Thinking{"plan", "sig"}), tool_use("t1", "f", json{{"a", 1}})}),
              blocks(Role::User, {tool_result("t1", "bad", true), tool_result("t2", "fine")}),
              blocks(Role::User, {image(std::nullopt, std::nullopt, "https://x/only.png")})});
    request.system = SystemPrompt{std::vector<SystemBlock>{{"text", "A", {}}, {"text", "B", {}}}};
    const json body = BedrockProvider::build_converse_body(request);
    const json expected_messages = json::parse(R"([
      {"role":"user","content":[{"image":{"format":"webp","source":{"bytes":"WW"}}},{"image":{"format":"png","source":{"bytes":"PP"}}}]},
      {"role":"assistant","content":[{"text":"plan"},{"toolUse":{"toolUseId":"t1","name":"f","input":{"a":1}}}]},
      {"role":"user","content":[{"toolResult":{"toolUseId":"t1","content":[{"text":"bad"}],"status":"error"}},
                                {"toolResult":{"toolUseId":"t2","content":[{"text":"fine"}],"status":"success"}}]},
      {"role":"user","content":[]}
    ])");
    EXPECT_EQ(body["messages"], expected_messages);
    EXPECT_EQ(body["inferenceConfig"], json::parse(R"({"maxTokens":512,"temperature":0.7,"topP":0.9,"stopSequences":[]})"));
    EXPECT_EQ(body["system"], json::parse(R"([{"text":"A\nB"}])"));

    auto with_tools = request_of("m", {Message::user_text("x")});
    with_tools.tools = {ToolDefinition{"f", "does f", json{{"type", "object"}, {"properties", {{"a", {{"type", "integer"}}}}}}}};
    json tool_body = BedrockProvider::build_converse_body(with_tools);
    std::vector<std::string> keys;
    for (const auto& [key, value] : tool_body.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"inferenceConfig", "messages", "toolConfig"}));
    EXPECT_EQ(tool_body["toolConfig"]["tools"][0]["toolSpec"]["name"], "f");
    EXPECT_TRUE(tool_body["toolConfig"]["tools"][0]["toolSpec"]["inputSchema"].contains("json"));
    with_tools.thinking = ThinkingConfig::adaptive();
    with_tools.provider_options = json{{"inferenceConfig", {{"topP", 0.5}}}, {"additionalModelRequestFields", {{"k", 1}}}};
    tool_body = BedrockProvider::build_converse_body(with_tools);
    EXPECT_EQ(tool_body["reasoningConfig"], json::parse(R"({"type":"enabled","budgetTokens":0})"));
    EXPECT_EQ(tool_body["inferenceConfig"]["topP"], 0.5);
    EXPECT_EQ(tool_body["inferenceConfig"]["maxTokens"], 512);
    EXPECT_EQ(tool_body["additionalModelRequestFields"]["k"], 1);
}

TEST(BedrockWire, ConverseAnswer) {
    const ProviderId id{"amazon-bedrock"};
    auto response = BedrockProvider::parse_converse_response(
        fake::bedrock_answer("Hi", {{"tu1", "f", {"{\"a\":1}"}}}, "tool_use", -1, 4), id);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->content, (std::vector<ContentBlock>{ContentBlock::text_block("Hi"), tool_use("tu1", "f", json{{"a", 1}})}));
    EXPECT_EQ(response->stop_reason, tool_stop);
    EXPECT_EQ(response->usage.input_tokens, 0U);
    EXPECT_EQ(response->usage.output_tokens, 4U);
    EXPECT_EQ(response->id.size(), 36U);
    const std::pair<const char*, StopReason> reasons[] = {
        {R"({"output":{"message":{}}})", end_turn},
        {R"({"output":{"message":{}},"stopReason":"content_filtered"})", {StopReason::Kind::ContentFiltered, {}}},
        {R"({"output":{"message":{}},"stopReason":"guardrail_intervened"})", StopReason::of_other("guardrail_intervened")}};
    for (const auto& [text, reason] : reasons)
        EXPECT_EQ(BedrockProvider::parse_converse_response(json::parse(text), id)->stop_reason, reason) << text;
    auto missing = BedrockProvider::parse_converse_response(json::parse(R"({"output":{}})"), id);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "[amazon-bedrock] Error: No output.message in Bedrock response");
}

TEST(BedrockWire, SigningHeadersAndCanonicalForms) {
    using namespace std::chrono;
    // 2025-12-31T23:59:59Z
    const system_clock::time_point eve = system_clock::time_point(seconds(1767225599));
    EXPECT_EQ(sigv4::date_stamp(eve), "20251231");
    EXPECT_EQ(sigv4::amz_date(eve), "20251231T235959Z");

    BedrockProvider bearer("us-east-1", BedrockProvider::Credentials{sigv4::Credentials{"AK", "SK", {}}, std::string("tok")});
    EXPECT_EQ(bearer.sign_request("GET", "https://h/x", "", eve), (std::map<std::string, std::string>{{"Authorization", "Bearer tok"}}));

    const std::string url = "https://bedrock-runtime.us-east-1.amazonaws.com/model/us.anthropic.rurevo-x%3A0/converse";
    const auto plain = sigv4::sign({"POST", url, "{}", eve}, {"AK", "SK", {}}, "us-east-1", "bedrock", "");
    EXPECT_EQ(plain.headers.size(), 3U);
    EXPECT_NE(plain.canonical_request.find("\n/model/us.anthropic.rurevo-x%253A0/converse\n"), std::string::npos);
    EXPECT_NE(plain.headers.at("Authorization").find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date,"),
              std::string::npos);
    EXPECT_NE(plain.headers.at("Authorization").find("Credential=AK/20251231/us-east-1/bedrock/aws4_request"), std::string::npos);
    const auto with_token = sigv4::sign({"POST", url, "{}", eve}, {"AK", "SK", std::string("ST")}, "us-east-1", "bedrock", "");
    EXPECT_EQ(with_token.headers.size(), 4U);
    EXPECT_EQ(with_token.headers.at("x-amz-security-token"), "ST");
    EXPECT_NE(with_token.headers.at("Authorization").find(";x-amz-security-token,"), std::string::npos);
    const auto changed = sigv4::sign({"POST", url, "{ }", eve}, {"AK", "SK", {}}, "us-east-1", "bedrock", "");
    EXPECT_NE(changed.signature, plain.signature);
    const auto probe = sigv4::sign({"GET", "https://bedrock.us-east-1.amazonaws.com/foundation-models", "", eve},
                                   {"AK", "SK", {}}, "us-east-1", "bedrock", "");
    EXPECT_EQ(probe.headers.at("x-amz-content-sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(probe.canonical_request.starts_with("GET\n/foundation-models\n\ncontent-type:application/json\nhost:bedrock."));
    EXPECT_EQ(sigv4::parse_url("http://127.0.0.1:8080/a?b=c")->host, "127.0.0.1");
    EXPECT_FALSE(sigv4::parse_url("not a url").has_value());
}

TEST(BedrockWire, FramesDecodeAtAnySplitAndBadCrcsAreErrors) {
    const std::string frames = fake::bedrock_event("messageStart", {{"role", "assistant"}}) +
                               fake::bedrock_event("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "Hi"}}}}) +
                               fake::bedrock_event("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", ""}}}}) +
                               fake::bedrock_event("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"reasoningContent", {{"text", "r"}}}}}}) +
                               fake::bedrock_event("contentBlockStop", {{"contentBlockIndex", 0}}) +
                               fake::bedrock_event("messageStart", json::object()) +
                               fake::bedrock_exception("throttlingException", json::object()) +
                               fake::bedrock_event("messageStop", {{"stopReason", "end_turn"}}) +
                               fake::bedrock_event("metadata", {{"usage", {{"inputTokens", 10}, {"outputTokens", 3}}}});
    bedrock::StreamDecoder decoder(ProviderId{"amazon-bedrock"});
    auto items = feed_bytewise(decoder, frames);
    ASSERT_EQ(items.size(), 7U);
    EXPECT_TRUE(items[0]->is<StreamEvent::MessageStart>());
    EXPECT_EQ(*items[1], text(0, "Hi"));
    EXPECT_EQ(*items[2], stop(0));
    ASSERT_FALSE(items[3].has_value());
    EXPECT_EQ(items[3].error().to_string(), "[amazon-bedrock] Stream error: Unknown Bedrock error");
    EXPECT_EQ(*items[4], delta(end_turn, std::nullopt));
    EXPECT_EQ(*items[5], message_stop());
    EXPECT_EQ(*items[6], (StreamEvent{StreamEvent::MessageDelta{std::nullopt, usage(10, 3)}}));

    // A delta first opens the message and a text block at 0; a body cut after a stop closes with MessageStop.
    bedrock::StreamDecoder early(ProviderId{"amazon-bedrock"});
    auto opened = feed_bytewise(early, fake::bedrock_event("contentBlockDelta", {{"contentBlockIndex", 2}, {"delta", {{"text", "x"}}}}) +
                                           fake::bedrock_event("contentBlockStop", {{"contentBlockIndex", 2}}));
    ASSERT_EQ(opened.size(), 5U);
    EXPECT_EQ(*opened[1], text_start(0));
    EXPECT_EQ(*opened[2], text(2, "x"));
    EXPECT_EQ(*opened[4], message_stop());

    struct Damage {
        const char* name;
        std::size_t offset;  // byte of the first frame flipped
    };
    const Damage damages[] = {{"prelude crc", 9}, {"payload byte", 60}, {"message crc", 0}};
    for (const auto& damage : damages) {
        std::string bytes = fake::bedrock_event("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "secret"}}}});
        const std::size_t at = damage.offset == 0 ? bytes.size() - 1 : damage.offset;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        bytes += fake::bedrock_event("messageStop", {{"stopReason", "end_turn"}});
        bedrock::StreamDecoder damaged(ProviderId{"amazon-bedrock"});
        auto got = feed_bytewise(damaged, bytes);
        ASSERT_EQ(got.size(), 1U) << damage.name;
        ASSERT_FALSE(got[0].has_value()) << damage.name;
        EXPECT_NE(got[0].error().to_string().find("CRC"), std::string::npos) << damage.name;
    }
}

TEST(BedrockWire, HeaderWalkUsesOnlyTheTwoTypeHeaders) {
    using event_stream::Header;
    struct Case {
        const char* name;
        std::vector<Header> headers;
        std::optional<std::string> event_type;
        std::optional<std::string> exception_type;
    };
    const Case cases[] = {
        {"message type only", {{":message-type", "event"}}, std::nullopt, std::nullopt},
        {"both", {{":exception-type", "x"}, {":event-type", "e"}}, "e", "x"},
        {"later replaces", {{":event-type", "a"}, {":event-type", "b"}}, "b", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string buffer = event_stream::encode(c.headers, "{}");
        auto decoded = event_stream::decode_next(buffer);
        auto* frame = std::get_if<event_stream::Frame>(&decoded);
        ASSERT_NE(frame, nullptr) << c.name;
        EXPECT_EQ(frame->event_type, c.event_type) << c.name;
        EXPECT_EQ(frame->exception_type, c.exception_type) << c.name;
        EXPECT_TRUE(buffer.empty()) << c.name;
    }
    std::string partial = event_stream::encode({{":event-type", "e"}}, "{}");
    partial.resize(partial.size() - 1);
    EXPECT_TRUE(std::holds_alternative<event_stream::NeedMore>(event_stream::decode_next(partial)));
    EXPECT_EQ(event_stream::crc32("123456789"), 0xCBF43926U);
}

}  // namespace
