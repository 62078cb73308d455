// The official Anthropic SDK and our client read the same streamed answer from the fake server and
// must agree on the final message.
#include "fake_anthropic_server.hpp"

#include "radaviz/api/client.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

using namespace radaviz::api;
using radaviz::core::ContentBlock;
using rudevezivi::test_support::anthropic_text_stream;
using rudevezivi::test_support::FakeAnthropicServer;
using rudevezivi::test_support::FakeReply;
using rudevezivi::test_support::sse_event;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const fs::path sdk_dir = RDZ_ANTHROPIC_SDK_DIR;

bool have_node() { return std::system("node --version > /dev/null 2>&1") == 0; }

std::string run_sdk(const std::string& base_url) {
    const std::string command =
        "node '" + (sdk_dir / "stream_final_message.mjs").string() + "' '" + base_url + "' 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Our client's final message as the SDK writes blocks.
json our_final(const std::string& base_url) {
    ClientConfig config = ClientConfig::defaults();
    config.api_key = "sk-oracle-test";
    config.api_base = base_url;
    auto client = AnthropicClient::create(config);
    CreateMessageRequest request;
    request.model = "rurevo-sonnet-4-6";
    request.max_tokens = 256;
    request.messages = {ApiMessage{"user", "Hello"}};
    std::optional<ApiResult<AnthropicEventReceiver>> opened;
    auto task = [&]() -> boost::asio::awaitable<void> {
        opened.emplace(co_await client->create_message_stream_once(request, std::make_shared<NullStreamHandler>()));
    };
    boost::asio::co_spawn(rudevezivi::runtime::global().executor(), task(), boost::asio::use_future).get();
    if (!opened || !*opened)
        return json{{"error", opened ? (*opened).error().to_string() : "no result"}};
    StreamAccumulator accumulator;
    while (auto event = (*opened)->blocking_recv())
        accumulator.on_event(*event);
    auto done = std::move(accumulator).finish();
    json content = json::array();
    for (const auto& block : done.message.content.blocks()) {
        if (const auto* text = block.as<ContentBlock::Text>())
            content.push_back({{"type", "text"}, {"text", text->text}});
        else if (const auto* tool = block.as<ContentBlock::ToolUse>())
            content.push_back({{"type", "tool_use"}, {"id", tool->id}, {"name", tool->name}, {"input", tool->input}});
        else if (const auto* thinking = block.as<ContentBlock::Thinking>())
            content.push_back({{"type", "thinking"}, {"thinking", thinking->thinking}, {"signature", thinking->signature}});
    }
    return json{{"id", done.message.uuid.value_or("")},
                {"stop_reason", done.stop_reason.value_or("")},
                {"content", content},
                {"input_tokens", done.usage.input_tokens}};
}

json sdk_view(const json& message) {
    json content = json::array();
    for (const auto& block : message["content"]) {
        if (block["type"] == "text")
            content.push_back({{"type", "text"}, {"text", block["text"]}});
        else if (block["type"] == "tool_use")
            content.push_back({{"type", "tool_use"}, {"id", block["id"]}, {"name", block["name"]}, {"input", block["input"]}});
        else if (block["type"] == "thinking")
            content.push_back({{"type", "thinking"}, {"thinking", block["thinking"]}, {"signature", block["signature"]}});
    }
    return json{{"id", message["id"]}, {"stop_reason", message["stop_reason"]}, {"content", content},
                {"input_tokens", message["usage"]["input_tokens"]}};
}

std::string thinking_then_text_stream() {
    std::string out;
    out += sse_event("message_start", {{"type", "message_start"},
                                       {"message", {{"id", "msg_think"}, {"type", "message"}, {"role", "assistant"},
                                                    {"model", "rurevo-sonnet-4-6"}, {"content", json::array()},
                                                    {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                                                    {"usage", {{"input_tokens", 7}, {"output_tokens", 1}}}}}});
    out += sse_event("content_block_start", {{"type", "content_block_start"}, {"index", 0},
                                             {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}});
    for (const char* piece : {"Let me ", "think \xE2\x80\x94 ", "carefully."})
        out += sse_event("content_block_delta", {{"type", "content_block_delta"}, {"index", 0},
                                                 {"delta", {{"type", "thinking_delta"}, {"thinking", piece}}}});
    out += sse_event("content_block_delta", {{"type", "content_block_delta"}, {"index", 0},
                                             {"delta", {{"type", "signature_delta"}, {"signature", "c2lnbmF0dXJl"}}}});
    out += sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    out += sse_event("content_block_start", {{"type", "content_block_start"}, {"index", 1},
                                             {"content_block", {{"type", "text"}, {"text", ""}}}});
    for (const char* piece : {"Done", ": \xF0\x9F\x8E\x89"})
        out += sse_event("content_block_delta", {{"type", "content_block_delta"}, {"index", 1},
                                                 {"delta", {{"type", "text_delta"}, {"text", piece}}}});
    out += sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 1}});
    out += sse_event("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "max_tokens"}}},
                                       {"usage", {{"output_tokens", 9}}}});
    out += sse_event("message_stop", {{"type", "message_stop"}});
    return out;
}

}  // namespace

TEST(AnthropicSdkOracle, SameFinalMessageAsTheOfficialSdk) {
    if (!have_node())
        GTEST_SKIP() << "node is not installed: the reference SDK cannot run";
    if (!fs::exists(sdk_dir / "node_modules" / "@anthropic-ai" / "sdk"))
        GTEST_SKIP() << "run scripts/install-deps to fetch the reference SDK into " << sdk_dir.string();

    struct Case {
        const char* name;
        std::string body;
        std::size_t split;
    };
    const std::vector<Case> cases = {
        {"text and a tool call, 3-byte chunks",
         anthropic_text_stream("msg_o", "rurevo-sonnet-4-6", {"Hello", ", w\xC3\xB6rld"}, {R"({"city": "Pa)", R"(ris", "days": [1,)", "2]}"}), 3},
        {"thinking then text, CRLF, one chunk", thinking_then_text_stream(), 0},
    };
    for (const auto& c : cases) {
        std::string body = c.body;
        if (c.split == 0) {
            std::string crlf;
            for (char ch : body)
                crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
            body = crlf;
        }
        FakeAnthropicServer server;
        server.enqueue(FakeReply::sse(body, c.split));
        server.enqueue(FakeReply::sse(body, c.split));
        const std::string printed = run_sdk(server.base_url());
        const auto sdk = json::parse(printed, nullptr, false);
        ASSERT_FALSE(sdk.is_discarded()) << c.name << ": the SDK printed: " << printed;
        const json ours = our_final(server.base_url());
        EXPECT_EQ(ours, sdk_view(sdk)) << c.name;
        EXPECT_EQ(server.requests().at(0).json()["stream"], true);
        EXPECT_EQ(server.requests().at(1).json()["stream"], true);
    }
}
