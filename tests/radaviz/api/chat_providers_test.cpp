// The Chat Completions providers over real loopback HTTP against the scripted fake server: request
// shapes and credentials, answers and errors, health checks, model discovery, the presets and free mode.
#include "fake_openai_server.hpp"
#include "scoped_env.hpp"
#include "temp_home.hpp"

#include "radaviz/api/client.hpp"
#include "radaviz/api/providers/azure.hpp"
#include "radaviz/api/providers/free.hpp"
#include "radaviz/api/providers/openai.hpp"
#include "radaviz/api/providers/openai_compat.hpp"
#include "radaviz/api/providers/openai_compat_providers.hpp"
#include "radaviz/api/registry.hpp"
#include "radaviz/core/config.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <sstream>

using namespace radaviz::api;
using namespace std::chrono_literals;
using radaviz::core::ContentBlock;
using radaviz::core::Role;
using rudevezivi::test_support::chat_answer_chunks;
using rudevezivi::test_support::chat_completion;
using rudevezivi::test_support::chat_error;
using rudevezivi::test_support::chat_sse;
using rudevezivi::test_support::ChatToolCall;
using rudevezivi::test_support::FakeOpenAiServer;
using rudevezivi::test_support::FakeReply;
using rudevezivi::test_support::ScopedEnv;
using rudevezivi::test_support::TempDir;
using nlohmann::json;
namespace presets = radaviz::api::openai_compat_providers;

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

ProviderRequest hello(std::string model = "gpt-4o") {
    ProviderRequest request;
    request.model = std::move(model);
    request.max_tokens = 256;
    request.messages = {Message::user_text("Hello")};
    return request;
}

// The whole answer of a stream: its finished blocks, stop reason and the error that ended it, if any.
struct Drained {
    std::vector<ContentBlock> blocks;
    std::optional<StopReason> stop;
    std::optional<std::string> error;
    std::string model;
};

Drained drain(ProviderStream& stream) {
    Drained out;
    StreamBlockAccumulator accumulator;
    auto task = [&]() -> boost::asio::awaitable<void> {
        while (auto item = co_await stream->next()) {
            if (!*item) {
                out.error = item->error().to_string();
                continue;
            }
            accumulator.on_event(**item);
            if (const auto* d = (*item)->as<StreamEvent::MessageDelta>(); d && d->stop_reason)
                out.stop = d->stop_reason;
            if (const auto* s = (*item)->as<StreamEvent::MessageStart>())
                out.model = s->model;
        }
    };
    boost::asio::co_spawn(rudevezivi::runtime::global().executor(), task(), boost::asio::use_future).get();
    out.blocks = std::move(accumulator).finish_with_invalid_tools().first;
    return out;
}

FakeReply answer_stream(const std::string& model = "gpt-4o") {
    return FakeReply::sse(chat_sse(chat_answer_chunks("chatcmpl-1", model, {"Hi", " there"},
                                                      {ChatToolCall{"call_1", "read", {"{\"pa", "th\":\"a\"}"}}})),
                          7);
}

const std::vector<ContentBlock> answer_blocks = {
    ContentBlock::text_block("Hi there"),
    ContentBlock(ContentBlock::ToolUse{"call_1", "read", json{{"path", "a"}}, std::nullopt})};

// ---- OpenAI ------------------------------------------------------------------------------------

TEST(OpenAiProviderHttp, StreamsAnAnswerWithToolCalls) {
    FakeOpenAiServer server;
    server.enqueue(answer_stream());
    const auto provider = OpenAiProvider("sk-openai").with_base_url(server.base_url());
    auto request = hello();
    request.temperature = 0.0;
    request.provider_options = json{{"reasoningEffort", "low"}};
    request.thinking = radaviz::api::ThinkingConfig{};
    auto opened = run(provider.create_message_stream(request));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    const auto got = drain(*opened);
    EXPECT_FALSE(got.error.has_value()) << *got.error;
    EXPECT_EQ(got.blocks, answer_blocks);
    EXPECT_EQ(got.stop, (StopReason{StopReason::Kind::ToolUse, {}}));

    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    EXPECT_EQ(sent.header("authorization"), "Bearer sk-openai");
    EXPECT_EQ(sent.header("accept"), "text/event-stream");
    const json body = sent.json();
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["stream_options"], (json{{"include_usage", true}}));
    EXPECT_EQ(body["store"], false);
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_EQ(body["reasoning_effort"], "low");
    EXPECT_EQ(body["max_tokens"], 256);
    for (const char* absent : {"tools", "stop", "top_p", "thinking"})
        EXPECT_FALSE(body.contains(absent)) << absent;
}

