// The Anthropic client and provider against the scripted fake server over real loopback HTTP.
#include "fake_anthropic_server.hpp"
#include "scoped_env.hpp"
#include "temp_home.hpp"

#include "radaviz/api/client.hpp"
#include "radaviz/api/providers/anthropic.hpp"
#include "radaviz/core/config.hpp"
#include "runtime/runtime.hpp"
#include "runtime/with_cancellation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace radaviz::api;
using namespace std::chrono_literals;
using radaviz::core::ContentBlock;
using radaviz::core::RurevoError;
using rudevezivi::test_support::anthropic_text_stream;
using rudevezivi::test_support::FakeAnthropicServer;
using rudevezivi::test_support::FakeReply;
using rudevezivi::test_support::sse_event;
using nlohmann::json;

namespace {

template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> work, std::optional<T>* out) {
    out->emplace(co_await std::move(work));
}

// Runs a coroutine on the run time and waits for its value.
template <class T>
T run(boost::asio::awaitable<T> work) {
    std::optional<T> out;
    auto task = store(std::move(work), &out);
    boost::asio::co_spawn(rudevezivi::runtime::global().executor(), std::move(task), boost::asio::use_future).get();
    return std::move(*out);
}

ClientConfig config_for(const FakeAnthropicServer& server) {
    ClientConfig config = ClientConfig::defaults();
    config.api_key = "sk-test-key";
    config.api_base = server.base_url();
    config.retry.initial_delay = 1ms;
    config.timeout = 10s;
    return config;
}

