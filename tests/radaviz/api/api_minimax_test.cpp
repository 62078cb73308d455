// The MiniMax provider: request bodies, event mapping, and whole exchanges with a loopback fake.
#include "fake_anthropic_server.hpp"
#include "scoped_env.hpp"

#include "radaviz/api/providers/minimax.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

using namespace radaviz::api;
using namespace std::chrono_literals;
using radaviz::core::ContentBlock;
using radaviz::core::Message;
using rudevezivi::test_support::anthropic_text_stream;
using rudevezivi::test_support::FakeAnthropicServer;
using rudevezivi::test_support::FakeReply;
using rudevezivi::test_support::ScopedEnv;
using rudevezivi::test_support::sse_event;
using nlohmann::json;

namespace {

template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> work, std::optional<T>* out) {
    out->emplace(co_await std::move(work));
}

template <class T>
T run(boost::asio::awaitable<T> work) {
    std::optional<T> out;
    auto task = store(std::move(work), &out);
    boost::asio::co_spawn(rudevezivi::runtime::global().executor(), std::move(task), boost::asio::use_future).get();
    return std::move(*out);
}

// Every item of a stream until its end.
std::vector<ProviderResult<StreamEvent>> drain(ProviderStream stream) {
    auto work = [](ProviderStream s) -> boost::asio::awaitable<std::vector<ProviderResult<StreamEvent>>> {
        std::vector<ProviderResult<StreamEvent>> items;
        while (auto item = co_await s->next())
            items.push_back(std::move(*item));
        co_return items;
    };
    return run(work(std::move(stream)));
}

ProviderRequest hello(std::string model = "MiniMax-M2") {
    ProviderRequest request;
    request.model = std::move(model);
    request.max_tokens = 512;
    request.messages = {Message::user_text("Hello")};
    return request;
}

MinimaxProvider provider_for(const FakeAnthropicServer& server, std::string suffix = "") {
    ScopedEnv env("MINIMAX_BASE_URL", server.base_url() + "/anthropic" + suffix);
    return MinimaxProvider("mm-key");
}

}  // namespace

TEST(MinimaxBody, ThinkingEffortAndServiceTierByModel) {
    ScopedEnv env("MINIMAX_BASE_URL", std::nullopt);
    const MinimaxProvider plain("k");
    const MinimaxProvider tiered = MinimaxProvider("k").with_service_tier("priority");
    EXPECT_EQ(plain.base_url(), "https://api.minimax.io/anthropic");

    struct Case {
        std::string model;
        json provider_options;
        bool thinking_requested;
        const MinimaxProvider* provider;
        json thinking;       // null: absent
        json output_config;  // null: absent
        bool service_tier;
    };
    const json adaptive = {{"type", "adaptive"}};
    const Case cases[] = {
        {"MiniMax-M3.1-Flash", {{"effort", "xhigh"}}, false, &tiered, adaptive, {{"effort", "xhigh"}}, false},
        {"minimax-m3.1-flash", {{"effort", "HIGH"}}, false, &plain, adaptive, nullptr, false},
        {"minimax-m3.1-flash", json::object(), true, &plain, adaptive, nullptr, false},
        {"minimax-m3", json::object(), true, &tiered, adaptive, nullptr, true},
        {"minimax-m3", json::object(), false, &plain, nullptr, nullptr, false},
        {"MiniMax-M2", {{"effort", "max"}}, true, &tiered, nullptr, nullptr, true},
    };
    for (const Case& c : cases) {
        ProviderRequest request = hello(c.model);
        request.provider_options = c.provider_options;
        if (c.thinking_requested)
            request.thinking = ThinkingConfig::enabled(8000);
        json body = c.provider->build_body(request);
        EXPECT_EQ(body.value("thinking", json()), c.thinking) << c.model;
        EXPECT_EQ(body.value("output_config", json()), c.output_config) << c.model;
        EXPECT_EQ(body.contains("service_tier"), c.service_tier) << c.model;
        EXPECT_EQ(body["stream"], true);
        EXPECT_FALSE(body.contains("tools"));
        EXPECT_FALSE(body.contains("stop_sequences"));
    }

    ProviderRequest request = hello();
    request.system = SystemPrompt{std::string("be brief")};
    request.temperature = 0.5;
    request.top_k = 5;
    request.stop_sequences = {"END"};
    request.tools = {radaviz::core::ToolDefinition{"read", "Reads", json{{"type", "object"}}}};
    json body = plain.build_body(request);
    EXPECT_EQ(body["system"], "be brief");
    EXPECT_EQ(body["temperature"], 0.5);
    EXPECT_EQ(body["top_k"], 5);
    EXPECT_EQ(body["stop_sequences"], json::array({"END"}));
    EXPECT_EQ(body["tools"][0]["name"], "read");
    EXPECT_FALSE(body["tools"][0].contains("cache_control"));
}