TEST(OpenAiProviderHttp, FailuresAreClassified) {
    FakeOpenAiServer server;
    const auto provider = OpenAiProvider("sk-openai").with_base_url(server.base_url());
    for (const char* model : {"gpt-5-mini", "o3-mini", "o4"}) {
        auto refused = run(provider.create_message(hello(model)));
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().is<ProviderError::InvalidRequest>()) << model;
    }
    EXPECT_TRUE(server.requests().empty());

    const auto rate_limited = FakeReply::json(429, chat_error("slow down", "rate_limit_error"), {{"retry-after", "7"}});
    server.enqueue(rate_limited);
    auto streamed = run(provider.create_message_stream(hello("GPT-5")));
    ASSERT_FALSE(streamed.has_value());
    const auto* limited = streamed.error().as<ProviderError::RateLimited>();
    ASSERT_NE(limited, nullptr) << streamed.error().to_string();
    EXPECT_EQ(limited->retry_after, std::optional<std::chrono::nanoseconds>(7s));
    server.enqueue(rate_limited);
    auto whole = run(provider.create_message(hello("o1-preview")));
    ASSERT_FALSE(whole.has_value());
    ASSERT_TRUE(whole.error().is<ProviderError::RateLimited>());
    EXPECT_FALSE(whole.error().as<ProviderError::RateLimited>()->retry_after.has_value());

    server.enqueue(FakeReply::text(200, "not json", "text/plain"));
    auto garbled = run(provider.create_message(hello()));
    ASSERT_FALSE(garbled.has_value());
    const auto* other = garbled.error().as<ProviderError::Other>();
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(other->message.starts_with("Failed to parse response JSON: ")) << other->message;
    EXPECT_EQ(other->status, std::optional<std::uint16_t>(200));
    EXPECT_EQ(other->body, std::optional<std::string>("not json"));

    server.enqueue(FakeReply::json(401, chat_error("bad key", "invalid_request_error")));
    auto health = run(provider.health_check());
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(*health, (ProviderStatus{ProviderStatus::Kind::Unavailable, "models endpoint returned 401 Unauthorized"}));
    EXPECT_EQ(server.requests().back().target, "/v1/models");

    const auto before = server.requests().size();
    auto models = run(provider.discover_models());
    ASSERT_TRUE(models.has_value());
    EXPECT_TRUE(models->empty());
    EXPECT_EQ(server.requests().size(), before);
}

TEST(OpenAiProviderHttp, CompleteAnswer) {
    FakeOpenAiServer server;
    server.enqueue(FakeReply::json(200, chat_completion("r1", "gpt-4o", "Hi there", {ChatToolCall{"call_1", "read", {"{\"path\":\"a\"}"}}},
                                                       "tool_calls")));
    const auto provider = OpenAiProvider("sk-openai").with_base_url(server.base_url());
    auto response = run(provider.create_message(hello()));
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_EQ(response->content, answer_blocks);
    EXPECT_EQ(response->usage.input_tokens, 12u);
    EXPECT_EQ(server.requests().at(0).json()["stream"], false);
    EXPECT_FALSE(server.requests().at(0).json().contains("stream_options"));
}

TEST(ChatProvidersHttp, KeysNeverTravelInClearToAnotherMachine) {
    // 0.0.0.0 is not a loopback name, yet a request to it would reach the fake: nothing may arrive.
    FakeOpenAiServer server;
    const std::string remote = "http://0.0.0.0:" + std::to_string(server.port());
    const std::string refusal = "Refusing to send an API key or token over plain http:// to '0.0.0.0'";
    const auto openai = OpenAiProvider("sk-secret").with_base_url(remote);
    const auto compat = OpenAiCompatProvider("custom-openai", "Custom", remote + "/v1").with_api_key("sk-secret");
    const auto azure = AzureProvider("res", "sk-secret").with_endpoint(remote);
    auto lm_studio = OpenAiCompatProvider("lm-studio", "LM Studio", remote + "/v1").with_api_key("sk-secret");
    lm_studio.quirks.lm_studio_native_root = remote;
    for (const LlmProvider* provider : std::initializer_list<const LlmProvider*>{&openai, &compat, &azure, &lm_studio}) {
        auto whole = run(provider->create_message(hello()));
        ASSERT_FALSE(whole.has_value());
        EXPECT_NE(whole.error().to_string().find(refusal), std::string::npos) << whole.error().to_string();
        auto streamed = run(provider->create_message_stream(hello()));
        ASSERT_FALSE(streamed.has_value());
        EXPECT_NE(streamed.error().to_string().find(refusal), std::string::npos);
        auto health = run(provider->health_check());
        ASSERT_TRUE(health.has_value());
        EXPECT_NE(health->reason.find(refusal), std::string::npos) << health->reason;
    }
    for (const LlmProvider* provider : std::initializer_list<const LlmProvider*>{&compat, &lm_studio}) {
        auto models = run(provider->discover_models());
        ASSERT_FALSE(models.has_value());
        EXPECT_NE(models.error().to_string().find(refusal), std::string::npos);
    }
    EXPECT_TRUE(server.requests().empty());
    // Without a key the same address is used.
    server.enqueue(FakeReply::json(200, json{{"data", json::array()}}));
    auto keyless = run(OpenAiCompatProvider("custom-openai", "Custom", remote + "/v1").discover_models());
    EXPECT_TRUE(keyless.has_value());
    EXPECT_EQ(server.requests().size(), 1u);
}

// ---- Azure -------------------------------------------------------------------------------------

TEST(AzureProviderHttp, DeploymentsVersionAndKeyHeader) {
    {
        ScopedEnv env;
        env.set("AZURE_API_KEY", "k").unset("AZURE_RESOURCE_NAME").unset("AZURE_API_VERSION");
        EXPECT_FALSE(AzureProvider::from_env().has_value());
        env.set("AZURE_RESOURCE_NAME", "res");
        auto from_env = AzureProvider::from_env();
        ASSERT_TRUE(from_env.has_value());
        EXPECT_EQ(from_env->api_version(), "2024-08-01-preview");
        EXPECT_EQ(from_env->endpoint(), "https://res.openai.azure.com");
    }
    FakeOpenAiServer server;
    const auto provider = AzureProvider("res", "az-key").with_endpoint(server.base_url());
    server.enqueue(answer_stream("prod-gpt4o"));
    auto opened = run(provider.create_message_stream(hello("prod-gpt4o")));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    const auto got = drain(*opened);
    EXPECT_EQ(got.blocks, answer_blocks);
    EXPECT_FALSE(got.error.has_value());
    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.target, "/openai/deployments/prod-gpt4o/chat/completions?api-version=2024-08-01-preview");
    EXPECT_EQ(sent.header("api-key"), "az-key");
    EXPECT_EQ(sent.header("authorization"), "");
    EXPECT_EQ(sent.json()["model"], "prod-gpt4o");

    struct HealthCase {
        int status;
        ProviderStatus expected;
    };
    for (const auto& c : std::vector<HealthCase>{
             {200, {ProviderStatus::Kind::Healthy, ""}},
             {403, {ProviderStatus::Kind::Unavailable, "authentication failed"}},
             {500, {ProviderStatus::Kind::Degraded, "models endpoint returned 500 Internal Server Error"}}}) {
        server.enqueue(FakeReply::json(c.status, json::object()));
        auto health = run(provider.health_check());
        ASSERT_TRUE(health.has_value());
        EXPECT_EQ(*health, c.expected) << c.status;
        EXPECT_EQ(server.requests().back().target, "/openai/models?api-version=2024-08-01-preview");
    }
}

