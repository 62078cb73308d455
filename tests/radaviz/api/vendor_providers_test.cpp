// The Gemini, Cohere and Bedrock providers over real loopback HTTP against the scripted fake server:
// request shapes and credentials, whole and streamed answers, refusals with retry delays, health checks,
// construction through the registry and from the environment.
#include "fake_vendor_wire.hpp"
#include "scoped_env.hpp"
#include "temp_home.hpp"

#include "radaviz/api/protocol/aws_sigv4.hpp"
#include "radaviz/api/providers/bedrock.hpp"
#include "radaviz/api/providers/cohere.hpp"
#include "radaviz/api/providers/free.hpp"
#include "radaviz/api/providers/google.hpp"
#include "radaviz/api/registry.hpp"
#include "radaviz/core/config.hpp"
#include "runtime/runtime.hpp"
#include "util/crypto.hpp"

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
using rudevezivi::test_support::FakeAnthropicServer;
using rudevezivi::test_support::FakeReply;
using rudevezivi::test_support::ScopedEnv;
using rudevezivi::test_support::TempDir;
using nlohmann::json;
namespace fake = rudevezivi::test_support;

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

ProviderRequest hello(std::string model) {
    ProviderRequest request;
    request.model = std::move(model);
    request.max_tokens = 256;
    request.messages = {Message::user_text("Hello")};
    request.tools = {ToolDefinition{"read", "Reads a file", json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}};
    return request;
}

struct Drained {
    std::vector<ContentBlock> blocks;
    std::optional<StopReason> stop;
    std::vector<std::string> errors;
    std::uint64_t output_tokens = 0;
};

Drained drain(ProviderStream& stream) {
    Drained out;
    StreamBlockAccumulator accumulator;
    auto task = [&]() -> boost::asio::awaitable<void> {
        while (auto item = co_await stream->next()) {
            if (!*item) {
                out.errors.push_back(item->error().to_string());
                continue;
            }
            accumulator.on_event(**item);
            if (const auto* d = (*item)->as<StreamEvent::MessageDelta>()) {
                if (d->stop_reason)
                    out.stop = d->stop_reason;
                if (d->usage)
                    out.output_tokens = d->usage->output_tokens;
            }
        }
    };
    boost::asio::co_spawn(rudevezivi::runtime::global().executor(), task(), boost::asio::use_future).get();
    out.blocks = std::move(accumulator).finish_with_invalid_tools().first;
    return out;
}

ContentBlock tool_use(std::string id, std::string name, json input) {
    return ContentBlock(ContentBlock::ToolUse{std::move(id), std::move(name), std::move(input), std::nullopt});
}

const StopReason tool_stop{StopReason::Kind::ToolUse, {}};
const StopReason end_turn{StopReason::Kind::EndTurn, {}};

// Debug records written while the object lives.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)), previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

// ---- Gemini ---------------------------------------------------------------------------------------

TEST(GoogleProviderHttp, StreamsWholeAnswersAndKeepsTheKeyOutOfLogs) {
    FakeAnthropicServer server;
    const auto provider = GoogleProvider("gm-secret-key").with_base_url(server.base_url());
    server.enqueue(FakeReply::sse(
        fake::gemini_sse({fake::gemini_chunk(json::array({fake::gemini_text_part("Hi "), fake::gemini_text_part("there")})),
                          fake::gemini_chunk(json::array({fake::gemini_call_part("read", {{"path", "a"}})}), "STOP",
                                             std::pair{12, 7})}),
        5));
    server.enqueue(FakeReply::json(200, fake::gemini_chunk(json::array({fake::gemini_text_part("whole")}), "MAX_TOKENS",
                                                           std::pair{3, 1})));
    LogCapture log;
    auto opened = run(provider.create_message_stream(hello("gemini-2.5-flash")));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    const auto got = drain(*opened);
    EXPECT_TRUE(got.errors.empty());
    EXPECT_EQ(got.blocks, (std::vector<ContentBlock>{ContentBlock::text_block("Hi there"),
                                                     tool_use("call_read", "read", json{{"path", "a"}})}));
    EXPECT_EQ(got.stop, tool_stop);
    EXPECT_EQ(got.output_tokens, 7U);
    auto whole = run(provider.create_message(hello("gemini-2.5-flash")));
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    EXPECT_EQ(whole->content, std::vector<ContentBlock>{ContentBlock::text_block("whole")});
    EXPECT_EQ(whole->stop_reason, (StopReason{StopReason::Kind::MaxTokens, {}}));
    EXPECT_EQ(whole->model, "gemini-2.5-flash");
    EXPECT_TRUE(whole->id.starts_with("gemini-"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].target, "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse&key=gm-secret-key");
    EXPECT_EQ(requests[1].target, "/v1beta/models/gemini-2.5-flash:generateContent?key=gm-secret-key");
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("x-goog-api-key"), "gm-secret-key");
        EXPECT_EQ(request.json().at("tools")[0].at("functionDeclarations")[0].at("name"), "read");
        EXPECT_EQ(request.json().at("contents")[0], json::parse(R"({"role":"user","parts":[{"text":"Hello"}]})"));
    }
    const std::string logged = log.text();
    EXPECT_NE(logged.find("Google create_message_stream: POST " + server.base_url() +
                          "/v1beta/models/gemini-2.5-flash:streamGenerateContent"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("gm-secret-key"), std::string::npos) << logged;
}

