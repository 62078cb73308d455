// The hand-run engine host as a real child process against the fake model server.
#include "fake_anthropic_server.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace {

using nlohmann::json;
using rudevezivi::test_support::FakeAnthropicServer;
using rudevezivi::test_support::FakeReply;
using rudevezivi::test_support::sse_event;

std::string tool_turn(const std::string& id, const std::string& name, const json& input) {
    std::string out = sse_event("message_start", json{{"type", "message_start"},
                                                      {"message", {{"id", id}, {"type", "message"}, {"role", "assistant"},
                                                                   {"model", "m"}, {"content", json::array()},
                                                                   {"usage", {{"input_tokens", 10}, {"output_tokens", 0}}}}}});
    out += sse_event("content_block_start",
                     json{{"type", "content_block_start"}, {"index", 0},
                          {"content_block", {{"type", "tool_use"}, {"id", "tu_1"}, {"name", name}, {"input", json::object()}}}});
    out += sse_event("content_block_delta", json{{"type", "content_block_delta"}, {"index", 0},
                                                 {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}});
    out += sse_event("content_block_stop", json{{"type", "content_block_stop"}, {"index", 0}});
    out += sse_event("message_delta", json{{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}},
                                           {"usage", {{"output_tokens", 5}}}});
    out += sse_event("message_stop", json{{"type", "message_stop"}});
    return out;
}

// The host's output lines, and its exit status.
std::pair<std::vector<json>, int> run_host(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::vector<json> lines;
    if (pipe == nullptr)
        return {lines, -1};
    std::array<char, 4096> buffer{};
    std::string pending;
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) {
        pending += buffer.data();
        if (!pending.empty() && pending.back() == '\n') {
            lines.push_back(json::parse(pending));
            pending.clear();
        }
    }
    return {lines, pclose(pipe)};
}

TEST(EngineHost, RunsASessionAndPrintsEventsAsJsonLines) {
    rudevezivi::test_support::TempHome home;
    const auto workspace = home.make_workspace();
    FakeAnthropicServer server;
    server.enqueue(FakeReply::sse(tool_turn("msg_1", "Write", {{"file_path", "out.txt"}, {"content", "from host"}})));
    server.enqueue(FakeReply::sse(rudevezivi::test_support::anthropic_text_stream("msg_2", "m", {"All ", "done."})));

    const std::string command = std::string(RDZ_ENGINE_HOST) + " --allow-all --base-url " + server.base_url() +
                                " --workdir " + workspace.string() + " 'write the file'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<json> lines;
    std::array<char, 4096> buffer{};
    std::string pending;
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) {
        pending += buffer.data();
        if (!pending.empty() && pending.back() == '\n') {
            lines.push_back(json::parse(pending));
            pending.clear();
        }
    }
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().at("outcome"), "end_turn");
    EXPECT_EQ(lines.back().at("text"), "All done.");
    EXPECT_EQ(lines.back().at("total_input_tokens"), 22);
    std::vector<std::string> types;
    std::string streamed;
    for (const auto& line : lines) {
        if (!line.contains("type"))
            continue;
        if (line.at("type") == "text")
            streamed += line.at("text").get<std::string>();
        else if (line.at("type") != "stream")
            types.push_back(line.at("type"));
    }
    const std::vector<std::string> expected = {"message_appended", "turn_complete", "tool_start", "tool_end",
                                               "message_appended", "message_appended", "turn_complete"};
    EXPECT_EQ(types, expected);
    EXPECT_EQ(streamed, "All done.");
    std::ifstream written(workspace / "out.txt");
    std::stringstream content;
    content << written.rdbuf();
    EXPECT_EQ(content.str(), "from host");
}

TEST(EngineHost, RunsASessionThroughTheMinimaxProvider) {
    rudevezivi::test_support::TempHome home;
    const auto workspace = home.make_workspace();
    FakeAnthropicServer server;
    server.enqueue(FakeReply::sse(tool_turn("msg_1", "Write", {{"file_path", "out.txt"}, {"content", "via minimax"}})));
    server.enqueue(FakeReply::sse(rudevezivi::test_support::anthropic_text_stream("msg_2", "m", {"Done."})));

    const std::string command = std::string(RDZ_ENGINE_HOST) + " --allow-all --provider minimax --model MiniMax-M2" +
                                " --api-key mm-host-key --base-url " + server.base_url() + "/anthropic --workdir " +
                                workspace.string() + " 'write the file'";
    auto [lines, status] = run_host(command);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().at("outcome"), "end_turn") << lines.back().dump();
    EXPECT_EQ(lines.back().at("total_input_tokens"), 22);
    EXPECT_GT(lines.back().at("total_cost_usd").get<double>(), 0.0);
    std::size_t statuses = 0;
    for (const auto& line : lines)
        if (line.value("type", "") == "status")
            ++statuses;
    EXPECT_EQ(statuses, 2U);  // one per dispatch to the provider

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/anthropic/v1/messages");
        EXPECT_EQ(request.header("x-api-key"), "mm-host-key");
    }
    std::ifstream written(workspace / "out.txt");
    std::stringstream content;
    content << written.rdbuf();
    EXPECT_EQ(content.str(), "via minimax");
}

// A streamed chat completion: optional text, optional tool call (arguments in two fragments), finish
// reason, usage chunk, end marker.
std::string chat_turn(const std::string& id, const std::string& text, const std::string& tool, const json& input) {
    auto chunk = [&](json delta, json finish) {
        return "data: " +
               json{{"id", id}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "llama-3.3-70b-versatile"},
                    {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}}
                   .dump() +
               "\n\n";
    };
    std::string out = chunk({{"role", "assistant"}, {"content", text}}, nullptr);
    if (!tool.empty()) {
        const std::string arguments = input.dump();
        out += chunk({{"tool_calls", {{{"index", 0}, {"id", "call_" + id}, {"type", "function"},
                                       {"function", {{"name", tool}, {"arguments", arguments.substr(0, 5)}}}}}}},
                     nullptr);
        out += chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", arguments.substr(5)}}}}}}}, nullptr);
    }
    out += chunk(json::object(), tool.empty() ? "stop" : "tool_calls");
    out += "data: " + json{{"id", id}, {"choices", json::array()}, {"usage", {{"prompt_tokens", 30}, {"completion_tokens", 4}}}}.dump() +
           "\n\ndata: [DONE]\n\n";
    return out;
}

TEST(EngineHost, RunsASessionThroughAnOpenAiCompatibleProvider) {
    rudevezivi::test_support::TempHome home;
    const auto workspace = home.make_workspace();
    FakeAnthropicServer server;
    server.enqueue(FakeReply::sse(chat_turn("c1", "", "Write", {{"file_path", "out.txt"}, {"content", "via groq"}}), 9));
    server.enqueue(FakeReply::sse(chat_turn("c2", "Done.", "", json::object()), 9));

    const std::string command = std::string(RDZ_ENGINE_HOST) +
                                " --allow-all --provider groq --model llama-3.3-70b-versatile --api-key gsk-host-key"
                                " --base-url " + server.base_url() + " --workdir " + workspace.string() + " 'write the file'";
    auto [lines, status] = run_host(command);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().at("outcome"), "end_turn") << lines.back().dump();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/v1/chat/completions");
        EXPECT_EQ(request.header("authorization"), "Bearer gsk-host-key");
    }
    std::ifstream written(workspace / "out.txt");
    std::stringstream content;
    content << written.rdbuf();
    EXPECT_EQ(content.str(), "via groq");
}

}  // namespace