// ---- the compatible provider --------------------------------------------------------------------

Message assistant_with(std::vector<ContentBlock> blocks) { return Message{Role::Assistant, {std::move(blocks)}, {}, {}, {}}; }
ContentBlock use(std::string id) { return ContentBlock(ContentBlock::ToolUse{std::move(id), "t", json::object(), std::nullopt}); }
ContentBlock result(std::string id) {
    return ContentBlock(ContentBlock::ToolResult{std::move(id), {std::string("ok")}, std::nullopt});
}
ContentBlock thinking(std::string text) { return ContentBlock(ContentBlock::Thinking{std::move(text), ""}); }

TEST(OpenAiCompatBody, QuirksReshapeTheRequest) {
    OpenAiCompatProvider mistral("mistral", "Mistral", "https://x/v1");
    mistral.quirks.tool_id_length = 9;
    mistral.quirks.alphanumeric_tool_ids = true;
    mistral.quirks.assistant_after_tool = true;
    EXPECT_EQ(mistral.scrub_tool_id("call_abc123"), "callabc12");
    EXPECT_EQ(mistral.scrub_tool_id("toolu_01A"), "toolu01A0");
    EXPECT_EQ(mistral.scrub_tool_id("ab"), "ab0000000");
    OpenAiCompatProvider alnum("a", "A", "https://x/v1");
    alnum.quirks.alphanumeric_tool_ids = true;
    EXPECT_EQ(alnum.scrub_tool_id("call-\xC3\x84_1"), "call\xC3\x84" "1");

    ProviderRequest request = hello("mistral-large");
    request.system = SystemPrompt{std::string("sys")};
    request.messages = {Message::user_text("q"), assistant_with({use("call_abc123"), use("call_x")}),
                        Message{Role::User, {std::vector<ContentBlock>{result("call_abc123"), result("call_x")}}, {}, {}, {}},
                        Message::user_text("next")};
    const auto messages = json(mistral.build_messages(request));
    std::vector<std::string> roles;
    for (const auto& m : messages)
        roles.push_back(m["role"]);
    EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "tool", "tool", "assistant", "user"}));
    EXPECT_EQ(messages[2]["tool_calls"][0]["id"], "callabc12");
    EXPECT_EQ(messages[3]["tool_call_id"], "callabc12");
    EXPECT_EQ(messages[5], (json{{"role", "assistant"}, {"content", "Done."}}));

    OpenAiCompatProvider deepseek("deepseek", "DeepSeek", "https://x/v1");
    deepseek.quirks.reasoning_field = "reasoning_content";
    deepseek.quirks.reasoning_in_tool_turns = true;
    request.messages = {assistant_with({use("a")}), assistant_with({thinking("a"), thinking("b"), use("b")}),
                        assistant_with({thinking("only"), ContentBlock::text_block("t")})};
    const auto echoed = json(deepseek.build_messages(request));
    EXPECT_FALSE(echoed[1].contains("reasoning_content"));
    EXPECT_EQ(echoed[1]["content"], "");
    EXPECT_EQ(echoed[2]["reasoning_content"], "ab");
    EXPECT_FALSE(echoed[3].contains("reasoning_content"));

    OpenAiCompatProvider local("ollama", "Ollama", "http://localhost:11434/v1");
    local.quirks.local_server = true;
    local.quirks.default_temperature = 0.55;
    local.quirks.max_tokens_cap = 8192;
    request.messages = {assistant_with({use("a")})};
    request.max_tokens = 32000;
    request.provider_options = json{{"reasoningEffort", "high"}, {"top_k", 3}};
    json body = local.build_body(request, true);
    EXPECT_EQ(body["messages"][1]["content"], "");
    EXPECT_EQ(body["temperature"], 0.55);
    EXPECT_EQ(body["max_tokens"], 8192);
    EXPECT_EQ(body["reasoning_effort"], "high");
    EXPECT_EQ(body["top_k"], 3);
    for (const char* absent : {"stream_options", "tools", "stop", "store"})
        EXPECT_FALSE(body.contains(absent)) << absent;
    request.temperature = 0.2;
    request.max_tokens = 1000;
    body = local.build_body(request, false);
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["max_tokens"], 1000);

    EXPECT_TRUE(local.dsml_enabled(hello("my-DeepSeek-r1")));
    EXPECT_FALSE(local.dsml_enabled(hello("qwen-max")));
    local.quirks.force_dsml = true;
    EXPECT_TRUE(local.dsml_enabled(hello("qwen-max")));
}

