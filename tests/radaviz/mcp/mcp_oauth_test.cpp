#include "radaviz/mcp/mcp_manager.hpp"
#include "radaviz/mcp/mcp_oauth.hpp"

#include "fake_http_server.hpp"
#include "temp_home.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace radaviz::mcp::oauth {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using rudevezivi::test_support::FakeHttpServer;

// Plays the browser: sends one raw request to the loopback listener and returns the reply.
std::string browser_request(std::uint16_t port, const std::string& request_text) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "connect failed";
    }
    (void)::send(fd, request_text.data(), request_text.size(), MSG_NOSIGNAL);
    std::string reply;
    char chunk[1024];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        reply.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
}

std::string query_param(const std::string& url, const std::string& name) {
    const auto at = url.find(name + "=");
    if (at == std::string::npos)
        return {};
    const auto start = at + name.size() + 1;
    return url.substr(start, url.find('&', start) - start);
}

TEST(McpOAuthTest, DiscoveryUsesTheServerPathAndFallsBack) {
    FakeHttpServer server;
    server.respond_json("GET", "/api/.well-known/oauth-authorization-server", 200,
                        {{"token_endpoint", "https://auth.test/token"}, {"authorization_endpoint", 5}});
    auto found = fetch_oauth_metadata(server.url("/api/"));
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->token_endpoint, "https://auth.test/token");
    EXPECT_EQ(found->authorization_endpoint, server.url("/api/oauth/authorize"));

    auto missing = fetch_oauth_metadata(server.url("/other"));  // 404
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, fallback_oauth_metadata(server.url("/other")));

    server.respond("GET", "/bad/.well-known/oauth-authorization-server", 200, "not json", "text/plain");
    auto bad = fetch_oauth_metadata(server.url("/bad"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_THAT(bad.error(), testing::StartsWith("OAuth metadata parse error: "));

    auto refused = fetch_oauth_metadata("http://127.0.0.1:1/x");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->token_endpoint, "http://127.0.0.1:1/x/oauth/token");
}

TEST(McpOAuthTest, PkceAndAuthorizationUrl) {
    // The worked example of RFC 7636, appendix B.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const auto verifier = pkce_verifier().value();
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(pkce_verifier().value(), verifier);
    const auto url = build_mcp_auth_url("https://auth.test/authorize", "http://127.0.0.1:5555/callback", verifier);
    EXPECT_EQ(url, "https://auth.test/authorize?client_id=radaviz&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback"
                   "&response_type=code&code_challenge=" + pkce_challenge(verifier) + "&code_challenge_method=S256");
    EXPECT_EQ(pkce_challenge(verifier).size(), 43u);
    EXPECT_GT(oauth_port_alloc().value(), 0);
}

