// The Chat Completions wire format: conversations and tools into request messages, complete answers,
// usage and finish reasons back, and provider options laid over request bodies.
#include "radaviz/api/providers/openai.hpp"
#include "radaviz/api/providers/request_options.hpp"

#include <gtest/gtest.h>

using namespace radaviz::api;
using radaviz::core::ContentBlock;
using radaviz::core::ImageSource;
using radaviz::core::Role;
using radaviz::core::ToolResultContent;
using nlohmann::json;

namespace {

Message assistant(std::vector<ContentBlock> blocks) { return Message{Role::Assistant, {std::move(blocks)}, {}, {}, {}}; }
Message user(std::vector<ContentBlock> blocks) { return Message{Role::User, {std::move(blocks)}, {}, {}, {}}; }
ContentBlock text(std::string t) { return ContentBlock::text_block(std::move(t)); }
ContentBlock tool_use(std::string id, std::string name, json input) {
    return ContentBlock(ContentBlock::ToolUse{std::move(id), std::move(name), std::move(input), "sig"});
}
ContentBlock tool_result(std::string id, ToolResultContent content) {
    return ContentBlock(ContentBlock::ToolResult{std::move(id), std::move(content), true});
}

json messages_of(const std::vector<Message>& messages, std::optional<SystemPrompt> system = std::nullopt) {
    return json(OpenAiProvider::to_openai_messages(messages, system));
}

TEST(ChatWireMessages, ConversationsBecomeChatMessages) {
    struct Case {
        const char* name;
        std::vector<Message> messages;
        std::optional<SystemPrompt> system;
        json expected;
    };
    const std::vector<Case> cases = {
        {"thinking is dropped and content is null without text",
         {assistant({ContentBlock(ContentBlock::Thinking{"secret", "s"}), tool_use("c1", "read", json{{"p", 1}})})},
         std::nullopt,
         json::array({{{"role", "assistant"},
                       {"content", nullptr},
                       {"tool_calls",
                        json::array({{{"id", "c1"},
                                      {"type", "function"},
                                      {"function", {{"name", "read"}, {"arguments", "{\"p\":1}"}}}}})}}})},
        {"assistant texts join with nothing between",
         {assistant({text("Hel"), text("lo")})},
         std::nullopt,
         json::array({{{"role", "assistant"}, {"content", "Hello"}}})},
        {"a tool result splits the user's parts",
         {user({text("A"), tool_result("t1", {std::string("R")}), text("B")})},
         std::nullopt,
         json::array({{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "A"}}})}},
                      {{"role", "tool"}, {"tool_call_id", "t1"}, {"content", "R"}},
                      {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "B"}}})}}})},
        {"only thinking writes nothing; blocks of a system prompt join with line feeds",
         {user({ContentBlock(ContentBlock::Thinking{"x", ""})})},
         SystemPrompt{std::vector<SystemBlock>{{"text", "x", CacheControl{}}, {"text", "y", std::nullopt}}},
         json::array({{{"role", "system"}, {"content", "x\ny"}}})},
        {"images: a URL wins, else a data URL with image/png by default",
         {user({ContentBlock(ContentBlock::Image{ImageSource{"base64", std::nullopt, "QUJD", std::nullopt}}),
                ContentBlock(ContentBlock::Image{ImageSource{"url", "image/jpeg", "QUJD", "https://x/y.jpg"}})})},
         std::nullopt,
         json::array({{{"role", "user"},
                       {"content", json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,QUJD"}}}},
                                                {{"type", "image_url"}, {"image_url", {{"url", "https://x/y.jpg"}}}}})}}})},
        {"tool results keep only their texts; the assistant's results follow it",
         {assistant({tool_use("c2", "grep", json::object()),
                     tool_result("c2", {std::vector<ContentBlock>{
                                           text("a"), ContentBlock(ContentBlock::Image{ImageSource{"base64", {}, "AA", {}}}),
                                           text("b")}})})},
         std::nullopt,
         json::array({{{"role", "assistant"},
                       {"content", nullptr},
                       {"tool_calls", json::array({{{"id", "c2"},
                                                    {"type", "function"},
                                                    {"function", {{"name", "grep"}, {"arguments", "{}"}}}}})}},
                      {{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "a\nb"}}})},
        {"plain texts stay plain, empty included",
         {Message{Role::Assistant, {std::string("")}, {}, {}, {}}, Message::user_text("hi")},
         SystemPrompt{std::string("")},
         json::array({{{"role", "system"}, {"content", ""}},
                      {{"role", "assistant"}, {"content", ""}},
                      {{"role", "user"}, {"content", "hi"}}})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messages_of(c.messages, c.system), c.expected) << c.name;
}

