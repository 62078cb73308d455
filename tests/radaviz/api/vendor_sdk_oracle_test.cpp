// Reference implementations from the vendors' own packages, run with node against the same bytes as ours:
// the AWS SDK's Signature Version 4 signer and event-stream codec, and the official Gemini and Cohere
// SDKs reading our fakes' streams. They must agree with our signer, frames and stream readers.
#include "fake_vendor_wire.hpp"

#include "radaviz/api/protocol/aws_sigv4.hpp"
#include "radaviz/api/protocol/event_stream.hpp"
#include "radaviz/api/providers/bedrock.hpp"
#include "radaviz/api/providers/cohere.hpp"
#include "radaviz/api/providers/google.hpp"
#include "runtime/runtime.hpp"
#include "util/crypto.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

using namespace radaviz::api;
using rudevezivi::test_support::FakeAnthropicServer;
using rudevezivi::test_support::FakeReply;
using nlohmann::json;
namespace fake = rudevezivi::test_support;
namespace fs = std::filesystem;

namespace {

const fs::path sdk_dir = RDZ_VENDOR_SDK_DIR;

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

json run_node(const std::string& script, const std::vector<std::string>& args) {
    std::string command = "node " + quoted((sdk_dir / script).string());
    for (const auto& arg : args)
        command += " " + quoted(arg);
    command += " 2>&1";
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

std::string run_node_text(const std::string& script, const std::vector<std::string>& args) {
    std::string command = "node " + quoted((sdk_dir / script).string());
    for (const auto& arg : args)
        command += " " + quoted(arg);
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    std::size_t n = 0;
    while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    if (pipe != nullptr)
        ::pclose(pipe);
    return out;
}

#define REQUIRE_SDK(package)                                                                  \
    do {                                                                                      \
        if (std::system("node --version > /dev/null 2>&1") != 0)                              \
            GTEST_SKIP() << "node is not installed; the reference packages need it";         \
        if (!fs::exists(sdk_dir / "node_modules" / package))                                  \
            GTEST_SKIP() << package << " is not installed; run scripts/install-deps";         \
    } while (0)

// What a provider's stream assembled, in the scripts' terms.
struct Read {
    std::string text;
    json calls = json::array();
    std::optional<StopReason> stop;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::string error;
};

Read read_stream(const LlmProvider& provider, const std::string& model) {
    ProviderRequest request;
    request.model = model;
    request.max_tokens = 128;
    request.messages = {Message::user_text("Hello")};
    Read out;
    auto task = [&]() -> boost::asio::awaitable<void> {
        auto opened = co_await provider.create_message_stream(request);
        if (!opened) {
            out.error = opened.error().to_string();
            co_return;
        }
        StreamBlockAccumulator accumulator;
        while (auto item = co_await (*opened)->next()) {
            if (!*item) {
                out.error = item->error().to_string();
                co_return;
            }
            accumulator.on_event(**item);
            if (const auto* start = (*item)->as<StreamEvent::MessageStart>())
                out.input_tokens = std::max(out.input_tokens, start->usage.input_tokens);
            if (const auto* delta = (*item)->as<StreamEvent::MessageDelta>()) {
                if (delta->stop_reason)
                    out.stop = delta->stop_reason;
                if (delta->usage) {
                    out.input_tokens = delta->usage->input_tokens;
                    out.output_tokens = delta->usage->output_tokens;
                }
            }
        }
        for (const auto& block : std::move(accumulator).finish_with_invalid_tools().first) {
            if (const auto* text = block.as<radaviz::core::ContentBlock::Text>())
                out.text += text->text;
            else if (const auto* tool = block.as<radaviz::core::ContentBlock::ToolUse>())
                out.calls.push_back(json{{"id", tool->id}, {"name", tool->name}, {"input", tool->input}});
        }
    };
    boost::asio::co_spawn(rudevezivi::runtime::global().executor(), task(), boost::asio::use_future).get();
    return out;
}

TEST(VendorOracle, SignatureVersion4MatchesTheAwsSigner) {
    REQUIRE_SDK("@smithy/signature-v4");
    struct Row {
        std::string method;
        std::string url;
        std::string body;
        std::int64_t time;  // seconds since the epoch
        std::string region;
        std::optional<std::string> session_token;
    };
    const std::vector<Row> rows = {
        {"POST", "https://bedrock-runtime.us-east-1.amazonaws.com/model/us.anthropic.rurevo-x%3A0/converse",
         R"({"messages":[{"role":"user","content":[{"text":"Hello"}]}]})", 1767225599, "us-east-1", std::nullopt},
        {"POST", "https://bedrock-runtime.eu-west-1.amazonaws.com/model/eu.rurevo-x/converse-stream", "{}", 1700000000,
         "eu-west-1", std::string("FwoGZXIvYXdzE//session+token=")},
        {"GET", "https://bedrock.ap-northeast-1.amazonaws.com/foundation-models", "", 1234567890, "ap-northeast-1", std::nullopt},
        {"POST", "https://bedrock-runtime.us-west-2.amazonaws.com/model/meta.llama3-70b-instruct-v1%3A0/converse",
         "{\"x\":\"\xC3\xA9\"}", 1767139200, "us-west-2", std::nullopt},
    };
    const sigv4::Credentials base{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
    json table = json::array();
    std::vector<std::map<std::string, std::string>> ours;
    for (const auto& row : rows) {
        json entry{{"method", row.method}, {"url", row.url}, {"body", row.body},
                   {"time", sigv4::amz_date(std::chrono::system_clock::time_point(std::chrono::seconds(row.time)))},
                   {"region", row.region}, {"access_key_id", base.access_key_id},
                   {"secret_access_key", base.secret_access_key}};
        // The script wants an ISO date.
        const std::string d = entry["time"];
        entry["time"] = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" + d.substr(9, 2) + ":" +
                        d.substr(11, 2) + ":" + d.substr(13, 2) + "Z";
        if (row.session_token)
            entry["session_token"] = *row.session_token;
        table.push_back(entry);
        auto credentials = base;
        credentials.session_token = row.session_token;
        ours.push_back(sigv4::sign({row.method, row.url, row.body,
                                    std::chrono::system_clock::time_point(std::chrono::seconds(row.time))},
                                   credentials, row.region, "bedrock", "")
                           .headers);
    }
    const json theirs = run_node("sigv4.mjs", {table.dump()});
    ASSERT_TRUE(theirs.is_array()) << theirs.dump();
    ASSERT_EQ(theirs.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(ours[i].at("Authorization"), theirs[i].at("authorization")) << rows[i].url;
        EXPECT_EQ(ours[i].at("x-amz-date"), theirs[i].at("x-amz-date")) << rows[i].url;
        EXPECT_EQ(ours[i].at("x-amz-content-sha256"), theirs[i].at("x-amz-content-sha256")) << rows[i].url;
        if (rows[i].session_token) {
            EXPECT_EQ(ours[i].at("x-amz-security-token"), theirs[i].at("x-amz-security-token"));
        } else {
            EXPECT_TRUE(theirs[i].at("x-amz-security-token").is_null());
        }
    }
}

TEST(VendorOracle, EventStreamFramesAgreeWithTheAwsCodec) {
    REQUIRE_SDK("@smithy/eventstream-codec");
    // Our fake's frames, decoded by the codec (which checks both CRCs).
    const std::string frames = fake::bedrock_stream({"Hi", " \xC3\xA9"}, {{"tu1", "read", {"{\"path\":\"a\"}"}}}, "tool_use", 12, 7) +
                               fake::bedrock_exception("throttlingException", {{"message", "slow down"}});
    const json decoded = run_node("eventstream.mjs", {"decode", rudevezivi::util::hex_encode(frames)});
    ASSERT_TRUE(decoded.is_array()) << decoded.dump();
    ASSERT_EQ(decoded.size(), 10U);
    EXPECT_EQ(decoded[0]["headers"][":event-type"], "messageStart");
    EXPECT_EQ(decoded[1]["headers"][":event-type"], "contentBlockDelta");
    EXPECT_EQ(json::parse(decoded[2]["payload"].get<std::string>())["delta"]["text"], " \xC3\xA9");
    EXPECT_EQ(decoded[9]["headers"][":exception-type"], "throttlingException");
    EXPECT_EQ(decoded[9]["headers"][":message-type"], "exception");

    // Frames from our own encoder decode there too, and a damaged one is refused there as it is here.
    std::string ours = event_stream::encode({{":event-type", "metadata"}}, R"({"usage":{"inputTokens":1}})");
    EXPECT_TRUE(run_node("eventstream.mjs", {"decode", rudevezivi::util::hex_encode(ours)}).is_array());
    ours[ours.size() - 8] ^= 0x01;
    EXPECT_TRUE(run_node("eventstream.mjs", {"decode", rudevezivi::util::hex_encode(ours)}).contains("error"));

    // Frames the codec encodes, read by our stream decoder.
    const json script = json::array({
        {{"headers", {{":event-type", "messageStart"}, {":message-type", "event"}}}, {"payload", R"({"role":"assistant"})"}},
        {{"headers", {{":event-type", "contentBlockDelta"}, {":content-type", "application/json"}}},
         {"payload", R"({"contentBlockIndex":0,"delta":{"text":"From the codec"}})"}},
        {{"headers", {{":event-type", "contentBlockStart"}}},
         {"payload", R"({"contentBlockIndex":1,"start":{"toolUse":{"toolUseId":"t9","name":"ls"}}})"}},
        {{"headers", {{":event-type", "contentBlockDelta"}}}, {"payload", R"({"contentBlockIndex":1,"delta":{"toolUse":{"input":"{\"d\":1}"}}})"}},
        {{"headers", {{":event-type", "contentBlockStop"}}}, {"payload", R"({"contentBlockIndex":1})"}},
        {{"headers", {{":event-type", "messageStop"}}}, {"payload", R"({"stopReason":"tool_use"})"}},
        {{"headers", {{":event-type", "metadata"}}}, {"payload", R"({"usage":{"inputTokens":4,"outputTokens":6}})"}},
    });
    const std::string hex = run_node_text("eventstream.mjs", {"encode", script.dump()});
    auto bytes = rudevezivi::util::hex_decode(hex);
    ASSERT_TRUE(bytes.has_value()) << hex;
    FakeAnthropicServer server;
    server.enqueue(fake::bedrock_reply(*bytes, 3));
    const auto provider = BedrockProvider("us-east-1", {std::nullopt, std::string("tok")})
                              .with_endpoints(server.base_url(), server.base_url());
    const Read read = read_stream(provider, "rurevo-x");
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.text, "From the codec");
    EXPECT_EQ(read.calls, json::parse(R"([{"id":"t9","name":"ls","input":{"d":1}}])"));
    EXPECT_EQ(read.stop, (StopReason{StopReason::Kind::ToolUse, {}}));
    EXPECT_EQ(read.output_tokens, 6U);
}

TEST(VendorOracle, GeminiSdkReadsOurStreamAsWeDo) {
    REQUIRE_SDK("@google/genai");
    const std::string body = fake::gemini_sse(
        {fake::gemini_chunk(json::array({fake::gemini_text_part("Hel")}), std::nullopt, std::pair{9, 1}),
         fake::gemini_chunk(json::array({fake::gemini_text_part("lo"), fake::gemini_call_part("read", {{"path", "x"}})})),
         fake::gemini_chunk(json::array({fake::gemini_call_part("ls", json::object())}), "STOP", std::pair{9, 5})});
    FakeAnthropicServer server;
    server.enqueue(FakeReply::sse(body, 11));
    server.enqueue(FakeReply::sse(body, 11));
    const json theirs = run_node("gemini_stream.mjs", {server.base_url(), "gemini-2.5-flash"});
    ASSERT_FALSE(theirs.contains("error")) << theirs.dump();
    const Read ours = read_stream(GoogleProvider("gm-key").with_base_url(server.base_url()), "gemini-2.5-flash");
    EXPECT_EQ(ours.error, "");
    EXPECT_EQ(ours.text, theirs["text"]);
    ASSERT_EQ(ours.calls.size(), theirs["calls"].size());
    for (std::size_t i = 0; i < ours.calls.size(); ++i) {
        EXPECT_EQ(ours.calls[i]["name"], theirs["calls"][i]["name"]);
        EXPECT_EQ(ours.calls[i]["input"], theirs["calls"][i]["args"]);
    }
    EXPECT_EQ(theirs["finish_reason"], "STOP");
    EXPECT_EQ(ours.stop, (StopReason{StopReason::Kind::ToolUse, {}}));
    EXPECT_EQ(ours.input_tokens, theirs["input_tokens"]);
    EXPECT_EQ(ours.output_tokens, theirs["output_tokens"]);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    // Both ask the same operation of the same model.
    EXPECT_EQ(requests[0].target.substr(0, requests[0].target.find('?')), requests[1].target.substr(0, requests[1].target.find('?')));
}

TEST(VendorOracle, CohereSdkReadsOurStreamAsWeDo) {
    REQUIRE_SDK("cohere-ai");
    const std::string body = fake::cohere_stream("msg-7", {"Hi", " there"},
                                                 {{"tc1", "read", {"{\"pa", "th\":\"a\"}"}}, {"tc2", "ls", {"{}"}}},
                                                 "TOOL_CALL", 12, 7);
    FakeAnthropicServer server;
    server.enqueue(FakeReply::sse(body, 13));
    server.enqueue(FakeReply::sse(body, 13));
    const json theirs = run_node("cohere_stream.mjs", {server.base_url(), "command-r-plus"});
    ASSERT_FALSE(theirs.contains("error")) << theirs.dump();
    const Read ours = read_stream(CohereProvider("co-key").with_base_url(server.base_url()), "command-r-plus");
    EXPECT_EQ(ours.error, "");
    EXPECT_EQ(ours.text, theirs["text"]);
    ASSERT_EQ(ours.calls.size(), theirs["calls"].size()) << theirs.dump();
    for (std::size_t i = 0; i < ours.calls.size(); ++i) {
        EXPECT_EQ(ours.calls[i]["id"], theirs["calls"][i]["id"]);
        EXPECT_EQ(ours.calls[i]["name"], theirs["calls"][i]["name"]);
        EXPECT_EQ(ours.calls[i]["input"], json::parse(theirs["calls"][i]["arguments"].get<std::string>()));
    }
    EXPECT_EQ(theirs["finish_reason"], "TOOL_CALL");
    EXPECT_EQ(ours.stop, (StopReason{StopReason::Kind::ToolUse, {}}));
    EXPECT_EQ(ours.input_tokens, theirs["input_tokens"]);
    EXPECT_EQ(ours.output_tokens, theirs["output_tokens"]);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    for (const auto& request : requests)
        EXPECT_EQ(request.target, "/v2/chat");
}

}  // namespace