TEST(GoogleProviderHttp, RefusalsHealthAndPlainHttp) {
    FakeAnthropicServer server;
    const auto provider = GoogleProvider("gm-key").with_base_url(server.base_url());
    server.enqueue(FakeReply::json(429, fake::gemini_error(429, "quota", "RESOURCE_EXHAUSTED"), {{"retry-after", "7"}}));
    auto limited = run(provider.create_message_stream(hello("gemini-2.5-pro")));
    ASSERT_FALSE(limited.has_value());
    ASSERT_TRUE(limited.error().is<ProviderError::RateLimited>() || limited.error().is<ProviderError::QuotaExceeded>())
        << limited.error().to_string();
    if (const auto* rate = limited.error().as<ProviderError::RateLimited>()) {
        EXPECT_EQ(rate->retry_after, std::optional<std::chrono::nanoseconds>(7s));
    }
    server.enqueue(FakeReply::json(401, fake::gemini_error(401, "API key not valid", "UNAUTHENTICATED")));
    auto denied = run(provider.health_check());
    ASSERT_FALSE(denied.has_value());
    EXPECT_TRUE(denied.error().is<ProviderError::AuthFailed>());
    server.enqueue(FakeReply::json(500, fake::gemini_error(500, "boom", "INTERNAL")));
    auto down = run(provider.health_check());
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->kind, ProviderStatus::Kind::Unavailable);
    EXPECT_NE(down->reason.find("boom"), std::string::npos);
    server.enqueue(FakeReply::json(200, json{{"models", json::array()}}));
    EXPECT_EQ(run(provider.health_check())->kind, ProviderStatus::Kind::Healthy);
    EXPECT_EQ(server.requests().back().target, "/v1beta/models?key=gm-key");

    const auto closed = GoogleProvider("gm-key").with_base_url("http://127.0.0.1:1");
    auto failed = run(closed.create_message(hello("gemini-2.5-pro")));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<ProviderError::ServerError>()) << failed.error().to_string();
    EXPECT_EQ(failed.error().to_string().find("gm-key"), std::string::npos);

    const auto remote = GoogleProvider("gm-key").with_base_url("http://gemini.example.com");
    auto refused = run(remote.create_message(hello("gemini-2.5-pro")));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<ProviderError::AuthFailed>()) << refused.error().to_string();
}

// ---- Cohere ---------------------------------------------------------------------------------------

TEST(CohereProviderHttp, StreamsAndWholeAnswersWithBearerKey) {
    FakeAnthropicServer server;
    const auto provider = CohereProvider("co-key").with_base_url(server.base_url());
    server.enqueue(FakeReply::sse(fake::cohere_stream("m-1", {"Hi", " there"}, {{"tc1", "read", {"{\"pa", "th\":\"a\"}"}}},
                                                      "TOOL_CALL", 12, 7),
                                  9));
    server.enqueue(FakeReply::json(200, fake::cohere_answer("m-2", "whole", {{"tc2", "read", {"{}"}}}, "TOOL_CALL", 4, 2)));
    auto opened = run(provider.create_message_stream(hello("command-r-plus")));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    const auto got = drain(*opened);
    EXPECT_TRUE(got.errors.empty());
    EXPECT_EQ(got.blocks, (std::vector<ContentBlock>{ContentBlock::text_block("Hi there"),
                                                     tool_use("tc1", "read", json{{"path", "a"}})}));
    EXPECT_EQ(got.stop, tool_stop);
    EXPECT_EQ(got.output_tokens, 7U);
    auto whole = run(provider.create_message(hello("command-r-plus")));
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    EXPECT_EQ(whole->id, "m-2");
    EXPECT_EQ(whole->content, (std::vector<ContentBlock>{ContentBlock::text_block("whole"), tool_use("tc2", "read", json::object())}));
    EXPECT_EQ(whole->usage.input_tokens, 4U);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/v2/chat");
        EXPECT_EQ(request.header("authorization"), "Bearer co-key");
        EXPECT_NE(request.header("accept"), "text/event-stream");
        EXPECT_EQ(request.json().at("model"), "command-r-plus");
        EXPECT_EQ(request.json().at("tools")[0].at("function").at("name"), "read");
    }
    EXPECT_EQ(requests[0].json().at("stream"), true);
    EXPECT_EQ(requests[1].json().at("stream"), false);
}