TEST(McpOAuthTest, CallbackListenerServesOneRequest) {
    struct Case {
        const char* name;
        std::string request;
        std::optional<std::string> expected_state;
        std::string want;  // the code, or "error: <message>"
    };
    const Case cases[] = {
        {"Code", "GET /callback?code=abc HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt, "abc"},
        {"EncodedCode", "GET /callback?code=a%2Bb&code=second HTTP/1.1\r\n\r\n", std::nullopt, "a+b"},
        {"WrongPath", "GET /favicon.ico HTTP/1.1\r\n\r\n", std::nullopt,
         "error: OAuth callback path mismatch: expected '/callback', got '/favicon.ico'"},
        {"ProviderError", "GET /callback?error=access_denied HTTP/1.1\r\n\r\n", std::nullopt,
         "error: OAuth callback did not contain an authorization code"},
        {"StateMatches", "GET /callback?state=s1&code=c HTTP/1.1\r\n\r\n", "s1", "c"},
        {"StateForged", "GET /callback?state=evil&code=c HTTP/1.1\r\n\r\n", "s1",
         "error: OAuth state mismatch — possible CSRF attack"},
        {"StateMissing", "GET /callback?code=c HTTP/1.1\r\n\r\n", "s1", "error: OAuth state mismatch — possible CSRF attack"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = oauth_port_alloc().value();
        auto listener = bind_callback_listener("http://127.0.0.1:" + std::to_string(port) + "/callback");
        ASSERT_TRUE(listener.has_value()) << listener.error();
        auto reply = std::async(std::launch::async, [&] { return browser_request(port, c.request); });
        std::optional<std::string_view> state;
        if (c.expected_state)
            state = *c.expected_state;
        auto code = wait_for_authorization_code(*listener, state, std::chrono::seconds(10));
        EXPECT_EQ(code ? *code : "error: " + code.error(), c.want);
        const std::string browser_saw = reply.get();
        EXPECT_EQ(browser_saw.size(), 139u);
        EXPECT_THAT(browser_saw, HasSubstr("MCP OAuth authentication finished. You can close this tab.\r\n"));
    }
}

TEST(McpOAuthTest, CallbackErrors) {
    auto bad_uri = bind_callback_listener("not a uri");
    ASSERT_FALSE(bad_uri.has_value());
    EXPECT_THAT(bad_uri.error(), testing::StartsWith("Failed to parse redirect URI 'not a uri': "));
    auto no_port = bind_callback_listener("custom://127.0.0.1/cb");
    ASSERT_FALSE(no_port.has_value());
    EXPECT_EQ(no_port.error(), "Redirect URI 'custom://127.0.0.1/cb' is missing port");

    const auto port = oauth_port_alloc().value();
    auto listener = bind_callback_listener("http://127.0.0.1:" + std::to_string(port) + "/callback");
    ASSERT_TRUE(listener.has_value());
    auto taken = bind_callback_listener("http://127.0.0.1:" + std::to_string(port) + "/callback");
    ASSERT_FALSE(taken.has_value());
    EXPECT_THAT(taken.error(), testing::StartsWith("Failed to bind OAuth callback listener on 127.0.0.1:" +
                                                   std::to_string(port) + ": "));
    auto timed_out = wait_for_authorization_code(*listener, std::nullopt, std::chrono::milliseconds(200));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error(), "Timeout waiting for OAuth callback");
}

class McpOAuthTokenTest : public testing::Test {
protected:
    rudevezivi::test_support::TempHome home_;
};

TEST_F(McpOAuthTokenTest, ExchangeAndStore) {
    FakeHttpServer server;
    server.respond("POST", "/token", 400, "invalid_grant", "text/plain");
    auto rejected = exchange_code(server.url("/token"), "c", "v", "http://127.0.0.1:1/callback");
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error(), "exchange_code: HTTP 400 Bad Request — invalid_grant");

    server.respond("POST", "/broken", 200, R"({"access_token":"a","expires_in":1.5})");
    auto broken = exchange_code(server.url("/broken"), "c", "v", "r");
    ASSERT_FALSE(broken.has_value());
    EXPECT_THAT(broken.error(), testing::StartsWith("exchange_code: bad JSON: "));

    auto unreachable = exchange_code("http://127.0.0.1:1/token", "c", "v", "r");
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_THAT(unreachable.error(), testing::StartsWith("exchange_code: request failed: "));

    server.respond_json("POST", "/good", 200, {{"access_token", "at"}, {"token_type", "Bearer"}, {"scope", "read"}});
    auto good = exchange_code(server.url("/good"), "the code", "ver", "http://127.0.0.1:9/callback");
    ASSERT_TRUE(good.has_value()) << good.error();
    EXPECT_EQ(good->access_token, "at");
    EXPECT_EQ(good->expires_in, std::nullopt);

    EXPECT_EQ(token_path("team/github").filename(), "github.json");
    EXPECT_EQ(token_path("..").filename(), ".json");
    ASSERT_TRUE(store_mcp_token(McpToken{"at", std::nullopt, std::nullopt, "read", "github"}));
    const fs::path path = token_path("github");
    EXPECT_EQ(path.parent_path().filename(), "mcp-tokens");
    EXPECT_EQ(rudevezivi::util::read_file(path).value(),
              "{\n  \"access_token\": \"at\",\n  \"refresh_token\": null,\n  \"expires_at\": null,\n  \"scope\": "
              "\"read\",\n  \"server_name\": \"github\"\n}");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(load_mcp_token("github")->scope, "read");

    rudevezivi::test_support::TempDir elsewhere;
    ::setenv("RADAVIZ_MCP_TOKENS_DIR", elsewhere.path().c_str(), 1);
    EXPECT_EQ(token_path("github"), elsewhere.path() / "github.json");
    ::unsetenv("RADAVIZ_MCP_TOKENS_DIR");
}