TEST(OpenAiCompatHttp, StreamsCompleteAnswersAndHealth) {
    FakeOpenAiServer server;
    auto provider = OpenAiCompatProvider("groq", "Groq", server.base_url() + "/openai/v1/")
                        .with_api_key("gsk")
                        .with_header("X-Extra", "1")
                        .with_header("X-Extra", "2");
    provider.quirks.stream_usage = true;
    server.enqueue(answer_stream("llama"));
    auto opened = run(provider.create_message_stream(hello("llama")));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_EQ(drain(*opened).blocks, answer_blocks);
    auto sent = server.requests().at(0);
    EXPECT_EQ(sent.target, "/openai/v1/chat/completions");
    EXPECT_EQ(sent.header("authorization"), "Bearer gsk");
    EXPECT_EQ(sent.json()["stream_options"], (json{{"include_usage", true}}));
    int extra = 0;
    for (const auto& [name, value] : sent.headers)
        extra += name == "x-extra";
    EXPECT_EQ(extra, 2);

    // A DeepSeek answer holding markup comes back with the call as a block and a tool-use stop.
    server.enqueue(FakeReply::json(200, chat_completion("r", "deepseek-chat",
                                                        "Sure<|DSML|tool_calls><|DSML|invoke name=\"read\"><|DSML|parameter "
                                                        "name=\"p\">1</|DSML|parameter></|DSML|invoke></|DSML|tool_calls>")));
    auto whole = run(provider.create_message(hello("deepseek-chat")));
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    ASSERT_EQ(whole->content.size(), 2u);
    EXPECT_EQ(whole->content[0], ContentBlock::text_block("Sure"));
    EXPECT_EQ(whole->content[1].as<ContentBlock::ToolUse>()->input, (json{{"p", 1}}));
    EXPECT_EQ(whole->stop_reason.kind, StopReason::Kind::ToolUse);

    // A stream stopping before its finish reason ends with the error.
    server.enqueue(FakeReply::sse(chat_sse({chat_answer_chunks("c", "m", {"part"})[1]}, false)));
    opened = run(provider.create_message_stream(hello("m")));
    ASSERT_TRUE(opened.has_value());
    const auto cut = drain(*opened);
    EXPECT_EQ(cut.error, std::optional<std::string>("[groq] Stream error: stream ended before a finish_reason or [DONE]"));

    server.enqueue(FakeReply::json(404, chat_error("no", "not_found")));
    auto health = run(provider.health_check());
    EXPECT_EQ(*health, (ProviderStatus{ProviderStatus::Kind::Unavailable, "models endpoint returned 404 Not Found"}));
    EXPECT_EQ(server.requests().back().target, "/openai/v1/models");

    auto keyless = OpenAiCompatProvider("x", "X", "https://models.example.net/v1").with_api_key("k").with_api_key("");
    EXPECT_FALSE(keyless.api_key().has_value());
    auto remote = run(keyless.health_check());
    EXPECT_EQ(*remote, (ProviderStatus{ProviderStatus::Kind::Unavailable, "No API key configured"}));
}

TEST(OpenAiCompatHttp, ErrorsCarryRetryDelaysOnlyWhenStreaming) {
    FakeOpenAiServer server;
    const auto provider = OpenAiCompatProvider("groq", "Groq", server.base_url() + "/v1").with_api_key("gsk");
    const auto limited = FakeReply::json(429, chat_error("Rate limit reached", "rate_limit"), {{"retry-after", "20"}});
    server.enqueue(limited);
    auto streamed = run(provider.create_message_stream(hello("m")));
    ASSERT_FALSE(streamed.has_value());
    ASSERT_TRUE(streamed.error().is<ProviderError::RateLimited>()) << streamed.error().to_string();
    EXPECT_EQ(streamed.error().as<ProviderError::RateLimited>()->retry_after, std::optional<std::chrono::nanoseconds>(20s));
    server.enqueue(limited);
    auto whole = run(provider.create_message(hello("m")));
    ASSERT_FALSE(whole.has_value());
    EXPECT_FALSE(whole.error().as<ProviderError::RateLimited>()->retry_after.has_value());

    const auto closed = OpenAiCompatProvider("groq", "Groq", "http://127.0.0.1:1/v1");
    auto refused = run(closed.create_message(hello("m")));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().to_string().starts_with("[groq] Error: HTTP request failed: ")) << refused.error().to_string();
}

// ---- model discovery ---------------------------------------------------------------------------

TEST(ModelDiscovery, OllamaListsTagsWithDetailsRankedCodeAndSizeFirst) {
    TempDir home;
    ScopedEnv env("RADAVIZ_HOME", home.path().string());
    FakeOpenAiServer server;
    auto provider = presets::ollama();
    provider = std::move(provider).with_base_url(server.base_url() + "/v1/v1/");
    ASSERT_EQ(provider.quirks.ollama_native_root, std::optional<std::string>(server.base_url()));
    server.enqueue(FakeReply::json(200, json{{"models", json::array({{{"name", "a:7b"}}, {{"name", 5}}, {{"name", "c-coder:1b"}},
                                                                     {{"name", "b:70b-instruct-q4_K_M"}}, {{"name", "d"}}})}}));
    server.enqueue(FakeReply::json(200, json{{"model_info", {{"general.parameter_count", 7000000000}, {"llama.context_length", 131072}}}}));
    server.enqueue(FakeReply::json(200, json{{"model_info", {{"general.parameter_count", 1000000000}, {"qwen3.context_length", 40960}}}}));
    server.enqueue(FakeReply::json(200, json{{"model_info", {{"general.parameter_count", 70000000000}}},
                                             {"parameters", "stop <eos>\nnum_ctx abc\r\nnum_ctx     8192"}}));
    server.enqueue(FakeReply::json(500, json::object()));
    auto models = run(provider.discover_models());
    ASSERT_TRUE(models.has_value()) << models.error().to_string();
    std::vector<std::tuple<std::string, std::string, std::uint32_t, std::uint32_t>> got;
    for (const auto& m : *models)
        got.emplace_back(m.id, m.name, m.context_window, m.max_output_tokens);
    const decltype(got) expected = {{"c-coder:1b", "C Coder (1B)", 40960, 4096},
                                    {"b:70b-instruct-q4_K_M", "B (70B, Q4_K_M)", 8192, 4096},
                                    {"a:7b", "A (7B)", 131072, 4096},
                                    {"d", "D", 4096, 2048}};
    EXPECT_EQ(got, expected);
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].target, "/api/tags");
    EXPECT_EQ(sent[1].target, "/api/show");
    EXPECT_EQ(sent[1].json(), (json{{"name", "a:7b"}}));
    EXPECT_EQ(sent[0].header("authorization"), "");
}

