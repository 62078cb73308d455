#include "radaviz/mcp/mcp_async.hpp"
#include "radaviz/mcp/mcp_manager.hpp"

#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_http_server.hpp"
#include "temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace radaviz::mcp {
namespace {

using rudevezivi::util::Result;
using rudevezivi::util::fail;

// The fixture server, started by python3 in the given mode.
radaviz::core::config::McpServerConfig fake_server(std::string name, std::string mode) {
    radaviz::core::config::McpServerConfig server;
    server.name = std::move(name);
    server.command = "python3";
    server.args = {std::string(RDZ_MCP_FIXTURES_DIR) + "/fake_mcp_server.py", std::move(mode)};
    return server;
}

class FakeBackend final : public McpClientBackend {
public:
    explicit FakeBackend(std::vector<McpResource> resources, bool broken = false)
        : resources_(std::move(resources)), broken_(broken) {}
    Result<std::vector<McpTool>> list_tools() override { return std::vector<McpTool>{}; }
    Result<std::vector<McpResource>> list_resources() override {
        if (broken_)
            return fail("connection reset");
        return resources_;
    }
    Result<std::vector<McpPrompt>> list_prompts() override { return std::vector<McpPrompt>{}; }
    Result<ResourceContents> read_resource(std::string_view uri) override {
        if (broken_)
            return fail("connection reset");
        return ResourceContents{std::string(uri), std::nullopt, "text", std::nullopt};
    }
    Result<nlohmann::json> call_tool(std::string_view, const nlohmann::json&) override { return nlohmann::json{}; }

private:
    std::vector<McpResource> resources_;
    bool broken_;
};

std::shared_ptr<McpClient> make_client(std::string name, std::optional<std::string> instructions,
                                       std::vector<std::string> tools, std::shared_ptr<McpClientBackend> backend) {
    auto client = std::make_shared<McpClient>();
    client->server_name = std::move(name);
    client->instructions = std::move(instructions);
    for (auto& tool : tools)
        client->tools.push_back(McpTool{std::move(tool), std::nullopt, nlohmann::json::object()});
    client->backend_handle = std::move(backend);
    return client;
}

TEST(McpManagerTest, InstructionsSectionCoversOfferedServersInNameOrder) {
    McpManager manager({});
    manager.add_client(make_client("beta", "Beta rules.", {"b"}, nullptr));
    manager.add_client(make_client("alpha", "  Use <b> & </b>  \n", {"a"}, nullptr));
    manager.add_client(make_client("blank", "   ", {"x"}, nullptr));
    manager.add_client(make_client("hidden", "Never shown", {"h"}, nullptr));
    const std::vector<std::string> offered = {"mcp__alpha__a", "mcp__beta__b", "mcp__blank__x", "Read"};
    EXPECT_EQ(manager.instructions_prompt_section(offered).value(),
              "# MCP Server Instructions\n\nThe following MCP servers have provided instructions for how to use their "
              "tools and resources:\n\n## alpha\n<server-instructions>\nUse &lt;b&gt; &amp; &lt;/b&gt;\n"
              "</server-instructions>\n\n## beta\n<server-instructions>\nBeta rules.\n</server-instructions>");
    const std::vector<std::string> none = {"Read"};
    EXPECT_FALSE(manager.instructions_prompt_section(none).has_value());

    const auto tools = manager.all_tool_definitions();
    ASSERT_EQ(tools.size(), 4u);
    EXPECT_EQ(tools[0].registered_name, "mcp__beta__b");
    EXPECT_EQ(manager.clients_sorted().front().first, "alpha");
    EXPECT_EQ(manager.server_status("never-configured"), McpServerStatus{});
    EXPECT_EQ(manager.client("never-configured"), nullptr);
}

TEST(McpManagerTest, ResourcesAreListedWithTemplatesAndBrokenServersSkipped) {
    McpManager manager({});
    std::vector<McpResource> resources = {
        {"doc://1", "One", "old", "text/plain", nlohmann::json{{"prompt", "Open {{uri}} as {{name}}"}}},
        {"doc://2", "Two", std::nullopt, std::nullopt, std::nullopt},
    };
    manager.add_client(make_client("docs", std::nullopt, {}, std::make_shared<FakeBackend>(resources)));
    manager.add_client(make_client("broken", std::nullopt, {}, std::make_shared<FakeBackend>(resources, true)));
    manager.add_client(make_client("detached", std::nullopt, {}, nullptr));

    const auto listed = manager.list_all_resources();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].dump(),
              R"({"description":"Open doc://1 as One","mimeType":"text/plain","name":"One","server":"docs","uri":"doc://1"})");
    EXPECT_EQ(listed[1].dump(),
              R"({"description":null,"mimeType":null,"name":"Two","server":"docs","uri":"doc://2"})");
    EXPECT_TRUE(manager.list_all_resources("absent").empty());
    EXPECT_TRUE(manager.list_all_resources("broken").empty());

    EXPECT_EQ(manager.read_resource("docs", "doc://2")->text, "text");
    EXPECT_EQ(manager.read_resource("absent", "x").error(), "MCP server 'absent' not found or not connected");
    EXPECT_EQ(manager.read_resource("detached", "x").error(), "MCP client backend missing");
    EXPECT_EQ(manager.read_resource("broken", "x").error(), "connection reset");

    EXPECT_EQ(to_json(ResourceContents{"u", std::nullopt, "t", std::nullopt}).dump(), R"({"uri":"u","text":"t"})");
}

TEST(McpManagerTest, ConfiguredServersConnectOrRecordTheirFailure) {
    rudevezivi::test_support::TempHome home;  // servers and token look-ups see a scratch HOME
    McpManager manager({fake_server("fake", "normal"), fake_server("crashy", "crash")});
    const auto before = manager.change_counter();
    manager.connect_all();
    EXPECT_GT(manager.change_counter(), before);
    EXPECT_TRUE(std::holds_alternative<McpServerStatus::Connected>(manager.server_status("fake").value));
    const McpServerStatus crashy = manager.server_status("crashy");
    const auto* failed = std::get_if<McpServerStatus::Failed>(&crashy.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_THAT(failed->error, testing::HasSubstr("exited before answering 'initialize'"));
    EXPECT_EQ(manager.client("crashy"), nullptr);
    EXPECT_EQ(manager.all_tool_definitions().size(), 2u);

    const std::vector<std::string> offered = {"mcp__fake__echo"};
    EXPECT_THAT(manager.instructions_prompt_section(offered).value_or(""),
                testing::HasSubstr("Use &lt;b&gt;fake&lt;/b&gt; tools &amp; resources."));
    const auto listed = manager.list_all_resources("fake");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["description"], "Open fake://a (A)");

    manager.disconnect("fake", "user request");
    EXPECT_EQ(manager.client("fake"), nullptr);
    EXPECT_TRUE(manager.all_tool_definitions().empty());

    EXPECT_EQ(manager.authenticate("nope").error(), "Unknown MCP server: nope");
    EXPECT_EQ(manager.authenticate("fake").error(), "MCP server 'fake' has no URL configured (required for OAuth)");

    // A pre-registered client id is what the authorization request carries; no registration happens.
    rudevezivi::test_support::FakeHttpServer server;
    server.respond_json("GET", "/.well-known/oauth-protected-resource/mcp", 200,
                        {{"resource", server.url("/mcp")}, {"authorization_servers", {server.base_url()}}});
    server.respond_json("GET", "/.well-known/oauth-authorization-server", 200,
                        {{"authorization_endpoint", server.url("/authorize")},
                         {"token_endpoint", server.url("/token")},
                         {"registration_endpoint", server.url("/register")}});
    radaviz::core::config::McpServerConfig remote;
    remote.name = "remote";
    remote.url = server.url("/mcp");
    remote.type = "http";
    remote.oauth_client_id = "pre-registered";
    McpManager with_client({remote});
    std::string opened;
    auto refused = with_client.authenticate("remote", [&](const std::string& url) -> rudevezivi::util::Result<void> {
        opened = url;
        return rudevezivi::util::fail("no display");
    });
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(opened, testing::StartsWith(server.url("/authorize?client_id=pre-registered&")));
    EXPECT_THAT(opened, testing::HasSubstr("&resource=http%3A%2F%2F127.0.0.1%3A"));
    for (const auto& request : server.requests())
        EXPECT_NE(request.path, "/register");
}

TEST(McpManagerTest, CatalogTimeLimitApplies) {
    rudevezivi::test_support::TempHome home;
    auto slow = fake_server("slow", "slowcatalog");
    slow.catalog_timeout_ms = 300;
    McpManager manager({slow});
    const auto started = std::chrono::steady_clock::now();
    auto connected = manager.connect("slow");  // the request limit stays at its default minute
    ASSERT_FALSE(connected.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_TRUE(std::holds_alternative<McpServerStatus::Failed>(manager.server_status("slow").value));
}

TEST(McpManagerTest, CoroutineServicesRunOnTheBlockingPool) {
    rudevezivi::test_support::TempHome home;  // servers and token look-ups see a scratch HOME
    McpManager manager({fake_server("fake", "normal")});
    auto& runtime = rudevezivi::runtime::global();
    const auto run = [&](auto awaitable) {
        return boost::asio::co_spawn(runtime.executor(), std::move(awaitable), boost::asio::use_future).get();
    };
    ASSERT_TRUE(run(connect_all_async(manager)).has_value());
    auto called = run(call_tool_async(manager, "fake", "echo", {{"x", 1}}));
    ASSERT_TRUE(called.has_value()) << called.error();
    EXPECT_EQ((*called)["content"][0]["text"], "echo: {\"x\": 1}");
    EXPECT_EQ(run(read_resource_async(manager, "fake", "fake://b"))->text, "content of fake://b");
    EXPECT_EQ(run(list_all_resources_async(manager))->size(), 2u);
    EXPECT_EQ(run(call_tool_async(manager, "gone", "echo", {})).error(), "MCP server 'gone' not found or not connected");
    EXPECT_EQ(run(authenticate_async(manager, "fake")).error(),
              "MCP server 'fake' has no URL configured (required for OAuth)");
}

}  // namespace
}  // namespace radaviz::mcp
