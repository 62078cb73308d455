// The ChatGPT/Codex provider: the Responses body with the patch tool, the catalog, token rules, the
// event stream read at every split, and the provider over loopback HTTP (tokens refreshed once, one
// retry after a 401, tokens adopted from another process, the model list) and the Anthropic client's
// Codex route.
#include "fake_http_server.hpp"
#include "fake_vendor_wire.hpp"
#include "scoped_env.hpp"
#include "temp_home.hpp"

#include "radaviz/api/client.hpp"
#include "radaviz/api/codex_adapter.hpp"
#include "radaviz/api/providers/codex.hpp"
#include "radaviz/core/codex_tokens.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace radaviz::api;
using radaviz::core::CodexTokens;
using radaviz::core::ContentBlock;
using radaviz::core::ResponsesReasoningProvider;
using radaviz::core::Role;
using rudevezivi::test_support::FakeHttpServer;
using rudevezivi::test_support::ScopedEnv;
using rudevezivi::test_support::TempDir;
using nlohmann::json;
namespace fake = rudevezivi::test_support;
namespace net = rudevezivi::net;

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

std::vector<ProviderResult<StreamEvent>> collect(ProviderStream& stream) {
    std::vector<ProviderResult<StreamEvent>> out;
    auto task = [&]() -> boost::asio::awaitable<void> {
        while (auto item = co_await stream->next())
            out.push_back(std::move(*item));
    };
    boost::asio::co_spawn(rudevezivi::runtime::global().executor(), task(), boost::asio::use_future).get();
    return out;
}

template <class Items>
std::vector<ContentBlock> blocks_of(const Items& items, std::optional<StopReason>* stop = nullptr) {
    StreamBlockAccumulator accumulator;
    for (const auto& item : items)
        if (item) {
            accumulator.on_event(*item);
            if (const auto* d = item->template as<StreamEvent::MessageDelta>(); d && d->stop_reason && stop)
                *stop = d->stop_reason;
        }
    return std::move(accumulator).finish_with_invalid_tools().first;
}

BodyDecoder::Items feed_bytewise(BodyDecoder& decoder, const std::string& bytes) {
    BodyDecoder::Items out;
    bool ended = false;
    for (char c : bytes)
        if (!ended)
            ended = decoder.feed(std::string_view(&c, 1), out);
    if (!ended)
        decoder.finish(out);
    return out;
}

Message blocks(Role role, std::vector<ContentBlock> content) {
    Message message;
    message.role = role;
    message.content.value = std::move(content);
    return message;
}

ContentBlock tool_use(std::string id, std::string name, json input) {
    return ContentBlock(ContentBlock::ToolUse{std::move(id), std::move(name), std::move(input), std::nullopt});
}

ContentBlock tool_result(std::string id, std::string text) {
    ContentBlock::ToolResult result;
    result.tool_use_id = std::move(id);
    result.content.value = std::move(text);
    return ContentBlock(std::move(result));
}

ProviderRequest request_of(std::string model, std::vector<Message> messages) {
    ProviderRequest request;
    request.model = std::move(model);
    request.max_tokens = 500;
    request.messages = std::move(messages);
    return request;
}

std::string token_with(std::int64_t expires_in, const std::string& account = "acct-1") {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return fake::unsigned_jwt({{"exp", now + expires_in}, {"https://api.openai.com/auth", {{"chatgpt_account_id", account}}}});
}

const std::vector<ToolDefinition> engine_tools = {
    ToolDefinition{"ApplyPatch", "Applies a patch", json{{"type", "object"}, {"properties", {{"patch", {{"type", "string"}}}}}}},
    ToolDefinition{"Read", "Reads a file", json{{"type", "object"}}}};

// ---- body, catalog and rules -----------------------------------------------------------------------