TEST(ChatWireMessages, ToolsKeepOrderAndEmptyDescriptions) {
    const std::vector<ToolDefinition> tools = {{"b", "", json{{"type", "object"}}}, {"a", "does a", json{{"type", "object"}}}};
    const json out = json(OpenAiProvider::to_openai_tools("no-dialect", tools));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (json{{"type", "function"},
                            {"function", {{"name", "b"}, {"description", ""}, {"parameters", {{"type", "object"}}}}}}));
    EXPECT_EQ(out[1]["function"]["name"], "a");
}

TEST(ChatWireResponse, CompleteAnswersBecomeResponses) {
    const ProviderId id{"openai"};
    const json body = {{"id", "r1"},
                       {"model", "m"},
                       {"choices", json::array({{{"message",
                                                  {{"content", "hi"},
                                                   {"tool_calls", json::array({{{"id", "t"},
                                                                                {"function", {{"name", "n"}, {"arguments", "{bad"}}}},
                                                                               {{"function", {{"name", "m"}}}}})}}},
                                                 {"finish_reason", "tool_calls"}}})},
                       {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 7}, {"prompt_tokens_details", {{"cached_tokens", 30}}}}}};
    auto response = OpenAiProvider::parse_non_streaming_response(body, id);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->id, "r1");
    ASSERT_EQ(response->content.size(), 3u);
    EXPECT_EQ(response->content[0], ContentBlock::text_block("hi"));
    EXPECT_EQ(response->content[1], ContentBlock(ContentBlock::ToolUse{"t", "n", json::object(), std::nullopt}));
    EXPECT_EQ(response->content[2], ContentBlock(ContentBlock::ToolUse{"", "m", json::object(), std::nullopt}));
    EXPECT_EQ(response->stop_reason.kind, StopReason::Kind::ToolUse);
    EXPECT_EQ(response->usage.input_tokens, 70u);
    EXPECT_EQ(response->usage.cache_read_input_tokens, 30u);

    auto empty = OpenAiProvider::parse_non_streaming_response(
        json{{"choices", json::array({{{"message", {{"content", ""}}}}})}}, id);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->id, "unknown");
    EXPECT_TRUE(empty->content.empty());
    EXPECT_EQ(empty->stop_reason.kind, StopReason::Kind::EndTurn);

    const std::vector<std::pair<json, std::string>> failures = {
        {json::object(), "[openai] Error: No choices in response"},
        {json{{"choices", json::array()}}, "[openai] Error: No choices in response"},
        {json{{"choices", json::array({json::object()})}}, "[openai] Error: No message in choice"},
    };
    for (const auto& [input, text] : failures) {
        auto failed = OpenAiProvider::parse_non_streaming_response(input, id);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().to_string(), text);
    }
}

