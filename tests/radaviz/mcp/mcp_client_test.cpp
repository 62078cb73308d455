#include "radaviz/mcp/mcp_client.hpp"

#include "fake_http_server.hpp"

#include "temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

namespace radaviz::mcp {
namespace {

namespace fs = std::filesystem;
using radaviz::core::config::McpServerConfig;
using testing::HasSubstr;

const fs::path fixtures = RDZ_MCP_FIXTURES_DIR;

McpServerConfig fake_server(std::string name, std::string mode) {
    McpServerConfig config;
    config.name = std::move(name);
    config.command = "python3";
    config.args = {(fixtures / "fake_mcp_server.py").string(), std::move(mode)};
    return config;
}

TEST(McpClientTest, EverythingServerOverStdio) {
    rudevezivi::test_support::TempHome home;  // servers and token look-ups see a scratch HOME
    const fs::path program = fixtures / "node_modules" / ".bin" / "mcp-server-everything";
    if (!fs::exists(fixtures / "node_modules"))
        GTEST_SKIP() << "run `npm ci` in " << fixtures.string() << " to fetch the reference MCP server";
    McpServerConfig config;
    config.name = "everything";
    config.command = program.string();
    config.args = {"stdio"};
    auto client = connect_client(config);
    ASSERT_TRUE(client.has_value()) << client.error();
    ASSERT_TRUE((*client)->server_info.has_value());
    EXPECT_FALSE((*client)->server_info->first.empty());

    const auto& tools = (*client)->tools;
    const auto echo = std::find_if(tools.begin(), tools.end(), [](const McpTool& tool) { return tool.name == "echo"; });
    ASSERT_NE(echo, tools.end()) << "the server lists no echo tool";
    EXPECT_EQ(echo->input_schema.value("type", ""), "object");

    auto backend = (*client)->backend().value();
    auto called = backend->call_tool("echo", {{"message", "hi there"}});
    ASSERT_TRUE(called.has_value()) << called.error();
    EXPECT_EQ((*called)["content"][0]["text"], "Echo: hi there");

    auto resources = backend->list_resources();
    ASSERT_TRUE(resources.has_value()) << resources.error();
    ASSERT_FALSE(resources->empty());
    auto read = backend->read_resource(resources->front().uri);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->uri, resources->front().uri);
    EXPECT_TRUE(read->text.has_value() || read->blob.has_value());

    auto unknown = backend->call_tool("no-such-tool", nlohmann::json::object());
    if (unknown)
        EXPECT_EQ((*unknown)["isError"], true);  // reported as a failed call rather than a protocol error
    else
        EXPECT_THAT(unknown.error(), HasSubstr("everything"));
}

TEST(McpClientTest, FakeServerPagesListsAndAnswersPings) {
    rudevezivi::test_support::TempHome home;  // servers and token look-ups see a scratch HOME
    auto client = connect_client(fake_server("fake", "noisy"));
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ((*client)->server_info, (std::pair<std::string, std::string>{"fake", "1.2.3"}));
    ASSERT_EQ((*client)->tools.size(), 2u);  // one per page
    EXPECT_EQ((*client)->tools[1].name, "fail");
    EXPECT_EQ((*client)->instructions, "Use <b>fake</b> tools & resources.");
    ASSERT_EQ((*client)->resources.size(), 2u);
    EXPECT_EQ((*client)->resources[0].metadata.value()["prompt"], "Open {{uri}} ({{name}})");

    auto backend = (*client)->backend().value();
    auto missing = backend->read_resource("fake://missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "MCP server 'fake' returned an error for 'resources/read': Resource not found (code -32002)");
    auto read = backend->read_resource("fake://a");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->text, "content of fake://a");

    // Concurrent calls on one session each get their own answer.
    std::vector<std::future<rudevezivi::util::Result<nlohmann::json>>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [&backend, i] { return backend->call_tool("echo", {{"n", i}}); }));
    for (int i = 0; i < 8; ++i) {
        auto answer = calls[static_cast<std::size_t>(i)].get();
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ((*answer)["content"][0]["text"], "echo: {\"n\": " + std::to_string(i) + "}");
    }
}

TEST(McpClientTest, CrashingAndHangingServersGiveClearErrors) {
    rudevezivi::test_support::TempHome home;  // servers and token look-ups see a scratch HOME
    auto crashed = connect_client(fake_server("crashy", "crash"));
    ASSERT_FALSE(crashed.has_value());
    EXPECT_THAT(crashed.error(), HasSubstr("MCP server 'crashy' exited before answering 'initialize' (exit status 3)"));
    EXPECT_THAT(crashed.error(), HasSubstr("fatal: cannot open database"));

    auto hanging_config = fake_server("sleepy", "hang");
    hanging_config.connect_timeout_ms = 300;
    auto hung = connect_client(hanging_config);
    ASSERT_FALSE(hung.has_value());
    EXPECT_EQ(hung.error(), "MCP server 'sleepy' did not answer 'initialize' within 300 ms");

    McpServerConfig missing;
    missing.name = "ghost";
    missing.command = "/nonexistent/mcp-server";
    auto not_started = connect_client(missing);
    ASSERT_FALSE(not_started.has_value());
    EXPECT_THAT(not_started.error(), HasSubstr("MCP server 'ghost'"));

    // A server that dies mid-session fails the call in flight and every later one.
    auto client = connect_client(fake_server("fragile", "normal"));
    ASSERT_TRUE(client.has_value()) << client.error();
    auto backend = (*client)->backend().value();
    auto died = backend->call_tool("exit", nlohmann::json::object());
    ASSERT_FALSE(died.has_value());
    EXPECT_THAT(died.error(), HasSubstr("MCP server 'fragile' exited before answering 'tools/call'"));
    EXPECT_FALSE(backend->list_tools().has_value());
}