TEST_F(McpOAuthTokenTest, WholeSignInThroughTheLoopbackCallback) {
    FakeHttpServer server;
    std::string token_request;
    std::mutex seen_mutex;
    server.on("POST", "/srv/oauth/token", [&](rudevezivi::net::HttpServerRequest& request) {
        std::lock_guard lock(seen_mutex);
        token_request = request.body;
        rudevezivi::net::HttpServerResponse response;
        response.headers.set("Content-Type", "application/json");
        response.body = R"({"access_token":"fresh","refresh_token":"r","expires_in":3600})";
        return response;
    });
    std::string opened_url;
    std::future<std::string> browser;
    const BrowserOpener opener = [&](const std::string& url) -> rudevezivi::util::Result<void> {
        opened_url = url;
        const std::string redirect = rudevezivi::util::Result<std::string>(query_param(url, "redirect_uri")).value();
        const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.find("%3A", 10) + 3)));
        const std::string state = query_param(url, "state");
        browser = std::async(std::launch::async, [port, state] {
            return browser_request(port, "GET /callback?code=xyz&state=" + state + " HTTP/1.1\r\n\r\n");
        });
        return {};
    };
    const auto before = rudevezivi::util::now_seconds();
    auto result = run_mcp_auth_flow("srv", server.url("/srv/"), opener);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(browser.get().size(), 139u);
    EXPECT_EQ(result->auth_url, opened_url);
    EXPECT_THAT(result->auth_url, testing::StartsWith(server.url("/srv/oauth/authorize?client_id=radaviz&")));
    EXPECT_THAT(result->redirect_uri, testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/callback"));
    {
        std::lock_guard lock(seen_mutex);
        EXPECT_THAT(token_request, testing::StartsWith("grant_type=authorization_code&code=xyz&code_verifier="));
        EXPECT_THAT(token_request, HasSubstr("&redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
    }
    auto token = load_mcp_token("srv");
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->access_token, "fresh");
    EXPECT_EQ(token->server_url, server.url("/srv"));
    ASSERT_TRUE(token->expires_at.has_value());
    EXPECT_GE(*token->expires_at, static_cast<std::uint64_t>(before) + 3600);
    EXPECT_EQ(result->token_path, token_path("srv"));

    const BrowserOpener no_browser = [](const std::string&) -> rudevezivi::util::Result<void> {
        return rudevezivi::util::fail("no display");
    };
    auto failed = run_mcp_auth_flow("srv2", server.url("/srv"), no_browser);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Failed to open browser for OAuth: no display");
    EXPECT_FALSE(fs::exists(token_path("srv2")));
}

// Two HTTP servers whose names share their last part; each records the Authorization header.
TEST_F(McpOAuthTokenTest, TokenGoesOnlyToTheServerItWasIssuedFor) {
    FakeHttpServer first;
    FakeHttpServer second;
    first.respond("POST", "/mcp", 500, "no");
    second.respond("POST", "/mcp", 500, "no");
    const auto server = [](std::string name, std::string url) {
        radaviz::core::config::McpServerConfig config;
        config.name = std::move(name);
        config.url = std::move(url);
        config.type = "http";
        return config;
    };
    ASSERT_TRUE(store_mcp_token(McpToken{"tok-first", std::nullopt, std::nullopt, std::nullopt, "team/api",
                                         first.url("/mcp/")}));
    const auto authorization_seen = [](FakeHttpServer& fake) {
        const auto requests = fake.requests();
        EXPECT_FALSE(requests.empty());
        std::string seen;
        for (const auto& request : requests)
            seen += request.header("Authorization");
        fake.clear_requests();
        return seen;
    };

    // The server that shares the last name part never gets the token.
    McpManager manager({server("team/api", first.url("/mcp")), server("other/api", second.url("/mcp")),
                        server("api", second.url("/mcp"))});
    EXPECT_FALSE(manager.connect("other/api").has_value());
    EXPECT_EQ(authorization_seen(second), "");
    EXPECT_FALSE(manager.connect("api").has_value());
    EXPECT_EQ(authorization_seen(second), "");
    EXPECT_FALSE(manager.connect("team/api").has_value());
    EXPECT_EQ(authorization_seen(first), "Bearer tok-first");

    // A token handed to the whole set goes to nobody.
    ConnectOptions with_token;
    with_token.bearer_token = "tok-everyone";
    manager.connect_all(with_token);
    EXPECT_EQ(authorization_seen(second), "");
    EXPECT_EQ(authorization_seen(first), "Bearer tok-first");

    // The same name moved to another address: the token stays home.
    McpManager moved({server("team/api", second.url("/mcp"))});
    EXPECT_FALSE(moved.connect("team/api").has_value());
    EXPECT_EQ(authorization_seen(second), "");

    // A file without the address it was issued for is sent nowhere.
    ASSERT_TRUE(store_mcp_token(McpToken{"tok-old", std::nullopt, std::nullopt, std::nullopt, "team/api"}));
    McpManager old({server("team/api", first.url("/mcp"))});
    EXPECT_FALSE(old.connect("team/api").has_value());
    EXPECT_EQ(authorization_seen(first), "");
    EXPECT_FALSE(load_mcp_token_for("team/api", first.url("/mcp")).has_value());
    EXPECT_FALSE(load_mcp_token("other/api").has_value());
}

TEST(McpOAuthTest, CallbackPortStaysBoundFromChoiceToCallback) {
    FakeHttpServer server;
    auto session = begin_mcp_auth("srv", server.url("/srv"));
    ASSERT_TRUE(session.has_value()) << session.error();
    ASSERT_TRUE(session->listener);
    EXPECT_EQ(session->redirect_uri, "http://127.0.0.1:" + std::to_string(session->listener->port()) + "/callback");
    EXPECT_EQ(session->server_url, server.url("/srv"));
    // Nobody else can take the port before the browser comes back.
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(session->listener->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(other);
    auto reply = std::async(std::launch::async, [port = session->listener->port()] {
        return browser_request(port, "GET /callback?code=abc HTTP/1.1\r\n\r\n");
    });
    auto code = wait_for_authorization_code(*session->listener, std::nullopt, std::chrono::seconds(10));
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, "abc");
    EXPECT_EQ(reply.get().size(), 139u);
}

}  // namespace
}  // namespace radaviz::mcp::oauth