TEST(ModelDiscovery, LmStudioNativeListFallsBackToTheGenericList) {
    FakeOpenAiServer server;
    ScopedEnv env("LM_STUDIO_HOST", server.base_url() + "/");
    auto provider = presets::lm_studio();
    EXPECT_EQ(provider.base_url(), server.base_url() + "/v1");
    server.enqueue(FakeReply::json(
        200, json{{"models",
                   json::array({{{"type", "embedding"}, {"key", "e"}, {"loaded_instances", json::array({{{"id", "e-1"}, {"config", json::object()}}})}},
                                {{"type", "llm"}, {"key", "k"}, {"max_context_length", 32768},
                                 {"loaded_instances", json::array({{{"id", "m-1"}, {"config", json::object()}},
                                                                   {{"id", "m-2"}, {"config", {{"context_length", 8192}}}}})}},
                                {{"type", "llm"}, {"key", "k2"}, {"display_name", "Second"},
                                 {"loaded_instances", json::array({{{"id", "m-1"}, {"config", json::object()}},
                                                                   {{"id", "m-3"}, {"config", {{"context_length", nullptr}}}}})}}})}}));
    auto models = run(provider.discover_models());
    ASSERT_TRUE(models.has_value());
    std::vector<std::tuple<std::string, std::string, std::uint32_t, std::uint32_t>> got;
    for (const auto& m : *models)
        got.emplace_back(m.id, m.name, m.context_window, m.max_output_tokens);
    EXPECT_EQ(got, (decltype(got){{"m-1", "k", 32768, 16384}, {"m-2", "k", 8192, 4096}, {"m-3", "Second", 128000, 16384}}));
    EXPECT_EQ(server.requests().back().target, "/api/v1/models");

    // An instance without "config" makes the native list unreadable: the generic list answers.
    for (const std::string& unreadable :
         {std::string(R"({"models":[{"type":"llm","key":"k","loaded_instances":[{"id":"x"}]}]})"),
          std::string(R"({"models":[{"type":"llm","key":"k","key":"again"}]})")}) {
        server.enqueue(FakeReply::text(200, unreadable, "application/json"));
        server.enqueue(FakeReply::json(200, json{{"data", json::array({{{"id", "o3"}}, {{"id", 5}}, {{"id", "my-model"}}})}}));
        models = run(provider.discover_models());
        ASSERT_TRUE(models.has_value());
        ASSERT_EQ(models->size(), 2u) << unreadable;
        EXPECT_EQ((*models)[0].context_window, 200000u);
        EXPECT_EQ((*models)[1].id, "my-model");
        EXPECT_EQ((*models)[1].context_window, 128000u);
        EXPECT_EQ((*models)[1].max_output_tokens, 16384u);
        EXPECT_EQ(server.requests().back().target, "/v1/models");
    }
}

TEST(ModelDiscovery, GenericListAndItsFailures) {
    TempDir home;
    ScopedEnv env("RADAVIZ_HOME", home.path().string());
    FakeOpenAiServer server;
    const auto provider = OpenAiCompatProvider("custom-openai", "Custom", server.base_url() + "/v1");
    server.enqueue(FakeReply::json(200, json{{"data", "nope"}}));
    auto empty = run(provider.discover_models());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(server.requests().back().header("authorization"), "");
    server.enqueue(FakeReply::text(200, "<html>", "text/html"));
    auto garbled = run(provider.discover_models());
    ASSERT_FALSE(garbled.has_value());
    EXPECT_TRUE(garbled.error().to_string().starts_with("[custom-openai] Error 200: Failed to parse models JSON: "));

    const auto ollama = presets::ollama();
    auto down = run(std::move(OpenAiCompatProvider(ollama)).with_base_url("http://127.0.0.1:1/v1").discover_models());
    ASSERT_FALSE(down.has_value());
    EXPECT_TRUE(down.error().to_string().starts_with("[ollama] Error: Ollama /api/tags request failed: "));

    EXPECT_EQ(OpenAiCompatProvider::ollama_display_name("llama3.1:8b-instruct-q4_K_M"), "Llama3.1 (8B, Q4_K_M)");
    EXPECT_EQ(OpenAiCompatProvider::ollama_display_name("qwen2.5-coder:7b"), "Qwen2.5 Coder (7B)");
    EXPECT_EQ(OpenAiCompatProvider::ollama_display_name("deepseek-r1:1.5b"), "Deepseek R1 (1.5B)");
    EXPECT_EQ(OpenAiCompatProvider::ollama_display_name("mistral:latest"), "Mistral");
    EXPECT_EQ(OpenAiCompatProvider::ollama_display_name("gemma3:4b-it-qat"), "Gemma3 (4B, QAT)");
    EXPECT_EQ(OpenAiCompatProvider::ollama_display_name("nomic-embed-text:v1.5"), "Nomic Embed Text (v1.5)");
    EXPECT_EQ(OpenAiCompatProvider::ollama_display_name("mixtral:8x7b"), "Mixtral (8x7b)");
    EXPECT_EQ(OpenAiCompatProvider::ollama_display_name("my--model:"), "My Model ()");
    EXPECT_EQ(OpenAiCompatProvider::ollama_display_name("m:b-q-q4b"), "M (Q4B)");
}