TEST(CohereProviderHttp, RefusalsCarryRetryDelaysOnlyWhenStreaming) {
    FakeAnthropicServer server;
    const auto provider = CohereProvider("co-key").with_base_url(server.base_url());
    struct Case {
        int status;
        bool stream;
        bool rate_limited;
        std::optional<std::chrono::nanoseconds> delay;
    };
    const Case cases[] = {{429, true, true, 3s}, {503, true, false, 3s}, {429, false, true, std::nullopt}};
    for (const auto& c : cases) {
        server.enqueue(FakeReply::json(c.status, json{{"message", "later"}}, {{"retry-after", "3"}}));
        std::optional<ProviderError> error;
        if (c.stream) {
            auto r = run(provider.create_message_stream(hello("command-r")));
            ASSERT_FALSE(r.has_value());
            error = r.error();
        } else {
            auto r = run(provider.create_message(hello("command-r")));
            ASSERT_FALSE(r.has_value());
            error = r.error();
        }
        if (c.rate_limited) {
            ASSERT_TRUE(error->is<ProviderError::RateLimited>()) << error->to_string();
            EXPECT_EQ(error->as<ProviderError::RateLimited>()->retry_after, c.delay) << c.status;
        } else {
            ASSERT_TRUE(error->is<ProviderError::ServerError>()) << error->to_string();
            EXPECT_EQ(error->as<ProviderError::ServerError>()->retry_after, c.delay) << c.status;
        }
    }
    server.enqueue(FakeReply::text(200, "not json"));
    auto bad = run(provider.create_message(hello("command-r")));
    ASSERT_FALSE(bad.has_value());
    const auto* other = bad.error().as<ProviderError::Other>();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->status, std::optional<std::uint16_t>(200));
    EXPECT_EQ(other->body, std::optional<std::string>("not json"));

    server.enqueue(FakeReply::json(500, json::object()));
    EXPECT_EQ(run(provider.health_check())->reason, "models endpoint returned 500 Internal Server Error");
    EXPECT_EQ(server.requests().back().target, "/v2/models");
    const std::size_t sent = server.requests().size();
    const auto keyless = CohereProvider("").with_base_url(server.base_url());
    EXPECT_EQ(run(keyless.health_check())->reason, "No API key configured");
    EXPECT_EQ(server.requests().size(), sent);
}

// ---- Bedrock --------------------------------------------------------------------------------------

BedrockProvider bedrock_at(const FakeAnthropicServer& server, BedrockProvider::Credentials credentials) {
    return BedrockProvider("us-east-1", std::move(credentials)).with_endpoints(server.base_url(), server.base_url());
}