TEST(McpClientTest, StreamableHttpCarriesSessionAndToken) {
    rudevezivi::test_support::TempHome home;  // servers and token look-ups see a scratch HOME
    rudevezivi::test_support::FakeHttpServer server;
    std::vector<std::string> session_headers;
    std::vector<std::string> authorization;
    std::vector<std::string> versions;
    std::vector<nlohmann::json> answers_from_client;
    std::mutex seen_mutex;
    server.on("POST", "/mcp", [&](rudevezivi::net::HttpServerRequest& request) {
        const auto message = nlohmann::json::parse(request.body);
        rudevezivi::net::HttpServerResponse response;
        if (!message.contains("method")) {
            std::lock_guard lock(seen_mutex);
            answers_from_client.push_back(message);
            response.status = 202;
            return response;
        }
        {
            std::lock_guard lock(seen_mutex);
            session_headers.emplace_back(request.headers.get("Mcp-Session-Id").value_or(""));
            authorization.emplace_back(request.headers.get("Authorization").value_or(""));
            versions.emplace_back(request.headers.get("MCP-Protocol-Version").value_or(""));
        }
        if (!message.contains("id")) {
            response.status = 202;
            return response;
        }
        const std::string method = message["method"];
        nlohmann::json result = nlohmann::json::object();
        if (method == "initialize") {
            result = {{"protocolVersion", "2025-03-26"},
                      {"capabilities", {{"tools", nlohmann::json::object()}}},
                      {"serverInfo", {{"name", "http-fake"}, {"version", "9"}}}};
            response.headers.set("Mcp-Session-Id", "session-42");
        } else if (method == "tools/list") {
            result = {{"tools", {{{"name", "remote"}, {"inputSchema", {{"type", "object"}}}}}}};
            // Answered as an event stream, as streamable HTTP servers may, with a request of the
            // server's own before the answer.
            response.headers.set("Content-Type", "text/event-stream");
            response.body = "id: e1\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"srv-1\",\"method\":\"roots/list\"}\n\n"
                            "event: message\ndata: " +
                            nlohmann::json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump() +
                            "\n\n";
            return response;
        }
        response.headers.set("Content-Type", "application/json");
        response.body = nlohmann::json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump();
        return response;
    });
    std::vector<std::string> ended_sessions;
    server.on("DELETE", "/mcp", [&](rudevezivi::net::HttpServerRequest& request) {
        std::lock_guard lock(seen_mutex);
        ended_sessions.emplace_back(request.headers.get("Mcp-Session-Id").value_or(""));
        return rudevezivi::net::HttpServerResponse{};
    });
    McpServerConfig config;
    config.name = "remote";
    config.url = server.url("/mcp");
    ConnectOptions options;
    options.bearer_token = "tok";
    auto client = connect_client(config, options);
    ASSERT_TRUE(client.has_value()) << client.error();
    ASSERT_EQ((*client)->tools.size(), 1u);
    EXPECT_EQ((*client)->tools[0].name, "remote");
    client->reset();  // the last reference: the session is ended
    std::lock_guard lock(seen_mutex);
    ASSERT_EQ(session_headers.size(), 3u);  // initialize, initialized, tools/list
    EXPECT_EQ(session_headers[0], "");
    EXPECT_EQ(session_headers[2], "session-42");
    EXPECT_EQ(authorization[0], "Bearer tok");
    // The negotiated version follows initialisation.
    EXPECT_THAT(versions, testing::ElementsAre("", "2025-03-26", "2025-03-26"));
    ASSERT_EQ(answers_from_client.size(), 1u);
    EXPECT_EQ(answers_from_client[0]["id"], "srv-1");
    EXPECT_EQ(answers_from_client[0]["error"]["code"], -32601);
    EXPECT_THAT(ended_sessions, testing::ElementsAre("session-42"));

    server.respond("POST", "/locked", 401, "{}");
    config.url = server.url("/locked");
    auto locked = connect_client(config);
    ASSERT_FALSE(locked.has_value());
    EXPECT_THAT(locked.error(), HasSubstr("requires sign-in"));
}

}  // namespace
}  // namespace radaviz::mcp