AnthropicClient client_for(ClientConfig config) {
    auto client = AnthropicClient::create(std::move(config));
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

CreateMessageRequest hello_request() {
    CreateMessageRequest request;
    request.model = "rurevo-sonnet-4-6";
    request.max_tokens = 256;
    request.messages = {ApiMessage{"user", "Hello"}};
    return request;
}

json complete_answer() {
    return json{{"id", "msg_9"}, {"type", "message"}, {"role", "assistant"},
                {"content", {{{"type", "text"}, {"text", "Hi!"}}}}, {"model", "rurevo-sonnet-4-6"},
                {"stop_reason", "end_turn"}, {"usage", {{"input_tokens", 5}, {"output_tokens", 2}}}};
}

json error_body(const std::string& type, const std::string& message) {
    return json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

// Counts (and keeps) what the reading task shows the handler.
class RecordingHandler final : public StreamHandler {
public:
    void on_event(const AnthropicStreamEvent& event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<AnthropicStreamEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<AnthropicStreamEvent> events_;
};

// Every event of one stream, taken from the receiver until the end.
std::vector<AnthropicStreamEvent> drain(AnthropicEventReceiver& receiver) {
    std::vector<AnthropicStreamEvent> out;
    while (auto event = receiver.blocking_recv())
        out.push_back(std::move(*event));
    return out;
}

}  // namespace

TEST(AnthropicClientHttp, SendsHeadersAndSortedBodyAndReadsTheAnswer) {
    FakeAnthropicServer server;
    server.enqueue(FakeReply::json(200, complete_answer()));
    auto client = client_for(config_for(server));
    auto request = hello_request();
    request.stream = true;  // the non-streamed call sends false whatever the caller set
    request.temperature = 0.7f;
    auto answer = run(client.create_message(request));
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_EQ(answer->id, "msg_9");
    EXPECT_EQ(answer->content.at(0)["text"], "Hi!");

    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u);
    const auto& r = recorded[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/messages");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.header("anthropic-beta"), std::string(default_anthropic_betas));
    EXPECT_EQ(r.header("x-api-key"), "sk-test-key");
    EXPECT_EQ(r.header("authorization"), "");
    EXPECT_EQ(r.header("accept"), "text/event-stream");
    std::vector<std::string> order;
    for (const auto& [name, value] : r.headers) {
        if (name == "anthropic-version" || name == "anthropic-beta" || name == "content-type" || name == "accept" ||
            name == "x-api-key")
            order.push_back(name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"anthropic-version", "anthropic-beta", "content-type", "accept", "x-api-key"}));
    EXPECT_EQ(r.json(), (json{{"max_tokens", 256}, {"messages", {{{"content", "Hello"}, {"role", "user"}}}},
                              {"model", "rurevo-sonnet-4-6"}, {"stream", false}, {"temperature", 0.699999988079071}}));
    EXPECT_EQ(r.body.find("{\"max_tokens\":256,\"messages\""), 0u) << r.body;  // keys in ascending order
}

TEST(AnthropicClientHttp, OauthTokensAndTrailingSlash) {
    FakeAnthropicServer server;
    struct Case {
        std::string betas;
        std::string base_suffix;
        std::string expected_beta;
        std::string expected_target;
    };
    const std::vector<Case> cases = {
        {"", "", "oauth-2025-04-20", "/v1/messages"},
        {"files-api-2025-04-14", "/", "oauth-2025-04-20,files-api-2025-04-14", "//v1/messages"},
    };
    for (const auto& c : cases) {
        server.enqueue(FakeReply::json(200, complete_answer()));
        auto config = config_for(server);
        config.api_base += c.base_suffix;
        config.use_bearer_auth = true;
        config.api_key = "oauth-token";
        config.betas = c.betas;
        auto answer = run(client_for(config).create_message(hello_request()));
        ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
        const auto r = server.requests().back();
        EXPECT_EQ(r.target, c.expected_target);
        EXPECT_EQ(r.header("anthropic-beta"), c.expected_beta);
        EXPECT_EQ(r.header("authorization"), "Bearer oauth-token");
        EXPECT_EQ(r.header("x-api-key"), "");
    }
}

TEST(AnthropicClientHttp, RefusesBeforeSending) {
    EXPECT_FALSE(insecure_base_reason("https://api.example.com"));
    EXPECT_FALSE(insecure_base_reason("http://127.0.0.1:9/x"));
    EXPECT_FALSE(insecure_base_reason("http://localhost:8080"));
    EXPECT_FALSE(insecure_base_reason("http://[::1]:80"));
    EXPECT_TRUE(insecure_base_reason("http://10.0.0.1"));
    EXPECT_TRUE(insecure_base_reason("HTTP://Example.com/v1"));
    EXPECT_TRUE(insecure_base_reason("http://127.0.0.1.evil.example"));
    EXPECT_TRUE(insecure_base_reason("http://localhost@evil.example"));

    struct Case {
        std::string model;
        std::string key;
        bool codex;
        std::string base;
        std::string stream_error;
        std::string whole_error;
    };
    const std::string plain = "http://models.example.invalid";
    const std::vector<Case> cases = {
        {"o3-mini", "", false, plain,
         "Authentication error: No API key for the selected model. Model 'o3-mini' is an OpenAI model. Use `--provider "
         "openai` or set OPENAI_API_KEY.",
         ""},
        {"gemma-2", "", false, plain, "Authentication error: No API key for the selected model. Model 'gemma-2' is a Google model. Use `--provider google` or set GOOGLE_API_KEY.", ""},
        {"llama3", "", false, plain,
         "Authentication error: No API key for the selected model. Model 'llama3' looks like a Llama model. Use "
         "`--provider groq` or `--provider ollama` for local.",
         "Authentication error: No API key for the selected model. Model 'llama3' looks like a Llama model. Use "
         "`--provider groq` (set GROQ_API_KEY) or `--provider ollama` for local."},
        {"Gemini-pro", "", false, plain,
         "Authentication error: No API key for the selected model. Set ANTHROPIC_API_KEY, run `radaviz auth login`, or "
         "use --provider to select a different provider (e.g. --provider openai).",
         ""},
        {"rurevo-sonnet-4", "k", true, plain, "Codex provider does not support streaming yet", "Codex request failed:"},
        {"rurevo-sonnet-4", "k", false, plain,
         "Configuration error: Refusing to send an API key or token over plain http:// to 'models.example.invalid'",
         "Configuration error: Refusing to send an API key or token over plain http:// to 'models.example.invalid'"},
    };
    // The Codex route's endpoint is a closed loopback port: its failure, never the public backend.
    rudevezivi::test_support::ScopedEnv codex_env("RADAVIZ_CODEX_BASE_URL", "http://127.0.0.1:1");
    for (const auto& c : cases) {
        ClientConfig config = ClientConfig::defaults();
        config.api_key = c.key;
        config.codex_account = c.codex;
        config.api_base = c.base;
        auto client = client_for(config);
        auto request = hello_request();
        request.model = c.model;
        auto opened = run(client.create_message_stream_once(request, std::make_shared<NullStreamHandler>()));
        ASSERT_FALSE(opened.has_value()) << c.model;
        EXPECT_TRUE(opened.error().to_string().starts_with(c.stream_error)) << opened.error().to_string();
        if (!c.whole_error.empty()) {
            auto whole = run(client.create_message(request));
            ASSERT_FALSE(whole.has_value());
            EXPECT_TRUE(whole.error().to_string().starts_with(c.whole_error)) << whole.error().to_string();
        }
    }
}

TEST(AnthropicClientHttp, RetriesWhatIsTransientOnly) {
    struct Case {
        const char* name;
        std::vector<FakeReply> replies;
        std::uint32_t max_retries;
        std::size_t expected_requests;
        std::string expected_error;  // empty: success
    };
    std::vector<Case> cases;
    cases.push_back({"overloaded twice, then an answer",
                     {FakeReply::json(529, error_body("overloaded_error", "busy"), {{"retry-after-ms", "20"}}),
                      FakeReply::json(529, error_body("overloaded_error", "busy")), FakeReply::json(200, complete_answer())},
                     5, 3, ""});
    cases.push_back({"no retries allowed", {FakeReply::json(529, error_body("overloaded_error", "busy"))}, 0, 1,
                     "API error 529: Overloaded: busy"});
    cases.push_back({"401 is final", {FakeReply::json(401, error_body("authentication_error", "bad key"))}, 5, 1,
                     "Authentication error: bad key"});
    cases.push_back({"plain-text 400 is final", {FakeReply::text(400, "nope")}, 5, 1, "API error 400: nope"});
    cases.push_back({"429 with a quota message is final",
                     {FakeReply::json(429, error_body("rate_limit_error", "insufficient_quota"))}, 5, 1,
                     "API error 429: insufficient_quota"});
    cases.push_back({"hang-ups on every attempt",
                     {FakeReply::hang_up(), FakeReply::hang_up(), FakeReply::hang_up(), FakeReply::hang_up(),
                      FakeReply::hang_up(), FakeReply::hang_up()},
                     5, 6, "API error: connection error:"});
    cases.push_back({"a 2xx body that is no answer", {FakeReply::json(200, json{{"id", "x"}})}, 5, 1, "JSON error:"});
    for (auto& c : cases) {
        FakeAnthropicServer server;
        for (auto& reply : c.replies)
            server.enqueue(std::move(reply));
        auto config = config_for(server);
        config.retry.max_retries = c.max_retries;
        const auto started = std::chrono::steady_clock::now();
        auto answer = run(client_for(config).create_message(hello_request()));
        EXPECT_EQ(server.requests().size(), c.expected_requests) << c.name;
        if (c.expected_error.empty()) {
            EXPECT_TRUE(answer.has_value()) << c.name << ": " << answer.error().to_string();
            EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms) << c.name;  // the server's delay was kept
        } else {
            ASSERT_FALSE(answer.has_value()) << c.name;
            EXPECT_TRUE(answer.error().to_string().starts_with(c.expected_error)) << c.name << ": " << answer.error().to_string();
        }
    }
}