TEST(BedrockProviderHttp, SignedStreamAndWholeAnswer) {
    FakeAnthropicServer server;
    const auto provider = bedrock_at(server, {sigv4::Credentials{"AKIDTEST", "secret/key", std::string("session-tok")}, {}});
    server.enqueue(fake::bedrock_reply(
        fake::bedrock_stream({"Hi", " there"}, {{"tu1", "read", {"{\"path\":", "\"a\"}"}}}, "tool_use", 12, 7), 7));
    server.enqueue(FakeReply::json(200, fake::bedrock_answer("whole", {}, "end_turn", 3, 1)));
    auto opened = run(provider.create_message_stream(hello("anthropic.rurevo-x:0")));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    const auto got = drain(*opened);
    EXPECT_TRUE(got.errors.empty());
    EXPECT_EQ(got.blocks, (std::vector<ContentBlock>{ContentBlock::text_block("Hi there"),
                                                     tool_use("tu1", "read", json{{"path", "a"}})}));
    EXPECT_EQ(got.stop, tool_stop);
    EXPECT_EQ(got.output_tokens, 7U);
    auto whole = run(provider.create_message(hello("rurevo-x")));
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    EXPECT_EQ(whole->content, std::vector<ContentBlock>{ContentBlock::text_block("whole")});

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].target, "/model/anthropic.rurevo-x%3A0/converse-stream");
    EXPECT_EQ(requests[0].header("accept"), "application/vnd.amazon.eventstream");
    EXPECT_EQ(requests[1].target, "/model/us.rurevo-x/converse");
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("content-type"), "application/json");
        EXPECT_EQ(request.header("x-amz-security-token"), "session-tok");
        const std::string authorization = request.header("authorization");
        EXPECT_TRUE(authorization.starts_with("AWS4-HMAC-SHA256 Credential=AKIDTEST/")) << authorization;
        EXPECT_NE(authorization.find(
                      "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token, Signature="),
                  std::string::npos);
        EXPECT_EQ(request.header("x-amz-content-sha256"), rudevezivi::util::sha256_hex(request.body).value());
        EXPECT_EQ(request.json().at("messages")[0], json::parse(R"({"role":"user","content":[{"text":"Hello"}]})"));
    }
}

TEST(BedrockProviderHttp, BearerRefusalsBrokenFramesAndHealth) {
    FakeAnthropicServer server;
    const auto provider = bedrock_at(server, {std::nullopt, std::string("bearer-tok")});
    server.enqueue(FakeReply::json(429, json{{"message", "Too many requests"}}, {{"retry-after", "2"}}));
    auto limited = run(provider.create_message_stream(hello("rurevo-x")));
    ASSERT_FALSE(limited.has_value());
    ASSERT_TRUE(limited.error().is<ProviderError::RateLimited>()) << limited.error().to_string();
    EXPECT_EQ(limited.error().as<ProviderError::RateLimited>()->retry_after, std::optional<std::chrono::nanoseconds>(2s));
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer bearer-tok");
    EXPECT_EQ(server.requests().back().header("x-amz-date"), "");

    // A frame damaged in transit ends the stream with an error; nothing of it is used.
    std::string frames = fake::bedrock_event("messageStart", {{"role", "assistant"}}) +
                         fake::bedrock_event("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "tampered"}}}});
    frames[frames.size() - 10] ^= 0x20;
    frames += fake::bedrock_event("messageStop", {{"stopReason", "end_turn"}});
    server.enqueue(fake::bedrock_reply(frames, 5));
    auto opened = run(provider.create_message_stream(hello("rurevo-x")));
    ASSERT_TRUE(opened.has_value());
    const auto got = drain(*opened);
    ASSERT_EQ(got.errors.size(), 1U);
    EXPECT_NE(got.errors[0].find("CRC"), std::string::npos) << got.errors[0];
    EXPECT_FALSE(got.stop.has_value());
    for (const auto& block : got.blocks)
        EXPECT_EQ(block.as<ContentBlock::Text>() ? block.as<ContentBlock::Text>()->text.find("tampered") : std::string::npos,
                  std::string::npos);

    struct Case {
        int status;
        ProviderStatus expected;
    };
    const Case cases[] = {{200, {ProviderStatus::Kind::Healthy, ""}},
                          {403, {ProviderStatus::Kind::Unavailable, "authentication failed"}},
                          {500, {ProviderStatus::Kind::Degraded, "foundation-models returned 500 Internal Server Error"}}};
    for (const auto& c : cases) {
        server.enqueue(FakeReply::json(c.status, json::object()));
        auto status = run(provider.health_check());
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, c.expected) << c.status;
        EXPECT_EQ(server.requests().back().target, "/foundation-models");
    }
    server.enqueue(FakeReply::text(200, "<html>"));
    auto bad = run(provider.create_message(hello("rurevo-x")));
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().to_string().starts_with("[amazon-bedrock] Error 200: Failed to parse response JSON: "))
        << bad.error().to_string();

    const auto remote = BedrockProvider("us-east-1", {std::nullopt, std::string("tok")})
                            .with_endpoints("http://bedrock.example.com", "http://bedrock.example.com");
    auto refused = run(remote.create_message(hello("rurevo-x")));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<ProviderError::AuthFailed>());
}

// ---- construction ---------------------------------------------------------------------------------