TEST(ChatWireResponse, UsageCountsAndFinishReasons) {
    struct UsageCase {
        json usage;
        std::uint64_t input, output, cached;
    };
    const std::vector<UsageCase> usages = {
        {{{"prompt_tokens", 100}, {"completion_tokens", 7}, {"prompt_tokens_details", {{"cached_tokens", 30}}}}, 70, 7, 30},
        {{{"prompt_tokens", 100}, {"prompt_tokens_details", {{"cached_tokens", 150}}}}, 0, 0, 100},
        {{{"prompt_tokens", -5}, {"completion_tokens", 1.5}}, 0, 0, 0},
        {nullptr, 0, 0, 0},
    };
    for (const auto& c : usages) {
        const UsageInfo got = OpenAiProvider::parse_usage(&c.usage);
        EXPECT_EQ(got.input_tokens, c.input) << c.usage;
        EXPECT_EQ(got.output_tokens, c.output) << c.usage;
        EXPECT_EQ(got.cache_read_input_tokens, c.cached) << c.usage;
        EXPECT_EQ(got.cache_creation_input_tokens, 0u);
    }
    using K = StopReason::Kind;
    const std::vector<std::pair<std::string, StopReason>> reasons = {
        {"stop", {K::EndTurn, {}}},          {"length", {K::MaxTokens, {}}},
        {"tool_calls", {K::ToolUse, {}}},    {"function_call", {K::ToolUse, {}}},
        {"content_filter", {K::ContentFiltered, {}}}, {"Stop", {K::Other, "Stop"}},
        {"", {K::Other, ""}},
    };
    for (const auto& [text, expected] : reasons)
        EXPECT_EQ(OpenAiProvider::map_finish_reason(text), expected) << text;
}

TEST(RequestOptions, MergesFollowTheWireFormat) {
    using namespace request_options;
    json target = {{"a", {{"x", 1}, {"y", 2}}}, {"b", {1, 2}}, {"n", 5}, {"o", {{"k", 1}}}};
    merge_maps(target, json{{"a", {{"y", 3}, {"z", 4}}}, {"b", {3}}, {"n", {{"obj", true}}}, {"o", 7}, {"c", nullptr}});
    EXPECT_EQ(target, (json{{"a", {{"x", 1}, {"y", 3}, {"z", 4}}}, {"b", {3}}, {"n", {{"obj", true}}}, {"o", 7}, {"c", nullptr}}));

    json body = {{"reasoning_effort", "low"}, {"response_format", {{"type", "text"}, {"keep", 1}}}, {"max_tokens", 10}};
    merge_openai_compatible_options(body, json{{"textVerbosity", "low"}, {"reasoningEffort", "minimal"}, {"seed", 7},
                                               {"response_format", {{"type", "json_object"}}}, {"max_tokens", 100}});
    EXPECT_EQ(body, (json{{"reasoning_effort", "minimal"}, {"verbosity", "low"}, {"seed", 7},
                          {"response_format", {{"type", "json_object"}}}, {"max_tokens", 100}}));
    for (const json& ignored : {json::array({1}), json("x"), json::object()}) {
        json unchanged = {{"model", "m"}};
        merge_openai_compatible_options(unchanged, ignored);
        EXPECT_EQ(unchanged, (json{{"model", "m"}}));
    }

    json gemini = json::object();
    merge_google_options(gemini, json::object());
    EXPECT_EQ(gemini, (json{{"generationConfig", json::object()}}));
    merge_google_options(gemini, json{{"temperature", 0.3}, {"safetySettings", json::array()}, {"TopK", 1}});
    EXPECT_EQ(gemini, (json{{"generationConfig", {{"temperature", 0.3}}}, {"safetySettings", json::array()}, {"TopK", 1}}));
    merge_google_options(gemini, json{{"generationConfig", {{"topK", 5}}}, {"temperature", 0.2}});
    EXPECT_EQ(gemini["generationConfig"], (json{{"topK", 5}}));

    json bedrock = {{"inferenceConfig", {{"maxTokens", 1000}, {"temperature", 0.5}}}, {"system", json::array({1})}};
    merge_bedrock_options(bedrock, json{{"inferenceConfig", {{"temperature", 0.1}}}, {"system", "s"}});
    EXPECT_EQ(bedrock, (json{{"inferenceConfig", {{"maxTokens", 1000}, {"temperature", 0.1}}}, {"system", "s"}}));
    merge_bedrock_options(bedrock, json{{"inferenceConfig", 5}});
    EXPECT_EQ(bedrock["inferenceConfig"], 5);
}

}  // namespace