TEST(AnthropicClientStream, DecodesBodiesAsTheyArrive) {
    using E = AnthropicStreamEvent;
    const std::string full = anthropic_text_stream("msg_s", "rurevo-sonnet-4-6", {"Hel", "lo ", "w\xC3\xB6rld"},
                                                   {R"({"city": )", R"("Paris"})"});
    std::string crlf;
    for (char c : full)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::string no_stop = anthropic_text_stream("msg_s", "m", {"a"}, {}, false);
    const std::string with_error = no_stop.substr(0, no_stop.find("\n\n", no_stop.size() / 2) + 2) + sse_event("error", json{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}});
    std::string unterminated = full;
    unterminated.pop_back();  // the last frame loses its blank line

    FakeReply cut = FakeReply::sse_pieces({{full.substr(0, full.size() / 2), {}}, {"", {}}});
    cut.abort = true;
    FakeReply stalled = FakeReply::sse_pieces({{full.substr(0, 300), {}}, {full.substr(300), 1500ms}});
    FakeReply short_stall = FakeReply::sse_pieces({{full.substr(0, 300), {}}, {full.substr(300), 100ms}});

    struct Case {
        const char* name;
        FakeReply reply;
        std::chrono::milliseconds timeout;
        std::string last_error;          // error type of the last event, empty: it is message_stop
        bool handler_sees_last = true;   // the handler is not told of transport errors
        bool complete_message = true;    // the text and the tool call came through whole
    };
    std::vector<Case> cases;
    cases.push_back({"one byte per chunk", FakeReply::sse(full, 1), 10s, "", true, true});
    cases.push_back({"CRLF line ends", FakeReply::sse(crlf, 7), 10s, "", true, true});
    cases.push_back({"missing message_stop", FakeReply::sse(no_stop, 64), 10s, "stream_incomplete", true, false});
    cases.push_back({"error event mid-stream", FakeReply::sse(with_error), 10s, "stream_incomplete", true, false});
    cases.push_back({"last frame without its blank line", FakeReply::sse(unterminated), 10s, "stream_incomplete", true, true});
    cases.push_back({"abrupt close", cut, 10s, "stream_error", false, false});
    cases.push_back({"stall past the request time-out", stalled, 600ms, "stream_error", false, false});
    cases.push_back({"short stall", short_stall, 10s, "", true, true});

    for (auto& c : cases) {
        FakeAnthropicServer server;
        server.enqueue(std::move(c.reply));
        auto config = config_for(server);
        config.timeout = c.timeout;
        auto handler = std::make_shared<RecordingHandler>();
        auto opened = run(client_for(config).create_message_stream_once(hello_request(), handler));
        ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error().to_string();
        auto events = drain(*opened);
        ASSERT_FALSE(events.empty()) << c.name;
        const auto& last = events.back();
        if (c.last_error.empty()) {
            EXPECT_TRUE(last.is<E::MessageStop>()) << c.name;
        } else {
            ASSERT_TRUE(last.is<E::Error>()) << c.name;
            EXPECT_EQ(last.as<E::Error>()->error_type, c.last_error) << c.name;
            if (c.last_error == "stream_error") {
                EXPECT_TRUE(last.as<E::Error>()->message.starts_with("API error: stream read error: ")) << last.as<E::Error>()->message;
            }
        }
        const auto seen = handler->events();
        EXPECT_EQ(seen.size(), c.handler_sees_last ? events.size() : events.size() - 1) << c.name;
        if (c.name == std::string("error event mid-stream")) {
            ASSERT_GE(events.size(), 2u);
            ASSERT_TRUE(events[events.size() - 2].is<E::Error>());
            EXPECT_EQ(events[events.size() - 2].as<E::Error>()->error_type, "overloaded_error");
        }

        StreamAccumulator accumulator;
        for (const auto& event : events)
            accumulator.on_event(event);
        EXPECT_TRUE(accumulator.take_invalid_tool_inputs().empty());
        auto done = std::move(accumulator).finish();
        if (c.complete_message) {
            const auto& blocks = done.message.content.blocks();
            ASSERT_EQ(blocks.size(), 2u) << c.name;
            ASSERT_TRUE(blocks[0].is<ContentBlock::Text>() && blocks[1].is<ContentBlock::ToolUse>()) << c.name;
            EXPECT_EQ(blocks[0].as<ContentBlock::Text>()->text, "Hello w\xC3\xB6rld") << c.name;
            EXPECT_EQ(blocks[1].as<ContentBlock::ToolUse>()->input, (json{{"city", "Paris"}})) << c.name;
            EXPECT_EQ(done.usage.output_tokens, 41u);
            EXPECT_EQ(done.message.uuid, "msg_s");
        }
        EXPECT_TRUE(server.requests().at(0).json()["stream"].get<bool>());
    }
}

