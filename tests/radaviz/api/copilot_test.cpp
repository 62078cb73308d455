// GitHub Copilot: the Responses input conversion, option merge, answer reading and synthetic stream; the
// model rule, headers, discovery, health, both message paths and the fallback between them over loopback.
#include "fake_openai_server.hpp"
#include "fake_vendor_wire.hpp"

#include "radaviz/api/protocol/responses.hpp"
#include "radaviz/api/providers/copilot.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

using namespace radaviz::api;
using radaviz::core::ContentBlock;
using radaviz::core::ResponsesReasoningProvider;
using radaviz::core::Role;
using rudevezivi::test_support::FakeAnthropicServer;
using rudevezivi::test_support::FakeReply;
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

std::vector<ProviderResult<StreamEvent>> collect(ProviderStream& stream) {
    std::vector<ProviderResult<StreamEvent>> out;
    auto task = [&]() -> boost::asio::awaitable<void> {
        while (auto item = co_await stream->next())
            out.push_back(std::move(*item));
    };
    boost::asio::co_spawn(rudevezivi::runtime::global().executor(), task(), boost::asio::use_future).get();
    return out;
}

std::vector<ContentBlock> blocks_of(const std::vector<ProviderResult<StreamEvent>>& items, std::optional<StopReason>* stop = nullptr) {
    StreamBlockAccumulator accumulator;
    for (const auto& item : items)
        if (item) {
            accumulator.on_event(*item);
            if (const auto* d = item->as<StreamEvent::MessageDelta>(); d && d->stop_reason && stop)
                *stop = d->stop_reason;
        }
    return std::move(accumulator).finish_with_invalid_tools().first;
}

Message blocks(Role role, std::vector<ContentBlock> content) {
    Message message;
    message.role = role;
    message.content.value = std::move(content);
    return message;
}

ContentBlock reasoning(ResponsesReasoningProvider origin, std::string summary, std::optional<std::string> id = {},
                       std::optional<std::string> encrypted = {}) {
    return ContentBlock(ContentBlock::ResponsesReasoning{origin, std::move(id), std::move(summary), std::move(encrypted)});
}

ContentBlock tool_use(std::string id, std::string name, json input) {
    return ContentBlock(ContentBlock::ToolUse{std::move(id), std::move(name), std::move(input), std::nullopt});
}

ContentBlock result_of(std::string id, std::vector<ContentBlock> content) {
    ContentBlock::ToolResult result;
    result.tool_use_id = std::move(id);
    result.content.value = std::move(content);
    return ContentBlock(std::move(result));
}

ProviderRequest request_of(std::string model, std::vector<Message> messages) {
    ProviderRequest request;
    request.model = std::move(model);
    request.max_tokens = 300;
    request.messages = std::move(messages);
    return request;
}