TEST(VendorProviders, FromTheEnvironment) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> vars;
        std::optional<std::string> region;  // none: no provider
        bool bearer = false;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, std::nullopt},
        {"key id alone", {{"AWS_ACCESS_KEY_ID", "a"}}, std::nullopt},
        {"keys, default region", {{"AWS_ACCESS_KEY_ID", "a"}, {"AWS_SECRET_ACCESS_KEY", "s"}}, "us-east-1"},
        {"default region variable", {{"AWS_DEFAULT_REGION", "eu-west-1"}, {"AWS_BEARER_TOKEN_BEDROCK", "t"}}, "eu-west-1", true},
        {"bearer wins over keys",
         {{"AWS_REGION", "us-west-2"}, {"AWS_DEFAULT_REGION", "eu-west-1"}, {"AWS_BEARER_TOKEN_BEDROCK", "t"},
          {"AWS_ACCESS_KEY_ID", "a"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
         "us-west-2", true},
        {"region that is not a host label", {{"AWS_REGION", "evil.example.com/x"}, {"AWS_BEARER_TOKEN_BEDROCK", "t"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION", "AWS_BEARER_TOKEN_BEDROCK", "AWS_ACCESS_KEY_ID",
                                 "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"})
            env.unset(name);
        for (const auto& [name, value] : c.vars)
            env.set(name, value);
        auto provider = BedrockProvider::from_env();
        ASSERT_EQ(provider.has_value(), c.region.has_value()) << c.name;
        if (provider) {
            EXPECT_EQ(provider->region(), *c.region) << c.name;
            EXPECT_EQ(provider->bearer_mode(), c.bearer) << c.name;
        }
        EXPECT_EQ(provider_constructors().bedrock_from_env() != nullptr, c.region.has_value()) << c.name;
    }
    ScopedEnv env("COHERE_API_KEY", "");
    EXPECT_FALSE(CohereProvider::from_env().has_value());
    env.set("COHERE_API_KEY", "ck");
    EXPECT_NE(provider_constructors().cohere_from_env(), nullptr);
}

TEST(VendorProviders, RegistryBuildsThemFromConfigurationAndForFreeMode) {
    TempDir home;
    ScopedEnv env("RADAVIZ_HOME", home.path().string());
    FakeAnthropicServer server;
    radaviz::core::config::Config config;
    for (const char* id : {"google", "cohere"}) {
        radaviz::core::config::ProviderConfig entry;
        entry.api_key = std::string(id) + "-key";
        entry.api_base = server.base_url();
        config.provider_configs[id] = entry;
    }
    server.enqueue(FakeReply::json(200, fake::gemini_chunk(json::array({fake::gemini_text_part("g")}), "STOP")));
    server.enqueue(FakeReply::json(200, fake::cohere_answer("c", "c", {}, "COMPLETE", 1, 1)));
    const auto google = registry::provider_from_config(config, "google");
    const auto cohere = registry::provider_from_config(config, "cohere");
    ASSERT_NE(dynamic_cast<const GoogleProvider*>(google.get()), nullptr);
    ASSERT_NE(dynamic_cast<const CohereProvider*>(cohere.get()), nullptr);
    EXPECT_EQ(run(google->create_message(hello("gemini-2.5-flash")))->content[0], ContentBlock::text_block("g"));
    EXPECT_EQ(run(cohere->create_message(hello("command-r")))->content[0], ContentBlock::text_block("c"));
    EXPECT_EQ(server.requests()[0].header("x-goog-api-key"), "google-key");
    EXPECT_EQ(server.requests()[1].header("authorization"), "Bearer cohere-key");

    for (const char* name : {"GROQ_API_KEY", "CEREBRAS_API_KEY", "GOOGLE_API_KEY", "GEMINI_API_KEY", "MISTRAL_API_KEY",
                             "SAMBANOVA_API_KEY", "NVIDIA_API_KEY", "COHERE_API_KEY", "OPENROUTER_API_KEY",
                             "OPENCODE_API_KEY", "ZAI_API_KEY", "ZHIPU_API_KEY"})
        env.unset(name);
    std::ofstream(home.path() / "auth.json")
        << R"({"credentials":{"google":{"type":"api","key":"gk"},"cohere":{"type":"api","key":"ck"}}})";
    const auto free = registry::build_free_provider();
    const auto* free_provider = dynamic_cast<const FreeProvider*>(free.get());
    ASSERT_NE(free_provider, nullptr);
    std::vector<std::string> upstreams;
    for (const auto& entry : free_provider->entries())
        upstreams.push_back(std::string(entry.row.id) + "=" + std::string(entry.provider->id().str()));
    EXPECT_EQ(upstreams, (std::vector<std::string>{"google=google", "cohere=cohere"}));
}

}  // namespace