TEST(AnthropicClientStream, OpeningFailuresAndDroppedReceivers) {
    {
        FakeAnthropicServer server;
        server.enqueue(FakeReply::json(429, error_body("rate_limit_error", "slow down"), {{"retry-after", "7"}}));
        auto opened = run(client_for(config_for(server)).open_stream(hello_request(), nullptr));
        ASSERT_FALSE(opened.has_value());
        const auto* status = opened.error().as<RurevoError::ApiStatus>();
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->status, 429);
        EXPECT_EQ(status->retry_after, std::chrono::nanoseconds(7s));
        EXPECT_EQ(server.requests().size(), 1u);  // one attempt: retries belong to the caller
    }
    {
        // A long answer whose receiver goes away after one event: the reading task stops at the full
        // queue instead of reading on.
        std::string body = anthropic_text_stream("m", "m", std::vector<std::string>(3000, "token "));
        FakeAnthropicServer server;
        server.enqueue(FakeReply::sse(body, 512));
        auto handler = std::make_shared<RecordingHandler>();
        {
            auto opened = run(client_for(config_for(server)).open_stream(hello_request(), handler));
            ASSERT_TRUE(opened.has_value());
            ASSERT_TRUE(opened->blocking_recv().has_value());
            std::this_thread::sleep_for(200ms);  // let the queue fill
        }
        EXPECT_TRUE(server.wait_idle(5s));
        EXPECT_LT(handler->events().size(), 300u);
        EXPECT_GE(handler->events().size(), 2u);
    }
}