TEST(ResponsesWire, InputItemsFollowTheConversation) {
    ContentBlock pdf(ContentBlock::Document{radaviz::core::DocumentSource{"base64", "application/pdf", "PDF", std::nullopt}, {}, {}, {}});
    ContentBlock::ToolResult flagged;
    flagged.tool_use_id = "c1";
    flagged.content.value = std::string("out");
    flagged.is_error = true;
    auto request = request_of(
        "gpt-5.4",
        {Message::user_text("hi"),
         blocks(Role::Assistant, {ContentBlock::text_block("a"), reasoning(ResponsesReasoningProvider::Copilot, "s1\n\ns2", "rs1", ""),
                                  reasoning(ResponsesReasoningProvider::Codex, "foreign"), tool_use("c1", "f", json("str")),
                                  ContentBlock::text_block("b")}),
         blocks(Role::User, {ContentBlock(flagged),
                             result_of("c2", {ContentBlock::text_block("x"), ContentBlock::text_block("y")}),
                             result_of("c3", {ContentBlock(ContentBlock::Image{{"base64", "image/png", "AA", std::nullopt}})}),
                             ContentBlock::text_block("see"), pdf,
                             ContentBlock(ContentBlock::Image{{"url", std::nullopt, std::nullopt, "https://i/x.png"}}),
                             ContentBlock(ContentBlock::Image{{"base64", std::nullopt, std::nullopt, std::nullopt}})}),
         blocks(Role::Assistant, {ContentBlock(ContentBlock::Thinking{"t", "s"}), pdf})});
    request.system = SystemPrompt{std::vector<SystemBlock>{}};
    const json items = json(responses::to_input(request, ResponsesReasoningProvider::Copilot));
    const json expected = json::parse(R"([
      {"role":"system","content":[{"type":"input_text","text":""}]},
      {"role":"user","content":[{"type":"input_text","text":"hi"}]},
      {"role":"assistant","content":[{"type":"output_text","text":"a"}]},
      {"type":"reasoning","summary":[{"type":"summary_text","text":"s1\n\ns2"}],"id":"rs1","encrypted_content":""},
      {"type":"function_call","call_id":"c1","name":"f","arguments":"\"str\""},
      {"role":"assistant","content":[{"type":"output_text","text":"b"}]},
      {"type":"function_call_output","call_id":"c1","output":"out"},
      {"type":"function_call_output","call_id":"c2","output":"x\ny"},
      {"type":"function_call_output","call_id":"c3","output":"[{\"source\":{\"data\":\"AA\",\"media_type\":\"image/png\",\"type\":\"base64\"},\"type\":\"image\"}]"},
      {"role":"user","content":[{"type":"input_text","text":"see"},
        {"type":"input_file","filename":"document-4.pdf","file_data":"data:application/pdf;base64,PDF"},
        {"type":"input_image","image_url":"https://i/x.png"},
        {"type":"input_image","image_url":"data:image/png;base64,"}]}
    ])");
    EXPECT_EQ(items, expected);
    const json codex = json(responses::to_input(request, ResponsesReasoningProvider::Codex));
    EXPECT_EQ(codex[3], json::parse(R"({"type":"reasoning","summary":[{"type":"summary_text","text":"foreign"}]})"));
}

TEST(ResponsesWire, OptionsAnswersAndTheSyntheticStream) {
    struct Case {
        const char* options;
        const char* expected;
    };
    const Case cases[] = {
        {R"("x")", R"({"model":"m","store":false})"},
        {R"({"reasoningSummary":"auto"})", R"({"model":"m","store":false,"reasoning":{"summary":"auto"}})"},
        {R"({"reasoningEffort":"high","textVerbosity":"low","include":["a"],"thinking_budget":9,"store":true,"temperature":null})",
         R"({"model":"m","store":true,"reasoning":{"effort":"high"},"text":{"verbosity":"low"},"include":["a"],"temperature":null})"},
    };
    for (const auto& c : cases) {
        json body{{"model", "m"}, {"store", false}};
        responses::apply_provider_options(body, json::parse(c.options));
        EXPECT_EQ(body, json::parse(c.expected)) << c.options;
    }

    const ProviderId id{"github-copilot"};
    auto answer = fake::responses_answer("resp_1", "gpt-5.4", "Hello", {{"call_9", "read", R"({"path":"a"})"}}, "thought", 20, 8, 5);
    answer["incomplete_details"] = {{"reason", "max_output_tokens"}};
    auto parsed = responses::parse_answer(answer, id, ResponsesReasoningProvider::Copilot, "No output");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->content,
              (std::vector<ContentBlock>{reasoning(ResponsesReasoningProvider::Copilot, "thought", "rs_resp_1", "enc-resp_1"),
                                         ContentBlock::text_block("Hello"), tool_use("call_9", "read", json{{"path", "a"}})}));
    EXPECT_EQ(parsed->stop_reason, (StopReason{StopReason::Kind::ToolUse, {}}));
    EXPECT_EQ(parsed->usage.cache_read_input_tokens, 5U);
    auto truncated = responses::parse_answer(
        json::parse(R"({"output":[{"type":"function_call","call_id":7,"id":"x","arguments":"{bad"}],"usage":{"input_tokens":-1}})"),
        id, ResponsesReasoningProvider::Copilot, "No output");
    EXPECT_EQ(truncated->content, std::vector<ContentBlock>{tool_use("", "", json::object())});
    EXPECT_EQ(truncated->id, "unknown");
    auto empty = responses::parse_answer(json::parse(R"({"output":[],"incomplete_details":{"reason":"content_filter"}})"), id,
                                         ResponsesReasoningProvider::Copilot, "No output");
    EXPECT_EQ(empty->stop_reason, (StopReason{StopReason::Kind::ContentFiltered, {}}));
    auto missing = responses::parse_answer(json::parse(R"({"id":"r"})"), id, ResponsesReasoningProvider::Copilot, "No output here");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "[github-copilot] Error: No output here");

    ProviderResponse two;
    two.id = "r";
    two.model = "m";
    two.content = {ContentBlock::text_block("hi"), tool_use("c", "f", json{{"a", 1}})};
    EXPECT_EQ(responses::SyntheticStream::events_of(two).size(), 9U);
    two.content = {ContentBlock::text_block(""), tool_use("c", "f", json::object())};
    for (const auto& event : responses::SyntheticStream::events_of(two))
        EXPECT_FALSE(event.is<StreamEvent::TextDelta>() || event.is<StreamEvent::InputJsonDelta>());
    two.content.clear();
    EXPECT_EQ(responses::SyntheticStream::events_of(two).size(), 3U);
}