TEST(CodexWire, BodyRelabelsFiltersAndRewritesPatchCalls) {
    auto request = request_of(
        "openai/gpt-5.4",
        {Message::user_text("fix it"),
         blocks(Role::Assistant,
                {ContentBlock(ContentBlock::ResponsesReasoning{ResponsesReasoningProvider::Codex, "rs1", "sum", "enc"}),
                 ContentBlock(ContentBlock::ResponsesReasoning{ResponsesReasoningProvider::Codex, "rs2", "no", ""}),
                 tool_use("c1", "ApplyPatch", json{{"patch", "*** Begin Patch\n*** End Patch\n"}}),
                 tool_use("c2", "ApplyPatch", json{{"diff", "x"}}), tool_use("c3", "Read", json{{"p", 1}})}),
         blocks(Role::User, {tool_result("c1", "done"), tool_result("c2", "bad"), tool_result("c3", "text")})});
    request.system = SystemPrompt{std::string("be careful")};
    request.tools = engine_tools;
    request.provider_options = json{{"reasoningEffort", "medium"}, {"include", {"reasoning.encrypted_content"}}, {"store", true}};
    const json body = CodexProvider::build_responses_body(request);
    const json expected_input = json::parse(R"([
      {"role":"developer","content":[{"type":"input_text","text":"be careful"}]},
      {"role":"user","content":[{"type":"input_text","text":"fix it"}]},
      {"type":"reasoning","summary":[{"type":"summary_text","text":"sum"}],"id":"rs1","encrypted_content":"enc"},
      {"type":"custom_tool_call","call_id":"c1","name":"apply_patch","input":"*** Begin Patch\n*** End Patch\n"},
      {"type":"function_call","call_id":"c2","name":"ApplyPatch","arguments":"{\"diff\":\"x\"}"},
      {"type":"function_call","call_id":"c3","name":"Read","arguments":"{\"p\":1}"},
      {"type":"custom_tool_call_output","call_id":"c1","output":"done"},
      {"type":"function_call_output","call_id":"c2","output":"bad"},
      {"type":"function_call_output","call_id":"c3","output":"text"}
    ])");
    EXPECT_EQ(body.at("input"), expected_input);
    EXPECT_EQ(body.at("tools")[0].at("type"), "custom");
    EXPECT_EQ(body.at("tools")[0].at("format").at("definition").get<std::string>().size(), 578U);
    EXPECT_EQ(body.at("tools")[0].at("description").get<std::string>().size(), 108U);
    EXPECT_EQ(body.at("tools")[1], json::parse(R"({"type":"function","name":"Read","description":"Reads a file","parameters":{"type":"object"},"strict":false})"));
    EXPECT_EQ(body.at("store"), true);
    EXPECT_EQ(body.at("reasoning"), json::parse(R"({"effort":"medium"})"));
    EXPECT_EQ(body.at("model"), "openai/gpt-5.4");
    EXPECT_FALSE(body.contains("max_output_tokens"));

    const std::pair<const char*, bool> models[] = {{"gpt-5", true},         {"x/gpt-6.1", true}, {"my-codex-model", true},
                                                   {"gpt-4.1", false},      {"o-gpt-5", false},  {"gpt-", false}};
    for (const auto& [model, custom] : models) {
        auto plain = request_of(model, {Message::user_text("x")});
        plain.tools = engine_tools;
        EXPECT_EQ(CodexProvider::build_responses_body(plain).at("tools")[0].at("type"), custom ? "custom" : "function") << model;
    }
    EXPECT_FALSE(CodexProvider::build_responses_body(request_of("gpt-5", {})).contains("tools"));
    EXPECT_EQ(codex::custom_tool_name("apply_patch"), "ApplyPatch");
    EXPECT_EQ(codex::custom_tool_name("Apply_Patch"), "Apply_Patch");
}