// ---- presets -----------------------------------------------------------------------------------

TEST(Presets, IdsAliasesKeysAndHosts) {
    TempDir home;
    ScopedEnv env;
    env.set("RADAVIZ_HOME", home.path().string()).set("GROQ_API_KEY", "").set("OPENCODE_API_KEY", "oc")
        .set("MISTRAL_API_KEY", "mk").unset("OLLAMA_HOST").unset("LLAMA_CPP_HOST").unset("LM_STUDIO_HOST");
    struct Case {
        std::string alias;
        std::string id;
        std::string url_suffix;
    };
    const std::vector<Case> cases = {
        {"vultr-ai", "vultr", "/v1"},          {"moonshot", "moonshotai", "/v1"},  {"alibaba", "qwen", "/compatible-mode/v1"},
        {"llama-server", "llama-cpp", "/v1"},  {"zhipu", "zhipuai", "/api/paas/v4"}, {"togetherai", "together-ai", "/v1"},
        {"lmstudio", "lm-studio", "/v1"},      {"groq", "groq", "/openai/v1"},     {"perplexity", "perplexity", ".ai"},
        {"opencode-go", "opencode-go", "/zen/go/v1"}, {"deepinfra", "deepinfra", "/v1/openai"}, {"novita", "novita", "/v3/openai"},
    };
    for (const auto& c : cases) {
        auto provider = presets::provider_for_id(c.alias);
        ASSERT_TRUE(provider.has_value()) << c.alias;
        EXPECT_EQ(provider->id().str(), c.id);
        EXPECT_TRUE(provider->base_url().ends_with(c.url_suffix)) << c.alias << " " << provider->base_url();
    }
    for (const char* unknown : {"Groq", " groq", "custom-openai", "openai", ""})
        EXPECT_FALSE(presets::provider_for_id(unknown).has_value()) << unknown;

    EXPECT_FALSE(presets::groq().api_key().has_value());
    EXPECT_EQ(presets::opencode_zen().api_key(), std::optional<std::string>("oc"));
    EXPECT_EQ(presets::opencode_go().api_key(), std::optional<std::string>("oc"));
    const auto mistral = presets::mistral();
    EXPECT_EQ(mistral.quirks.tool_id_length, std::optional<std::size_t>(9));
    EXPECT_TRUE(mistral.quirks.assistant_after_tool);
    EXPECT_EQ(presets::deepseek().capabilities().supports_thinking, true);
    EXPECT_EQ(presets::groq().capabilities().supports_thinking, false);
    const auto openrouter = presets::openrouter();
    ASSERT_EQ(openrouter.extra_headers().size(), 2u);
    EXPECT_EQ(openrouter.extra_headers()[0].first, "HTTP-Referer");
    EXPECT_EQ(openrouter.extra_headers()[1], (std::pair<std::string, std::string>{"X-Title", "Radaviz"}));
    // Every hosted preset speaks https.
    for (const char* id : {"xai", "zai", "groq", "qwen", "crof", "zhipu", "vultr", "venice", "nvidia", "nebius", "novita",
                           "mistral", "baseten", "upstage", "stepfun", "routing", "deepseek", "cerebras", "moonshot", "ovhcloud",
                           "scaleway", "friendli", "deepinfra", "sambanova", "fireworks", "synthetic", "togetherai",
                           "perplexity", "openrouter", "neuralwatt", "huggingface", "siliconflow", "opencode-go", "opencode-zen"})
        EXPECT_TRUE(presets::provider_for_id(id)->base_url().starts_with("https://")) << id;

    // Local servers: hosts from the environment and the engine settings.
    EXPECT_EQ(presets::ollama().base_url(), "http://localhost:11434/v1");
    EXPECT_EQ(presets::llama_cpp().base_url(), "http://localhost:8080/v1");
    env.set("OLLAMA_HOST", "http://box:11434/v1/").set("LLAMA_CPP_HOST", "http://box:8080/v1").set("LM_STUDIO_HOST", "");
    EXPECT_EQ(presets::ollama().base_url(), "http://box:11434/v1");
    EXPECT_EQ(presets::ollama().quirks.ollama_native_root, std::optional<std::string>("http://box:11434"));
    EXPECT_EQ(presets::llama_cpp().base_url(), "http://box:8080/v1/v1");
    EXPECT_EQ(presets::lm_studio().base_url(), "/v1");
    env.set("OLLAMA_HOST", "   ");
    EXPECT_EQ(presets::ollama().base_url(), "http://localhost:11434/v1");
    env.set("OLLAMA_HOST", "http://box:11434");
    {
        std::ofstream settings(home.path() / "settings.json");
        settings << R"({"config":{"provider_configs":{"ollama":{"api_base":"  http://gpu:11434  "},"custom-openai":{"api_base":"https://my.host/v1"}}}})";
    }
    EXPECT_EQ(presets::ollama().base_url(), "http://gpu:11434/v1");
    EXPECT_EQ(presets::custom_openai().base_url(), "https://my.host/v1");
    {
        std::ofstream settings(home.path() / "settings.json");
        settings << R"({"config":{"provider_configs":{"custom-openai":{"api_base":"  "}}}})";
    }
    EXPECT_EQ(presets::custom_openai().base_url(), "http://localhost:11434/v1");
}