TEST(CopilotRules, ResponsesChoiceImagesAndChatOptions) {
    const std::pair<const char*, bool> models[] = {
        {"gpt-5.4", true},      {"gpt-5", true},           {"GPT-5.4", true},  {"  gpt-5.1-codex ", true}, {"gpt-10", true},
        {"gpt-5-mini", false},  {"gpt-5-mini-2025-08-07", false}, {"gpt-4.1", false}, {"gpt-", false},
        {"gpt-x5", false},      {"gpt-99999999999", false}, {"o4-mini", false}, {"rurevo-sonnet-4.5", false}, {"", false},
    };
    for (const auto& [model, expected] : models)
        EXPECT_EQ(CopilotProvider::use_responses_api(model), expected) << model;
    const ContentBlock nested = result_of("t", {result_of("u", {ContentBlock(ContentBlock::Image{{"base64", "image/png", "A", {}}})})});
    EXPECT_TRUE(CopilotProvider::block_has_image(nested));
    EXPECT_FALSE(CopilotProvider::block_has_image(ContentBlock::text_block("![img](x.png)")));

    json body{{"top_p", 1}};
    CopilotProvider::apply_chat_provider_options(
        body, json{{"reasoningEffort", "low"}, {"reasoning_effort", "high"}, {"include", 1}, {"top_p", 0.5}, {"textVerbosity", "v"}});
    EXPECT_EQ(body, json::parse(R"({"top_p":0.5,"reasoning_effort":"high","verbosity":"v"})"));
    const auto models_list = CopilotProvider::hardcoded_models(ProviderId{"github-copilot"});
    ASSERT_EQ(models_list.size(), 11U);
    EXPECT_EQ(models_list[3].id, "gpt-4.1");
    EXPECT_EQ(models_list[3].context_window, 64000U);
}