TEST(AnthropicProviderHttp, StreamsWholeAnswersModelsAndErrors) {
    FakeAnthropicServer server;
    auto provider = AnthropicProvider::from_config(config_for(server));
    ASSERT_TRUE(provider.has_value());
    const auto& p = **provider;
    EXPECT_EQ(p.id().str(), "anthropic");
    EXPECT_EQ(p.name(), "Anthropic");
    EXPECT_EQ(p.capabilities(), p.capabilities());
    EXPECT_TRUE(p.capabilities().supports_pdf);

    ProviderRequest request;
    request.model = "rurevo-sonnet-4-6";
    request.max_tokens = 100;
    request.messages = {radaviz::core::Message::user_text("weather?")};

    server.enqueue(FakeReply::sse(anthropic_text_stream("msg_p", "rurevo-sonnet-4-6", {"It is ", "sunny"}, {R"({"city":"Par)", R"(is"})"}), 5));
    auto answer = run(p.create_message(request));
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_EQ(answer->id, "msg_p");
    EXPECT_EQ(answer->stop_reason.to_string(), "tool_use");
    EXPECT_EQ(answer->usage.output_tokens, 41u);
    ASSERT_EQ(answer->content.size(), 2u);
    EXPECT_EQ(answer->content[0].as<ContentBlock::Text>()->text, "It is sunny");
    EXPECT_EQ(answer->content[1].as<ContentBlock::ToolUse>()->input, (json{{"city", "Paris"}}));

    server.enqueue(FakeReply::sse(anthropic_text_stream("msg_q", "m", {"a"}, {}, false)));
    auto cut = run(p.create_message(request));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().to_string(), "[anthropic] Stream error: [stream_incomplete] stream ended before message_stop");

    struct ErrorCase {
        FakeReply reply;
        std::string display;
    };
    std::vector<ErrorCase> errors;
    errors.push_back({FakeReply::json(429, error_body("rate_limit_error", "slow"), {{"retry-after", "2"}}), "[anthropic] Rate limited; retry after 2.0s"});
    errors.push_back({FakeReply::json(401, error_body("authentication_error", "bad key")), "[anthropic] Authentication failed: bad key"});
    errors.push_back({FakeReply::json(529, error_body("overloaded_error", "busy")), "[anthropic] Server error 529: Overloaded: busy"});
    for (auto& e : errors) {
        server.enqueue(std::move(e.reply));
        auto opened = run(p.create_message_stream(request));
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().to_string(), e.display);
    }

    server.enqueue(FakeReply::json(200, json{{"data", {{{"id", "rurevo-opus-4-6"}, {"display_name", "Opus"}}, {{"id", "rurevo-haiku-4"}}}}, {"has_more", false}}));
    auto models = run(p.discover_models());
    ASSERT_TRUE(models.has_value());
    ASSERT_EQ(models->size(), 2u);
    EXPECT_EQ((*models)[0].name, "Opus");
    EXPECT_EQ((*models)[1].name, "rurevo-haiku-4");
    EXPECT_EQ((*models)[1].context_window, 200000u);
    const auto listed = server.requests().back();
    EXPECT_EQ(listed.method, "GET");
    EXPECT_EQ(listed.target, "/v1/models");
    EXPECT_EQ(listed.header("x-api-key"), "sk-test-key");
    EXPECT_EQ(listed.header("anthropic-version"), "2023-06-01");

    server.enqueue(FakeReply::json(401, error_body("authentication_error", "no")));
    auto refused = run(p.discover_models());
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->empty());
    EXPECT_EQ(run(p.health_check())->kind, ProviderStatus::Kind::Healthy);
}