// ---- free mode ---------------------------------------------------------------------------------

FreeEntry entry_for(std::string_view id, std::shared_ptr<const LlmProvider> provider) {
    for (const auto& row : free_upstreams())
        if (row.id == id)
            return FreeEntry{row, std::move(provider)};
    throw std::runtime_error("no such row");
}

std::shared_ptr<const LlmProvider> compat_at(const FakeOpenAiServer& server, std::string id, std::string key) {
    return std::make_shared<const OpenAiCompatProvider>(
        OpenAiCompatProvider(id, id, server.base_url() + "/v1").with_api_key(std::move(key)));
}

TEST(FreeProvider, RoutesAndPlans) {
    const std::vector<FreeEntry> entries = {entry_for("groq", nullptr), entry_for("openrouter", nullptr),
                                            entry_for("opencode-zen", nullptr)};
    using Route = FreeProvider::Route;
    const std::vector<std::pair<std::string, std::optional<Route>>> routes = {
        {"groq/llama-3.1-8b-instant", Route{"llama-3.1-8b-instant", 0}},
        {" zen/big-pickle ", Route{"big-pickle", 2}},
        {"openrouter/", Route{"openrouter/free", 1}},
        {"openrouter/auto", Route{"openrouter/free", 1}},
        {"openrouter/meta-llama/llama-3.3-70b-instruct", Route{"meta-llama/llama-3.3-70b-instruct", 1}},
        {"groq/", Route{"", 0}},
        {"free", std::nullopt}, {"free/auto", std::nullopt}, {"", std::nullopt}, {"Free", std::nullopt},
        {"gpt-4o", std::nullopt}, {"cerebras/x", std::nullopt},
    };
    for (const auto& [model, expected] : routes)
        EXPECT_EQ(FreeProvider::resolve_route(entries, model), expected) << model;
    using A = FreeProvider::Attempt;
    EXPECT_EQ(FreeProvider::attempt_plan(entries, Route{"x", 1}),
              (std::vector<A>{{1, "x"}, {0, "llama-3.3-70b-versatile"}, {2, "minimax-m2.5-free"}}));
    EXPECT_EQ(FreeProvider::attempt_plan(entries, std::nullopt),
              (std::vector<A>{{0, "llama-3.3-70b-versatile"}, {1, "openrouter/free"}, {2, "minimax-m2.5-free"}}));
}

TEST(FreeProvider, FallsBackWithEachServiceKeyAndNamesTheOneThatAnswered) {
    FakeOpenAiServer groq_server;
    FakeOpenAiServer mistral_server;
    FreeProvider free(ProviderId{"free"}, {entry_for("groq", compat_at(groq_server, "groq", "groq-key")),
                                           entry_for("mistral", compat_at(mistral_server, "mistral", "mistral-key"))});
    std::ostringstream log;
    auto previous = spdlog::default_logger();
    auto capture = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    spdlog::set_default_logger(capture);

    groq_server.enqueue(FakeReply::json(429, chat_error("Rate limit reached", "rate_limit")));
    mistral_server.enqueue(answer_stream("mistral-large-latest"));
    auto opened = run(free.create_message_stream(hello("groq/llama-3.1-8b-instant")));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    const auto got = drain(*opened);
    EXPECT_EQ(got.blocks, answer_blocks);
    EXPECT_EQ(got.model, "mistral-large-latest");

    groq_server.enqueue(FakeReply::json(400, chat_error("bad", "invalid_request_error")));
    auto invalid = run(free.create_message(hello("free")));
    ASSERT_FALSE(invalid.has_value());
    EXPECT_TRUE(invalid.error().is<ProviderError::InvalidRequest>());

    groq_server.enqueue(FakeReply::json(503, chat_error("down", "server_error")));
    mistral_server.enqueue(FakeReply::json(401, chat_error("no", "auth")));
    auto exhausted = run(free.create_message(hello("auto")));
    spdlog::set_default_logger(previous);
    ASSERT_FALSE(exhausted.has_value());
    EXPECT_TRUE(exhausted.error().to_string().starts_with("[mistral]")) << exhausted.error().to_string();

    // Each service saw only its own key, and the routed model went only to its service.
    for (const auto& request : groq_server.requests())
        EXPECT_EQ(request.header("authorization"), "Bearer groq-key");
    for (const auto& request : mistral_server.requests())
        EXPECT_EQ(request.header("authorization"), "Bearer mistral-key");
    EXPECT_EQ(groq_server.requests().at(0).json()["model"], "llama-3.1-8b-instant");
    EXPECT_EQ(mistral_server.requests().at(0).json()["model"], "mistral-large-latest");
    EXPECT_EQ(mistral_server.requests().size(), 2u);

    const std::string text = log.str();
    EXPECT_NE(text.find("FreeProvider: groq stream failed: [groq] Rate limited \xE2\x80\x94 trying next upstream"), std::string::npos) << text;
    EXPECT_NE(text.find("FreeProvider: stream answered by mistral (Mistral) with mistral-large-latest"), std::string::npos) << text;
    EXPECT_NE(text.find("FreeProvider: mistral failed: [mistral] Authentication failed: no"), std::string::npos) << text;
}