TEST(CopilotHttp, ChatStreamHeadersAndReasoning) {
    FakeAnthropicServer server;
    const auto provider = CopilotProvider("ghu_token").with_base_url(server.base_url());
    std::string body = "event: ping\n: comment\n";
    body += "data: " + json{{"id", "c1"}, {"model", "gpt-4.1"}, {"choices", json::array({{{"index", 0}, {"delta", {{"reasoning_text", "plan"}, {"reasoning", "ignored"}}}}})}}.dump() + "\n\n";
    body += "data: " + json{{"choices", json::array({{{"index", 0}, {"delta", {{"content", "Hi"}, {"tool_calls", json::array({{{"index", 1}, {"id", "t2"}, {"function", {{"name", "g"}, {"arguments", "{}"}}}}, {{"index", 0}, {"id", "t1"}, {"function", {{"name", "f"}, {"arguments", "{\"a\":1}"}}}}})}}}}})}}.dump() + "\n\n";
    body += "data: " + json{{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}})}, {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 3}}}}.dump() + "\n\n";
    body += "data:[DONE]\n\n";
    server.enqueue(FakeReply::sse(body, 7));
    auto request = request_of("gpt-4.1", {Message::user_text("hi"), blocks(Role::Assistant, {ContentBlock::text_block("ok")}),
                                          blocks(Role::User, {result_of("x", {ContentBlock(ContentBlock::Image{{"base64", "image/png", "A", {}}})})})});
    request.provider_options = json{{"reasoningEffort", "low"}};
    auto opened = run(provider.create_message_stream(request));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    auto items = collect(*opened);
    std::optional<StopReason> stop;
    const auto got = blocks_of(items, &stop);
    EXPECT_EQ(got, (std::vector<ContentBlock>{ContentBlock(ContentBlock::Thinking{"plan", ""}), ContentBlock::text_block("Hi"),
                                              tool_use("t1", "f", json{{"a", 1}}), tool_use("t2", "g", json::object())}));
    EXPECT_EQ(stop, (StopReason{StopReason::Kind::ToolUse, {}}));
    std::vector<std::size_t> stops;
    for (const auto& item : items)
        if (const auto* s = item->as<StreamEvent::ContentBlockStop>())
            stops.push_back(s->index);
    EXPECT_EQ(stops, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_TRUE(items.back()->is<StreamEvent::MessageStop>());

    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.target, "/chat/completions");
    EXPECT_EQ(sent.header("authorization"), "Bearer ghu_token");
    EXPECT_EQ(sent.header("user-agent"), "radaviz/0.2.1");
    EXPECT_EQ(sent.header("openai-intent"), "conversation-edits");
    EXPECT_EQ(sent.header("x-initiator"), "user");
    EXPECT_EQ(sent.header("copilot-vision-request"), "true");
    EXPECT_EQ(sent.json().at("reasoning_effort"), "low");
    EXPECT_FALSE(sent.json().contains("stream_options"));

    server.enqueue(FakeReply::sse("data: " + json{{"choices", json::array({{{"delta", {{"content", "x"}}}}})}}.dump() + "\n\n"));
    auto cut = run(provider.create_message_stream(request_of("gpt-4o", {blocks(Role::Assistant, {ContentBlock::text_block("a")})})));
    ASSERT_TRUE(cut.has_value());
    auto cut_items = collect(*cut);
    ASSERT_FALSE(cut_items.back().has_value());
    EXPECT_EQ(cut_items.back().error().to_string(), "[github-copilot] Stream error: stream ended before a finish_reason or [DONE]");
    EXPECT_EQ(server.requests().back().header("x-initiator"), "agent");
    EXPECT_EQ(server.requests().back().header("copilot-vision-request"), "");
}