TEST(CodexWire, CatalogEntriesUrlsAndTheTrimOfInclude) {
    const json document = json::parse(R"({"models":[
      {"slug":"gpt-5.4","display_name":"GPT-5.4","context_window":272000,"supported_in_api":true,"visibility":"list",
       "supported_reasoning_levels":[{"effort":"low"},{"effort":"high"}]},
      {"slug":"gpt-5.4-mini","display_name":null,"supported_in_api":true,"visibility":"list","supported_reasoning_levels":[]},
      {"slug":"hidden","supported_in_api":true,"visibility":"List"},
      {"slug":"lite","supported_in_api":true,"visibility":"list","use_responses_lite":true},
      {"slug":"no-api","visibility":"list"},
      {"slug":"bad","supported_in_api":true,"visibility":"list","context_window":"big"},
      ["positional","Positional",1000,1,true,"list",false,[["low"]]],
      ["too","many",null,null,true,"list",false,[],"extra"]
    ]})");
    const auto models = codex::parse_codex_catalog(document);
    std::vector<std::string> slugs;
    for (const auto& model : models)
        slugs.push_back(model.slug);
    EXPECT_EQ(slugs, (std::vector<std::string>{"gpt-5.4", "gpt-5.4-mini", "positional"}));
    EXPECT_EQ(models[2].supported_reasoning_levels, std::vector<codex::CodexReasoningLevel>{{"low"}});
    EXPECT_TRUE(codex::parse_codex_catalog(json::parse(R"({"models":{}})")).empty());

    EXPECT_EQ(codex::catalog_url("https://chatgpt.com/backend-api/codex/responses"),
              "https://chatgpt.com/backend-api/codex/models?client_version=0.124.0");
    EXPECT_EQ(codex::catalog_url("https://h/x/responses/"), "https://h/x/responses/models?client_version=0.124.0");

    codex::set_live_catalog(models);
    EXPECT_EQ(codex::codex_catalog_lookup("openai/gpt-5.4")->display_name, std::optional<std::string>("GPT-5.4"));
    EXPECT_FALSE(codex::codex_catalog_lookup("gpt-9").has_value());
    for (const auto& [model, keeps] : std::vector<std::pair<std::string, bool>>{{"gpt-5.4-mini", false}, {"gpt-5.4", true}, {"gpt-7", true}}) {
        auto request = request_of(model, {Message::user_text("x")});
        request.provider_options = json{{"include", {"reasoning.encrypted_content"}}};
        EXPECT_EQ(CodexProvider::build_responses_body(request).contains("include"), keeps) << model;
    }
}

