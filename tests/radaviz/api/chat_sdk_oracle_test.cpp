// The official OpenAI library and our providers read the same chunk streams from the fake server and
// must assemble the same message: the fake speaks the real format, and we read it as the library does.
#include "fake_openai_server.hpp"

#include "radaviz/api/providers/openai.hpp"
#include "radaviz/api/providers/openai_compat.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

using namespace radaviz::api;
using radaviz::core::ContentBlock;
using rudevezivi::test_support::chat_answer_chunks;
using rudevezivi::test_support::chat_chunk;
using rudevezivi::test_support::chat_sse;
using rudevezivi::test_support::chat_usage_chunk;
using rudevezivi::test_support::ChatToolCall;
using rudevezivi::test_support::FakeOpenAiServer;
using rudevezivi::test_support::FakeReply;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const fs::path sdk_dir = RDZ_OPENAI_SDK_DIR;

bool have_node() { return std::system("node --version > /dev/null 2>&1") == 0; }

json run_sdk(const std::string& base_url, const std::string& model) {
    const std::string command =
        "node '" + (sdk_dir / "stream_chat.mjs").string() + "' '" + base_url + "/v1' '" + model + "' 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return json{{"error", "popen failed"}};
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    json parsed = json::parse(out, nullptr, false);
    return parsed.is_discarded() ? json{{"error", out}} : parsed;
}

// Our provider's answer in the form the script prints.
json ours(const LlmProvider& provider, const std::string& model) {
    ProviderRequest request;
    request.model = model;
    request.max_tokens = 256;
    request.messages = {Message::user_text("Hello")};
    json out;
    auto task = [&]() -> boost::asio::awaitable<void> {
        auto opened = co_await provider.create_message_stream(request);
        if (!opened) {
            out = json{{"error", opened.error().to_string()}};
            co_return;
        }
        StreamBlockAccumulator accumulator;
        std::string id;
        std::string model_seen;
        std::optional<StopReason> stop;
        std::uint64_t prompt = 0;
        while (auto item = co_await (*opened)->next()) {
            if (!*item) {
                out = json{{"error", item->error().to_string()}};
                co_return;
            }
            accumulator.on_event(**item);
            if (const auto* start = (*item)->as<StreamEvent::MessageStart>()) {
                id = start->id;
                model_seen = start->model;
            } else if (const auto* delta = (*item)->as<StreamEvent::MessageDelta>()) {
                if (delta->stop_reason)
                    stop = delta->stop_reason;
                if (delta->usage)
                    prompt = delta->usage->input_tokens + delta->usage->cache_read_input_tokens;
            }
        }
        std::string content;
        json calls = json::array();
        for (const auto& block : std::move(accumulator).finish_with_invalid_tools().first) {
            if (const auto* text = block.as<ContentBlock::Text>())
                content += text->text;
            else if (const auto* tool = block.as<ContentBlock::ToolUse>())
                calls.push_back({{"id", tool->id}, {"name", tool->name}, {"arguments", tool->input}});
        }
        out = json{{"id", id}, {"model", model_seen}, {"content", content}, {"tool_calls", calls},
                   {"stop", stop ? stop->to_string() : ""}, {"prompt_tokens", prompt}};
    };
    boost::asio::co_spawn(rudevezivi::runtime::global().executor(), task(), boost::asio::use_future).get();
    return out;
}

// The script's answer in our form: arguments parsed, the finish reason as a stop reason.
json normalised(json sdk) {
    if (sdk.contains("error"))
        return sdk;
    for (auto& call : sdk["tool_calls"])
        call["arguments"] = json::parse(call["arguments"].get<std::string>());
    sdk["stop"] = OpenAiProvider::map_finish_reason(sdk["finish_reason"].get<std::string>()).to_string();
    sdk.erase("finish_reason");
    return sdk;
}

TEST(OpenAiSdkOracle, OurProvidersAssembleWhatTheOfficialLibraryAssembles) {
    if (!have_node())
        GTEST_SKIP() << "node is not installed; the OpenAI library oracle needs it";
    if (!fs::exists(sdk_dir / "node_modules" / "openai"))
        GTEST_SKIP() << "the OpenAI library is not installed; run scripts/install-deps";

    const std::string arguments = R"({"path":"src/main.cpp","lines":[1,20],"note":"é \"q\""})";
    struct Case {
        const char* name;
        std::string body;
        std::size_t split;
    };
    std::vector<Case> cases = {
        {"text and two parallel tool calls in fragments",
         chat_sse(chat_answer_chunks("chatcmpl-1", "gpt-4o", {"Let me ", "look ", "😀"},
                                     {ChatToolCall{"call_a", "read", {arguments.substr(0, 5), arguments.substr(5, 9), arguments.substr(14)}},
                                      ChatToolCall{"call_b", "grep", {"{\"q\":", "\"x\"}"}}})),
         3},
        {"text only, every chunk in pieces of one byte", chat_sse(chat_answer_chunks("chatcmpl-2", "gpt-4o", {"Hé", "llo ", "wörld"})), 1},
        {"finish and usage without the end marker",
         chat_sse({chat_chunk("chatcmpl-3", "gpt-4o", json{{"role", "assistant"}, {"content", "done"}}),
                   chat_chunk("chatcmpl-3", "gpt-4o", json::object(), "length"), chat_usage_chunk("chatcmpl-3", "gpt-4o", 40, 3, 10)},
                  false),
         0},
    };
    FakeOpenAiServer server;
    const auto openai = OpenAiProvider("sk-oracle-test").with_base_url(server.base_url());
    const auto compat = OpenAiCompatProvider("custom-openai", "Custom", server.base_url() + "/v1").with_api_key("sk-oracle-test");
    for (const auto& c : cases) {
        server.enqueue(FakeReply::sse(c.body, c.split));
        const json expected = normalised(run_sdk(server.base_url(), "gpt-4o"));
        ASSERT_FALSE(expected.contains("error")) << c.name << ": " << expected.dump();
        EXPECT_EQ(server.requests().back().target, "/v1/chat/completions");

        for (const LlmProvider* provider : std::initializer_list<const LlmProvider*>{&openai, &compat}) {
            server.enqueue(FakeReply::sse(c.body, c.split));
            json got = ours(*provider, "gpt-4o");
            EXPECT_EQ(got, expected) << c.name << " via " << provider->id().str();
        }
    }
}

}  // namespace