TEST(CopilotHttp, ResponsesPathAndItsFallback) {
    struct Case {
        const char* name;
        FakeReply refusal;
        bool falls_back;
    };
    const std::vector<Case> cases = {
        {"invalid request", FakeReply::json(400, json{{"error", {{"message", "unsupported parameter"}}}}), true},
        {"not found", FakeReply::json(404, json{{"error", {{"message", "model not supported via responses"}}}}), true},
        {"auth", FakeReply::json(401, json{{"error", {{"message", "bad token"}}}}), false},
        {"server", FakeReply::json(500, json{{"error", {{"message", "boom"}}}}), false},
        {"schema", FakeReply::json(400, json{{"error", {{"message", "Invalid schema for function 'read': 'uri' is not a valid format"}}}}), false},
    };
    for (const auto& c : cases) {
        FakeAnthropicServer server;
        const auto provider = CopilotProvider("ghu").with_base_url(server.base_url());
        server.enqueue(c.refusal);
        server.enqueue(FakeReply::json(200, fake::chat_completion("cc", "gpt-5.4", "from chat")));
        auto answer = run(provider.create_message(request_of("gpt-5.4", {Message::user_text("hi")})));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.falls_back ? 2U : 1U) << c.name;
        EXPECT_EQ(requests[0].target, "/responses") << c.name;
        EXPECT_EQ(requests[0].header("accept"), "application/json") << c.name;
        if (c.falls_back) {
            ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().to_string();
            EXPECT_EQ(requests[1].target, "/chat/completions") << c.name;
            EXPECT_EQ(answer->content, std::vector<ContentBlock>{ContentBlock::text_block("from chat")}) << c.name;
        } else {
            EXPECT_FALSE(answer.has_value()) << c.name;
        }
    }

    FakeAnthropicServer server;
    const auto provider = CopilotProvider("ghu").with_base_url(server.base_url());
    server.enqueue(FakeReply::json(200, fake::responses_answer("resp_2", "gpt-5.4", "Whole", {{"call_1", "read", R"({"p":1})"}}, "why")));
    auto request = request_of("gpt-5.4", {Message::user_text("hi")});
    request.system = SystemPrompt{std::string("sys")};
    request.tools = {ToolDefinition{"read", "Reads", json{{"type", "object"}}}};
    auto opened = run(provider.create_message_stream(request));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    std::optional<StopReason> stop;
    const auto got = blocks_of(collect(*opened), &stop);
    EXPECT_EQ(got, (std::vector<ContentBlock>{reasoning(ResponsesReasoningProvider::Copilot, "why", "rs_resp_2", "enc-resp_2"),
                                              ContentBlock::text_block("Whole"), tool_use("call_1", "read", json{{"p", 1}})}));
    EXPECT_EQ(stop, (StopReason{StopReason::Kind::ToolUse, {}}));
    const json sent = server.requests().at(0).json();
    EXPECT_EQ(sent.at("input")[0], json::parse(R"({"role":"system","content":[{"type":"input_text","text":"sys"}]})"));
    EXPECT_EQ(sent.at("max_output_tokens"), 300);
    EXPECT_EQ(sent.at("store"), false);
    EXPECT_EQ(sent.at("tools")[0].at("strict"), false);
    EXPECT_FALSE(sent.contains("instructions"));
}

TEST(CopilotHttp, DiscoveryAndHealth) {
    FakeAnthropicServer server;
    const auto provider = CopilotProvider("ghu").with_base_url(server.base_url());
    server.enqueue(FakeReply::json(200, json::parse(R"({"data":[
        {"id":"gpt-4.1","name":"GPT 4.1","capabilities":{"limits":{"max_context_window_tokens":111,"max_output_tokens":22}}},
        {"id":"hidden","model_picker_enabled":false},
        {"id":"embed","supported_endpoints":["/embeddings"]},
        {"id":"none","supported_endpoints":[]},
        {"id":"resp","supported_endpoints":["/responses"],"context_window":null,"capabilities":{"limits":{"max_prompt_tokens":5}}},
        {"id":7}
    ]})")));
    auto listed = run(provider.discover_models());
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2U);
    EXPECT_EQ((*listed)[0], (ModelInfo{"gpt-4.1", "github-copilot", "GPT 4.1", 111, 22, std::nullopt, std::nullopt}));
    EXPECT_EQ((*listed)[1], (ModelInfo{"resp", "github-copilot", "resp", 128000, 16384, std::nullopt, std::nullopt}));
    EXPECT_EQ(server.requests()[0].header("accept"), "application/json");

    server.enqueue(FakeReply::json(200, json{{"data", json::array()}}));
    EXPECT_EQ(run(provider.discover_models())->size(), 11U);
    server.enqueue(FakeReply::json(404, json::object()));
    EXPECT_EQ(run(provider.discover_models())->size(), 11U);
    server.enqueue(FakeReply::text(200, "nope"));
    auto bad = run(provider.discover_models());
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().to_string().starts_with("[github-copilot] Error: Failed to parse models JSON: "));

    struct Case {
        int status;
        ProviderStatus expected;
    };
    const Case cases[] = {{200, {ProviderStatus::Kind::Healthy, ""}},
                          {403, {ProviderStatus::Kind::Unavailable, "authentication failed \xE2\x80\x94 check GITHUB_TOKEN"}},
                          {404, {ProviderStatus::Kind::Degraded, "models endpoint returned 404 Not Found"}}};
    for (const auto& c : cases) {
        server.enqueue(FakeReply::json(c.status, json::object()));
        EXPECT_EQ(*run(provider.health_check()), c.expected) << c.status;
    }
}

}  // namespace