TEST(MinimaxEvents, MapsEachEventStrictly) {
    struct Case {
        const char* event;
        std::optional<StreamEvent> expected;
    };
    auto usage = [](std::uint64_t in, std::uint64_t out, std::uint64_t create = 0, std::uint64_t read = 0) {
        radaviz::core::UsageInfo info;
        info.input_tokens = in;
        info.output_tokens = out;
        info.cache_creation_input_tokens = create;
        info.cache_read_input_tokens = read;
        return info;
    };
    ContentBlock::ToolUse tool;
    tool.id = "t1";
    tool.name = "read";
    tool.input = json::object();
    const Case cases[] = {
        {R"({"type":"message_start","message":{"id":"m1","model":"x","usage":{"input_tokens":7,"output_tokens":3,"cache_read_input_tokens":2}}})",
         StreamEvent{StreamEvent::MessageStart{"m1", "x", usage(7, 0)}}},
        {R"({"type":"message_start","message":{"id":"m1","model":"x"}})", std::nullopt},
        {R"({"type":"message_start","message":{"id":"m1","model":"x","usage":{"input_tokens":-1}}})", std::nullopt},
        {R"({"type":"message_start","message":{"id":"m1","model":"x","usage":{"input_tokens":1.5}}})", std::nullopt},
        {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"ignored"}})",
         StreamEvent{StreamEvent::ContentBlockStart{0, ContentBlock{ContentBlock::Text{}}}}},
        {R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"read","input":{"a":1}}})",
         StreamEvent{StreamEvent::ContentBlockStart{1, ContentBlock{tool}}}},
        {R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1"}})", std::nullopt},
        {R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking"}})", std::nullopt},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})",
         StreamEvent{StreamEvent::TextDelta{0, "hi"}}},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
         StreamEvent{StreamEvent::ThinkingDelta{0, "hm"}}},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})",
         StreamEvent{StreamEvent::SignatureDelta{0, "s"}}},
        {R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"a"}})",
         StreamEvent{StreamEvent::InputJsonDelta{2, "{\"a"}}},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":5}})", std::nullopt},
        {R"({"type":"content_block_stop","index":3})", StreamEvent{StreamEvent::ContentBlockStop{3}}},
        {R"({"type":"message_delta","delta":{"stop_reason":"tool_use","usage":{"input_tokens":1,"output_tokens":9,"cache_creation_input_tokens":null,"cache_read_input_tokens":4}}})",
         StreamEvent{StreamEvent::MessageDelta{StopReason{StopReason::Kind::ToolUse, {}}, usage(1, 9, 0, 4)}}},
        {R"({"type":"message_delta","delta":{"stop_reason":null,"usage":{"input_tokens":1,"output_tokens":9}}})",
         StreamEvent{StreamEvent::MessageDelta{std::nullopt, std::nullopt}}},
        {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":1,"output_tokens":9,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}})",
         StreamEvent{StreamEvent::MessageDelta{StopReason::end_turn(), std::nullopt}}},
        {R"({"type":"message_delta","delta":{}})", std::nullopt},
        {R"({"type":"message_delta","delta":{"stop_reason":""}})",
         StreamEvent{StreamEvent::MessageDelta{StopReason::of_other(""), std::nullopt}}},
        {R"({"type":"message_stop"})", StreamEvent{StreamEvent::MessageStop{}}},
        {R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
         StreamEvent{StreamEvent::Error{"overloaded_error", "busy"}}},
        {R"({"type":"ping"})", std::nullopt},
        {R"({"type":7})", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MinimaxProvider::map_anthropic_event(json::parse(c.event)), c.expected) << c.event;
    EXPECT_EQ(MinimaxProvider::map_stop_reason("content_filter"), StopReason::of_other("content_filter"));
    EXPECT_EQ(MinimaxProvider::map_stop_reason("max_tokens").kind, StopReason::Kind::MaxTokens);
}

TEST(MinimaxHttp, StreamsAnAnswerWithToolCall) {
    FakeAnthropicServer server;
    const MinimaxProvider provider = provider_for(server, "//");
    server.enqueue(FakeReply::sse(anthropic_text_stream("msg_1", "MiniMax-M2", {"Hel", "lo"}, {"{\"path\":", "\"a\"}"}), 7));

    ProviderResponse response = [&] {
        auto answer = run(provider.create_message(hello()));
        EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().to_string());
        return std::move(*answer);
    }();
    EXPECT_EQ(response.id, "msg_1");
    ASSERT_EQ(response.content.size(), 2U);
    EXPECT_EQ(response.content[0].as<ContentBlock::Text>()->text, "Hello");
    EXPECT_EQ(response.content[1].as<ContentBlock::ToolUse>()->input, json({{"path", "a"}}));

    ASSERT_EQ(server.requests().size(), 1U);
    const auto sent = server.requests()[0];
    EXPECT_EQ(sent.target, "/anthropic/v1/messages");
    EXPECT_EQ(sent.header("x-api-key"), "mm-key");
    EXPECT_EQ(sent.header("authorization"), "mm-key");
    EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(sent.header("accept"), "text/event-stream");
    EXPECT_EQ(sent.json()["model"], "MiniMax-M2");
}