TEST(FreeProvider, EmptyModeDiscoveryAndHealth) {
    FreeProvider none(ProviderId{"free"}, {});
    auto refused = run(none.create_message(hello()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "[free] Authentication failed: Free mode has no configured upstreams \xE2\x80\x94 add at least one API key via /connect.");
    EXPECT_EQ(*run(none.health_check()), (ProviderStatus{ProviderStatus::Kind::Unavailable, "no upstreams configured"}));

    FakeOpenAiServer a;
    FakeOpenAiServer b;
    FreeProvider free(ProviderId{"free"}, {entry_for("groq", compat_at(a, "groq", "k1")), entry_for("cohere", compat_at(b, "cohere", "k2"))},
                      [](std::string_view ref) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
                          if (ref == "groq/llama-3.3-70b-versatile")
                              return std::pair<std::uint32_t, std::uint32_t>{131072, 32768};
                          return std::nullopt;
                      });
    auto models = run(free.discover_models());
    ASSERT_TRUE(models.has_value());
    ASSERT_EQ(models->size(), 3u);
    EXPECT_EQ((*models)[0].id, "free/auto");
    EXPECT_EQ((*models)[1].name, "Groq \xE2\x80\x94 llama-3.3-70b-versatile");
    EXPECT_EQ((*models)[1].context_window, 131072u);
    EXPECT_EQ((*models)[2].id, "cohere/command-r-plus");
    EXPECT_EQ((*models)[2].context_window, 128000u);
    EXPECT_TRUE(a.requests().empty());

    a.enqueue(FakeReply::json(500, json::object()));
    b.enqueue(FakeReply::json(200, json::object()));
    EXPECT_EQ(*run(free.health_check()), (ProviderStatus{ProviderStatus::Kind::Healthy, ""}));
}

}  // namespace

namespace {

TEST(ChatProviderRegistry, EveryPresetIdResolvesToItsProvider) {
    TempDir home;
    ScopedEnv env;
    env.set("RADAVIZ_HOME", home.path().string()).unset("AZURE_API_KEY").unset("AZURE_RESOURCE_NAME");
    struct Case {
        std::string id;
        std::string provider_id;
    };
    std::vector<Case> cases;
    for (const char* id : {"xai", "zai", "groq", "qwen", "crof", "zhipuai", "vultr", "venice", "nvidia", "nebius", "novita",
                           "mistral", "baseten", "upstage", "stepfun", "routing", "deepseek", "cerebras", "moonshotai",
                           "ovhcloud", "scaleway", "friendli", "deepinfra", "sambanova", "fireworks", "synthetic",
                           "together-ai", "perplexity", "openrouter", "neuralwatt", "huggingface", "siliconflow",
                           "opencode-go", "opencode-zen", "ollama", "lm-studio", "llama-cpp", "custom-openai"})
        cases.push_back({id, id});
    for (const auto& [alias, id] : std::vector<std::pair<const char*, const char*>>{
             {"alibaba", "qwen"}, {"zhipu", "zhipuai"}, {"vultr-ai", "vultr"}, {"moonshot", "moonshotai"},
             {"togetherai", "together-ai"}, {"lmstudio", "lm-studio"}, {"llamacpp", "llama-cpp"}, {"llama-server", "llama-cpp"}})
        cases.push_back({alias, id});
    for (const auto& c : cases) {
        const SharedProvider built = registry::provider_from_key(c.id, "sk-" + c.id);
        const auto* compat = dynamic_cast<const OpenAiCompatProvider*>(built.get());
        ASSERT_NE(compat, nullptr) << c.id;
        EXPECT_EQ(compat->id().str(), c.provider_id) << c.id;
        EXPECT_EQ(compat->api_key(), std::optional<std::string>("sk-" + c.id)) << c.id;
    }
    const auto openai = registry::provider_from_key("openai", "sk-o");
    EXPECT_NE(dynamic_cast<const OpenAiProvider*>(openai.get()), nullptr);

    radaviz::core::config::Config config;
    config.provider_configs["groq"].api_base = "http://127.0.0.1:9/";
    config.provider_configs["azure"].options["resource_name"] = "res";
    env.set("GROQ_API_KEY", "gk").set("AZURE_API_KEY", "ak");
    const auto groq = registry::provider_from_config(config, "groq");
    ASSERT_NE(dynamic_cast<const OpenAiCompatProvider*>(groq.get()), nullptr);
    EXPECT_EQ(dynamic_cast<const OpenAiCompatProvider*>(groq.get())->base_url(), "http://127.0.0.1:9/v1");
    const auto azure = registry::provider_from_config(config, "azure");
    ASSERT_NE(dynamic_cast<const AzureProvider*>(azure.get()), nullptr);
    EXPECT_EQ(dynamic_cast<const AzureProvider*>(azure.get())->endpoint(), "https://res.openai.azure.com");

    for (const char* name : {"GROQ_API_KEY", "CEREBRAS_API_KEY", "GOOGLE_API_KEY", "GEMINI_API_KEY", "MISTRAL_API_KEY",
                             "SAMBANOVA_API_KEY", "NVIDIA_API_KEY", "COHERE_API_KEY", "OPENROUTER_API_KEY",
                             "OPENCODE_API_KEY", "ZAI_API_KEY", "ZHIPU_API_KEY"})
        env.unset(name);
    std::ofstream(home.path() / "auth.json")
        << R"({"credentials":{"opencode-go":{"type":"api","key":"oc"},"mistral":{"type":"api","key":"mk"}}})";
    const auto free = registry::build_free_provider();
    const auto* free_provider = dynamic_cast<const FreeProvider*>(free.get());
    ASSERT_NE(free_provider, nullptr);
    std::vector<std::string> upstreams;
    for (const auto& entry : free_provider->entries())
        upstreams.push_back(std::string(entry.row.id) + "=" +
                            dynamic_cast<const OpenAiCompatProvider*>(entry.provider.get())->api_key().value_or(""));
    EXPECT_EQ(upstreams, (std::vector<std::string>{"mistral=mk", "opencode-zen=oc"}));
}

}  // namespace