TEST(CodexWire, RefreshFailuresRateLimitsAndErrorMessages) {
    struct Refusal {
        std::uint16_t status;
        const char* text;
        bool permanent;
    };
    const Refusal refusals[] = {
        {400, R"({"error":"invalid_grant"})", true},           {400, R"({"error":{"code":"REFRESH_TOKEN_REUSED"}})", true},
        {400, R"({"error":{"code":7},"code":"invalid_grant"})", false}, {401, R"({"error":"whatever"})", true},
        {401, "not json", true},                               {500, "not json", false},
        {400, R"({"code":"refresh_token_expired"})", true},    {400, R"({"error":"other"})", false},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(codex::is_permanent_refresh_failure(r.status, r.text), r.permanent) << r.status << " " << r.text;

    struct Limits {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<RateLimits> expected;
    };
    const std::vector<Limits> limits = {
        {{{"X-Codex-Primary-Used-Percent", " 42.5 "}}, RateLimits{42.5F, std::nullopt}},
        {{{"x-codex-primary-used-percent", "NaN"}, {"x-codex-secondary-used-percent", "7"}}, RateLimits{std::nullopt, 7.0F}},
        {{{"x-codex-primary-used-percent", "inf"}, {"x-codex-secondary-used-percent", "abc"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& l : limits) {
        net::HttpHeaders headers;
        for (const auto& [name, value] : l.headers)
            headers.add(name, value);
        EXPECT_EQ(CodexProvider::parse_rate_limits(headers), l.expected);
    }
    EXPECT_EQ(codex::extract_stream_error_message(json::parse(R"({"response":{"error":{"message":"quota"}}})")), "quota");
    EXPECT_EQ(codex::extract_stream_error_message(json::parse(R"({"message":""})")), "");
    EXPECT_EQ(codex::extract_stream_error_message(json::parse(R"({"code":1})")), R"({"code":1})");

    auto answer = CodexProvider::parse_responses_response(
        ProviderId{"codex"},
        json::parse(R"({"output":[{"type":"custom_tool_call","id":"x","name":"apply_patch","input":"P"},
                                  {"type":"function_call","call_id":5,"id":"y","arguments":"{bad"}],
                        "incomplete_details":{"reason":"max_output_tokens"},"usage":{"input_tokens":3,"input_tokens_details":{"cached_tokens":2}}})"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->id, "unknown");
    EXPECT_EQ(answer->model, "gpt-5.5");
    EXPECT_EQ(answer->content, (std::vector<ContentBlock>{tool_use("x", "ApplyPatch", json{{"patch", "P"}}), tool_use("", "", json::object())}));
    EXPECT_EQ(answer->stop_reason, (StopReason{StopReason::Kind::ToolUse, {}}));
    EXPECT_EQ(answer->usage.cache_read_input_tokens, 0U);
}

// ---- the event stream --------------------------------------------------------------------------------

TEST(CodexStream, AnswersDecodeAtEverySplit) {
    const std::string body = fake::codex_stream("resp_1", "gpt-5.4", "Hello there",
                                                {{"call_1", "Read", R"({"path":"a.txt"})"}, {"call_2", "apply_patch", "*** Begin Patch\n"}},
                                                "Thinking \xC3\xA9 hard", 30, 9);
    codex::SseDecoder decoder(ProviderId{"codex"}, StreamEvent{StreamEvent::RateLimitsUpdate{RateLimits{10.0F, std::nullopt}}});
    const auto items = feed_bytewise(decoder, body);
    ASSERT_FALSE(items.empty());
    EXPECT_TRUE(items.front()->is<StreamEvent::RateLimitsUpdate>());
    ASSERT_TRUE(items[1]->is<StreamEvent::MessageStart>());
    EXPECT_EQ(items[1]->as<StreamEvent::MessageStart>()->id, "resp_1");
    for (const auto& item : items)
        ASSERT_TRUE(item.has_value()) << item.error().to_string();
    std::optional<StopReason> stop;
    const auto got = blocks_of(items, &stop);
    EXPECT_EQ(got, (std::vector<ContentBlock>{
                       ContentBlock(ContentBlock::ResponsesReasoning{ResponsesReasoningProvider::Codex, "rs_resp_1",
                                                                     "Thinking \xC3\xA9 hard", "enc-resp_1"}),
                       ContentBlock::text_block("Hello there"), tool_use("call_1", "Read", json{{"path", "a.txt"}}),
                       tool_use("call_2", "ApplyPatch", json{{"patch", "*** Begin Patch\n"}})}));
    EXPECT_EQ(stop, (StopReason{StopReason::Kind::ToolUse, {}}));
    EXPECT_TRUE(items.back()->is<StreamEvent::MessageStop>());
}

TEST(CodexStream, ErrorsAndEdges) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: no error item
    };
    const std::vector<Case> cases = {
        {"failed event", "event: response.failed\ndata: {\"response\":{\"error\":{\"message\":\"usage limit\"}}}\n\n",
         "[codex] Stream error: usage limit"},
        {"bad json", "data: {nope\n\n", "[codex] Stream error: Failed to parse Codex stream JSON: "},
        {"cut short", "data: {\"type\":\"response.created\",\"response\":{\"id\":\"r\"}}\n\ndata: [DONE]\n\n",
         "[codex] Stream error: Codex stream ended before response.completed"},
        {"completed without response", "data: {\"type\":\"response.completed\"}\n\n",
         "[codex] Stream error: Codex stream ended before response.completed"},
    };
    for (const auto& c : cases) {
        codex::SseDecoder decoder(ProviderId{"codex"}, std::nullopt);
        const auto items = feed_bytewise(decoder, c.body);
        ASSERT_FALSE(items.empty()) << c.name;
        ASSERT_FALSE(items.back().has_value()) << c.name;
        EXPECT_TRUE(items.back().error().to_string().starts_with(c.error)) << c.name << ": " << items.back().error().to_string();
    }
    // Blocks still open at completion stop in ascending order, thinking first; a later summary part
    // adds two line feeds.
    const std::string body = fake::codex_sse({
        json{{"type", "response.output_text.delta"}, {"output_index", 3}, {"delta", "x"}},
        json{{"type", "response.output_text.delta"}, {"output_index", 1}, {"delta", ""}},
        json{{"type", "response.reasoning_summary_part.added"}, {"output_index", 0}, {"summary_index", 1}},
        json{{"type", "response.completed"}, {"response", {{"id", "r"}, {"output", json::array()}}}},
    });
    codex::SseDecoder decoder(ProviderId{"codex"}, std::nullopt);
    const auto items = feed_bytewise(decoder, body);
    std::vector<std::size_t> stops;
    std::vector<std::string> thinking;
    std::size_t text_deltas = 0;
    for (const auto& item : items) {
        ASSERT_TRUE(item.has_value());
        if (const auto* s = item->as<StreamEvent::ContentBlockStop>())
            stops.push_back(s->index);
        if (const auto* t = item->as<StreamEvent::ThinkingDelta>())
            thinking.push_back(t->thinking);
        text_deltas += item->is<StreamEvent::TextDelta>() ? 1 : 0;
    }
    EXPECT_EQ(stops, (std::vector<std::size_t>{0, 1, 3}));
    EXPECT_EQ(thinking, std::vector<std::string>{"\n\n"});
    EXPECT_EQ(text_deltas, 1U);
    EXPECT_EQ(items.back()->as<StreamEvent::MessageStop>() != nullptr, true);
}

// ---- over HTTP -----------------------------------------------------------------------------------

// A loopback backend and sign-in server, with the engine home in a temporary folder.
struct Backend {
    TempDir home;
    ScopedEnv env;
    FakeHttpServer server;
    Backend() {
        env.set("RADAVIZ_HOME", home.path().string())
            .set("RADAVIZ_CODEX_BASE_URL", server.base_url())
            .set("RADAVIZ_CODEX_AUTH_URL", server.base_url())
            .set("RADAVIZ_CODEX_CLIENT_ID", "client-test");
        server.respond("GET", "/backend-api/codex/models", 200,
                       R"({"models":[{"slug":"gpt-5.4","supported_in_api":true,"visibility":"list","supported_reasoning_levels":[{"effort":"low"}]}]})");
    }
    std::vector<fake::RecordedRequest> posts(std::string_view path) const {
        std::vector<fake::RecordedRequest> out;
        for (auto& request : server.requests())
            if (request.method == "POST" && request.path == path)
                out.push_back(request);
        return out;
    }
};

net::HttpServerResponse sse_response(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::HttpServerResponse response;
    response.status = 200;
    response.headers.add("Content-Type", "text/event-stream");
    for (const auto& [name, value] : headers)
        response.headers.add(name, value);
    response.body = std::move(body);
    return response;
}

net::HttpServerResponse status_response(int status, std::string body) {
    net::HttpServerResponse response;
    response.status = status;
    response.headers.add("Content-Type", "application/json");
    response.body = std::move(body);
    return response;
}

TEST(CodexHttp, StreamsWithAccountHeadersAndLoadsTheCatalogOnce) {
    Backend backend;
    const std::string token = token_with(3600);
    backend.server.respond_sequence("POST", "/backend-api/codex/responses",
                                    {sse_response(fake::codex_stream("resp_a", "gpt-5.4", "Hi there"),
                                                  {{"x-codex-primary-used-percent", "12.5"}}),
                                     status_response(200, fake::responses_answer("resp_b", "gpt-5.4", "Whole").dump())});
    const CodexProvider provider(CodexTokens{token, std::string("rt"), std::nullopt, std::nullopt});
    EXPECT_EQ(provider.account_id(), std::optional<std::string>("acct-1"));
    auto request = request_of("gpt-5.4", {Message::user_text("hi")});
    request.provider_options = json{{"stream", false}, {"prompt_cache_key", "conv-9"}};
    auto opened = run(provider.create_message_stream(request));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    const auto items = collect(*opened);
    ASSERT_FALSE(items.empty());
    ASSERT_TRUE(items.front()->is<StreamEvent::RateLimitsUpdate>());
    EXPECT_EQ(items.front()->as<StreamEvent::RateLimitsUpdate>()->limits, (RateLimits{12.5F, std::nullopt}));
    EXPECT_EQ(blocks_of(items), std::vector<ContentBlock>{ContentBlock::text_block("Hi there")});
    auto whole = run(provider.create_message(request_of("gpt-5.4", {Message::user_text("again")})));
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    EXPECT_EQ(whole->content, std::vector<ContentBlock>{ContentBlock::text_block("Whole")});
    EXPECT_FALSE(whole->rate_limits.has_value());

    const auto posts = backend.posts("/backend-api/codex/responses");
    ASSERT_EQ(posts.size(), 2U);
    EXPECT_EQ(posts[0].header("authorization"), "Bearer " + token);
    EXPECT_EQ(posts[0].header("chatgpt-account-id"), "acct-1");
    EXPECT_EQ(posts[0].header("user-agent"), "radaviz/0.2.1");
    EXPECT_EQ(posts[0].header("session-id"), "conv-9");
    EXPECT_EQ(posts[0].header("accept"), "text/event-stream");
    EXPECT_EQ(json::parse(posts[0].body).at("stream"), true);
    EXPECT_EQ(posts[1].header("accept"), "application/json");
    EXPECT_FALSE(json::parse(posts[1].body).contains("stream"));
    std::size_t catalog_requests = 0;
    for (const auto& r : backend.server.requests())
        if (r.path == "/backend-api/codex/models") {
            ++catalog_requests;
            EXPECT_EQ(r.query, "client_version=0.124.0");
            EXPECT_EQ(r.header("session-id"), "");
        }
    EXPECT_LE(catalog_requests, 1U);  // once per process, whichever test came first
}

TEST(CodexHttp, ExpiringTokensAreRefreshedOnceAndSaved) {
    Backend backend;
    const std::string fresh = token_with(7200, "acct-2");
    backend.server.respond("POST", "/oauth/token", 200,
                           json{{"access_token", fresh}, {"refresh_token", "rt-2"}, {"expires_in", 3600}}.dump());
    backend.server.respond("POST", "/backend-api/codex/responses", 200, fake::responses_answer("r", "gpt-5.4", "ok").dump());
    const std::string old = token_with(300);
    const CodexProvider provider(CodexTokens{old, std::string("rt-1"), std::nullopt, std::nullopt});
    EXPECT_TRUE(provider.token_state().expiring);
    // Two requests at once: one refresh between them.
    auto first = std::async(std::launch::async, [&] { return run(provider.create_message(request_of("gpt-5.4", {Message::user_text("a")}))); });
    auto second = std::async(std::launch::async, [&] { return run(provider.create_message(request_of("gpt-5.4", {Message::user_text("b")}))); });
    ASSERT_TRUE(first.get().has_value());
    ASSERT_TRUE(second.get().has_value());
    const auto refreshes = backend.posts("/oauth/token");
    ASSERT_EQ(refreshes.size(), 1U);
    EXPECT_EQ(json::parse(refreshes[0].body),
              json::parse(R"({"client_id":"client-test","grant_type":"refresh_token","refresh_token":"rt-1"})"));
    EXPECT_EQ(refreshes[0].header("authorization"), "");
    for (const auto& post : backend.posts("/backend-api/codex/responses")) {
        EXPECT_EQ(post.header("authorization"), "Bearer " + fresh);
        EXPECT_EQ(post.header("chatgpt-account-id"), "acct-2");
    }
    const auto saved = radaviz::core::oauth_config::get_codex_tokens();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->access_token, fresh);
    EXPECT_EQ(saved->refresh_token, std::optional<std::string>("rt-2"));
    EXPECT_TRUE(saved->expires_at.has_value());

    // Another provider with the old token adopts the saved one without a second refresh.
    const CodexProvider other(CodexTokens{old, std::string("rt-1"), std::nullopt, std::nullopt});
    EXPECT_EQ(run(other.access_token()).value(), fresh);
    EXPECT_EQ(backend.posts("/oauth/token").size(), 1U);
    // A token without a known expiry is never refreshed ahead of time.
    const CodexProvider opaque(CodexTokens{"opaque", std::string("rt"), std::nullopt, std::nullopt});
    EXPECT_EQ(run(opaque.access_token()).value(), "opaque");
}