TEST(MinimaxHttp, StreamItemsForBadPayloadsAndEarlyEnds) {
    FakeAnthropicServer server;
    const MinimaxProvider provider = provider_for(server);
    std::string body = ": comment\n" + sse_event("message_start", json{{"type", "message_start"},
                                                                       {"message", {{"id", "m"}, {"model", "x"}, {"usage", {{"input_tokens", 3}}}}}}) +
                       "data: [DONE]\n" + R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})" +
                       "\nid: 4\nretry: 10\n" + R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})" +
                       "\r\n" + R"(data: {"type":"message_stop"})";  // no final line feed: lost
    server.enqueue(FakeReply::sse(body, 5));

    auto opened = run(provider.create_message_stream(hello()));
    ASSERT_TRUE(opened.has_value());
    auto items = drain(std::move(*opened));
    ASSERT_EQ(items.size(), 4U);
    EXPECT_TRUE(items[0] && items[0]->is<StreamEvent::MessageStart>());
    ASSERT_FALSE(items[1]);
    const auto* failure = items[1].error().as<ProviderError::StreamError>();
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(failure->message.starts_with("Failed to parse event: ")) << failure->message;
    EXPECT_EQ(items[1].error().provider.str(), "minimax");
    EXPECT_TRUE(items[2] && items[2]->is<StreamEvent::ContentBlockStart>());
    EXPECT_EQ(items[3].value(), (StreamEvent{StreamEvent::TextDelta{0, "ok"}}));

    // Without a message stop the drained answer still completes; an error event fails it.
    server.enqueue(FakeReply::sse(anthropic_text_stream("m2", "x", {"part"}, {}, false)));
    auto partial = run(provider.create_message(hello()));
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(partial->content.size(), 1U);
    server.enqueue(FakeReply::sse(sse_event("error", json{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "busy"}}}})));
    auto failed = run(provider.create_message(hello()));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string().find("[overloaded_error] busy") != std::string::npos, true)
        << failed.error().to_string();
}

TEST(MinimaxHttp, ErrorAnswersCarryTheServerDelay) {
    FakeAnthropicServer server;
    const MinimaxProvider provider = provider_for(server);
    auto error_json = [](const char* type, const char* message) {
        return json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
    };
    server.enqueue(FakeReply::json(429, error_json("rate_limit_error", "slow down"), {{"retry-after", "7"}}));
    server.enqueue(FakeReply::json(401, error_json("authentication_error", "bad key"), {{"retry-after", "7"}}));
    server.enqueue(FakeReply::json(529, error_json("overloaded_error", "busy"), {{"retry-after-ms", "1500"}}));

    auto limited = run(provider.create_message_stream(hello()));
    ASSERT_FALSE(limited.has_value());
    const auto* rate = limited.error().as<ProviderError::RateLimited>();
    ASSERT_NE(rate, nullptr) << limited.error().to_string();
    EXPECT_EQ(rate->retry_after, std::chrono::nanoseconds(7s));

    auto auth = run(provider.create_message_stream(hello()));
    ASSERT_FALSE(auth.has_value());
    EXPECT_TRUE(auth.error().is<ProviderError::AuthFailed>()) << auth.error().to_string();

    auto busy = run(provider.create_message_stream(hello()));
    ASSERT_FALSE(busy.has_value());
    if (const auto* server_error = busy.error().as<ProviderError::ServerError>())
        EXPECT_EQ(server_error->retry_after, std::chrono::nanoseconds(1500ms));
    else
        ADD_FAILURE() << busy.error().to_string();

    // Nothing listening, and a key that would travel over plain HTTP to another host.
    const MinimaxProvider nowhere = [] {
        ScopedEnv env("MINIMAX_BASE_URL", "http://127.0.0.1:1");
        return MinimaxProvider("k");
    }();
    auto refused = run(nowhere.create_message_stream(hello()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find("HTTP request failed: "), std::string::npos);
    const MinimaxProvider insecure = MinimaxProvider("k").with_base_url("http://minimax.example.com/anthropic");
    auto insecure_result = run(insecure.create_message_stream(hello()));
    ASSERT_FALSE(insecure_result.has_value());
    const MinimaxProvider injected = [&] {
        ScopedEnv env("MINIMAX_BASE_URL", server.base_url());
        return MinimaxProvider("k\nX-Injected: 1");
    }();
    EXPECT_FALSE(run(injected.create_message_stream(hello())).has_value());
    EXPECT_EQ(server.requests().size(), 3U);
}