TEST(AnthropicClientHttp, BuiltFromTheEngineConfiguration) {
    rudevezivi::test_support::TempHome home;  // no stored credentials
    FakeAnthropicServer server;
    rudevezivi::test_support::ScopedEnv env;
    env.unset("ANTHROPIC_API_KEY").set("ANTHROPIC_BASE_URL", server.base_url());

    auto engine = radaviz::core::config::Config::make_default();
    engine.provider = "anthropic";
    EXPECT_EQ(AnthropicClient::from_config(engine).error(), "No API key found");

    engine.api_key = "sk-from-config";
    engine.request_timeout_secs = 42;
    auto client = AnthropicClient::from_config(engine);
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ(client->config().api_base, server.base_url());
    EXPECT_EQ(client->config().timeout, std::chrono::seconds(42));
    server.enqueue(FakeReply::json(200, complete_answer()));
    ASSERT_TRUE(run(client->create_message(hello_request())).has_value());
    EXPECT_EQ(server.requests().at(0).header("x-api-key"), "sk-from-config");
}

TEST(AnthropicClientStream, OpeningCanBeAbandoned) {
    FakeAnthropicServer server;
    server.enqueue(FakeReply::sse_pieces({{anthropic_text_stream("m", "m", {"late"}), std::chrono::milliseconds(3000)}}));
    auto client = client_for(config_for(server));
    const auto started = std::chrono::steady_clock::now();
    auto opened = run(rudevezivi::runtime::with_timeout(std::chrono::milliseconds(200),
                                                        client.open_stream(hello_request(), nullptr)));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(opened.has_value());  // the time-out won the race
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
    EXPECT_TRUE(server.wait_for_requests(1));
}