TEST(CodexHttp, RejectedTokenIsRefreshedAndRetriedOnce) {
    struct Case {
        const char* name;
        std::vector<net::HttpServerResponse> answers;
        std::optional<std::string> refresh_token;
        std::size_t posts;
        bool ok;
    };
    const auto unauthorized = [] { return status_response(401, R"({"error":{"message":"token expired"}})"); };
    const auto ok = [] { return status_response(200, fake::responses_answer("r", "gpt-5.4", "fine").dump()); };
    std::vector<Case> cases;
    cases.push_back({"401 then ok", {unauthorized(), ok()}, std::string("rt"), 2, true});
    cases.push_back({"401 twice", {unauthorized(), unauthorized()}, std::string("rt"), 2, false});
    cases.push_back({"401 without refresh token", {unauthorized(), ok()}, std::nullopt, 1, false});
    for (auto& c : cases) {
        Backend backend;
        const std::string renewed = token_with(7200, "acct-3");
        backend.server.respond("POST", "/oauth/token", 200, json{{"access_token", renewed}}.dump());
        backend.server.respond_sequence("POST", "/backend-api/codex/responses", std::move(c.answers));
        const std::string current = token_with(7200);
        const CodexProvider provider(CodexTokens{current, c.refresh_token, std::nullopt, std::nullopt});
        auto answer = run(provider.create_message(request_of("gpt-5.4", {Message::user_text("x")})));
        EXPECT_EQ(answer.has_value(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_TRUE(answer.error().is<ProviderError::AuthFailed>()) << c.name << ": " << answer.error().to_string();
        }
        const auto posts = backend.posts("/backend-api/codex/responses");
        ASSERT_EQ(posts.size(), c.posts) << c.name;
        EXPECT_EQ(posts[0].header("authorization"), "Bearer " + current) << c.name;
        if (c.posts == 2) {
            EXPECT_EQ(posts[1].header("authorization"), "Bearer " + renewed) << c.name;
            EXPECT_EQ(posts[1].header("chatgpt-account-id"), "acct-3") << c.name;
            EXPECT_EQ(posts[1].body, posts[0].body) << c.name;
        }
    }
}

TEST(CodexHttp, RefreshFailuresModelsAndHealth) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"revoked", 400, R"({"error":"invalid_grant"})",
         "[codex] Authentication failed: Codex refresh token was rejected (expired, revoked, or already used); run /connect to sign in again"},
        {"server", 500, "oops", "[codex] Error 500: Token refresh failed (HTTP 500)"},
        {"empty token", 200, R"({"access_token":""})", "[codex] Error 200: Token refresh response missing access_token"},
    };
    for (const auto& c : cases) {
        Backend backend;
        backend.server.respond("POST", "/oauth/token", c.status, c.body);
        const CodexProvider provider(CodexTokens{token_with(10), std::string("rt"), std::nullopt, std::nullopt});
        auto answer = run(provider.create_message(request_of("gpt-5.4", {Message::user_text("x")})));
        ASSERT_FALSE(answer.has_value()) << c.name;
        EXPECT_EQ(answer.error().to_string(), c.error) << c.name;
        EXPECT_TRUE(backend.posts("/backend-api/codex/responses").empty()) << c.name;
    }

    Backend backend;
    FakeHttpServer catalog;
    catalog.respond("GET", "/backend-api/codex/models", 200,
                    R"({"models":[{"slug":"gpt-5.4","supported_in_api":true,"visibility":"list"},
                                  {"slug":"twice","slug":"again","supported_in_api":true,"visibility":"list"},
                                  {"slug":"levels","supported_in_api":true,"visibility":"list","supported_reasoning_levels":[{"effort":"a","effort":"b"}]}]})");
    backend.env.set("RADAVIZ_CODEX_BASE_URL", catalog.base_url());
    const CodexProvider provider(CodexTokens{token_with(3600), std::nullopt, std::nullopt, std::nullopt});
    auto listed = run(provider.discover_models());
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1U);
    EXPECT_EQ((*listed)[0], (ModelInfo{"gpt-5.4", "codex", "gpt-5.4", 400000, 128000, std::nullopt, std::nullopt}));
    FakeHttpServer closed_catalog;
    closed_catalog.respond("GET", "/backend-api/codex/models", 403, R"({"models":[]})");
    backend.env.set("RADAVIZ_CODEX_BASE_URL", closed_catalog.base_url());
    const CodexProvider refused(CodexTokens{token_with(3600), std::nullopt, std::nullopt, std::nullopt});
    auto builtin = run(refused.discover_models());
    ASSERT_EQ(builtin->size(), 4U);
    EXPECT_EQ((*builtin)[0].id, "gpt-5.5");
    EXPECT_EQ((*builtin)[0].max_output_tokens, 128000U);

    using K = ProviderStatus::Kind;
    EXPECT_EQ(run(CodexProvider(CodexTokens{"", {}, {}, {}}).health_check())->kind, K::Unavailable);
    EXPECT_EQ(run(CodexProvider(CodexTokens{token_with(-10), std::string("rt"), {}, {}}).health_check())->kind, K::Healthy);
    EXPECT_EQ(*run(CodexProvider(CodexTokens{token_with(-10), std::nullopt, {}, {}}).health_check()),
              (ProviderStatus{K::Unavailable, "Codex access token expired and no refresh token \xE2\x80\x94 re-run /connect"}));
    EXPECT_FALSE(CodexProvider::from_stored().has_value());  // nothing stored in this home
}

TEST(CodexHttp, AnthropicClientRouteSendsAResponsesBody) {
    Backend backend;
    backend.server.respond("POST", "/backend-api/codex/responses", 200,
                           fake::responses_answer("resp_z", "gpt-5.4", "Summary of the page", {}, std::nullopt, 40, 6).dump());
    ClientConfig config = ClientConfig::defaults();
    config.api_key = token_with(3600, "acct-9");
    config.codex_account = true;
    auto client = AnthropicClient::create(config);
    ASSERT_TRUE(client.has_value());
    CreateMessageRequest request;
    request.model = "gpt-5.4";
    request.max_tokens = 100;
    request.system = SystemPrompt{std::string("Summarise.")};
    request.messages = {ApiMessage{"User", json("the page text")},
                        ApiMessage{"assistant", json::array({{{"type", "text"}, {"text", "ok"}}})},
                        ApiMessage{"user", json("shorter")}};
    auto answer = run(client->create_message(request));
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_EQ(answer->content, std::vector<json>{json({{"type", "text"}, {"text", "Summary of the page"}})});
    EXPECT_EQ(answer->stop_reason, std::optional<std::string>("end_turn"));
    EXPECT_EQ(answer->usage.input_tokens, 40U);
    EXPECT_TRUE(answer->id.starts_with("msg_"));
    const auto posts = backend.posts("/backend-api/codex/responses");
    ASSERT_EQ(posts.size(), 1U);
    const json sent = json::parse(posts[0].body);
    EXPECT_FALSE(sent.contains("messages"));
    EXPECT_EQ(sent.at("input"), json::parse(R"([
      {"role":"developer","content":[{"type":"input_text","text":"Summarise."}]},
      {"role":"user","content":[{"type":"input_text","text":"the page text"}]},
      {"role":"assistant","content":[{"type":"output_text","text":"ok"}]},
      {"role":"user","content":[{"type":"input_text","text":"shorter"}]}])"));
    EXPECT_EQ(posts[0].header("authorization"), "Bearer " + config.api_key);
    EXPECT_EQ(posts[0].header("chatgpt-account-id"), "acct-9");

    const auto parsed = codex_adapter::parse_responses_answer(json::parse(R"({"output":[],"incomplete_details":{"reason":"max_output_tokens"}})"));
    EXPECT_EQ(parsed.stop_reason, "max_tokens");
    EXPECT_EQ(parsed.text, "");
}

}  // namespace
