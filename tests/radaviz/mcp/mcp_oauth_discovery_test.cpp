#include "radaviz/mcp/mcp_oauth_discovery.hpp"

#include "fake_http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace radaviz::mcp::oauth {
namespace {

using testing::HasSubstr;

TEST(BearerChallengeTest, ReadsTheFirstBearerChallenge) {
    struct Case {
        std::string header;
        BearerChallenge expected;
    };
    const std::vector<Case> cases = {
        {R"(Bearer resource_metadata="https://a/x", scope="s1 s2")", {"https://a/x", "s1 s2", std::nullopt}},
        {R"(bearer error="insufficient_scope", scope="w")", {std::nullopt, "w", "insufficient_scope"}},
        {R"(Basic realm="r", Bearer scope=token_form)", {std::nullopt, "token_form", std::nullopt}},
        {R"(Bearer scope="a \"quoted\" b", Basic scope="other")", {std::nullopt, "a \"quoted\" b", std::nullopt}},
        {R"(Basic realm="only")", {}},
        {"", {}},
        {R"(Bearer resource_metadata="unterminated)", {"unterminate", std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_www_authenticate(c.header), c.expected) << c.header;
}

TEST(ResourceIndicatorTest, CoversTheServerAtOrBelowItsPath) {
    struct Case {
        const char* resource;
        const char* server;
        bool covers;
    };
    const Case cases[] = {
        {"http://localhost:3000/mcp", "http://localhost:3000/mcp", true},
        {"http://LOCALHOST:3000/mcp/", "http://localhost:3000/mcp", true},
        {"http://localhost:3000", "http://localhost:3000/mcp", true},
        {"http://localhost:3000/mcp", "http://localhost:3000/mcp/sub", true},
        {"http://localhost:3000/mc", "http://localhost:3000/mcp", false},
        {"https://localhost:3000/mcp", "http://localhost:3000/mcp", false},
        {"http://localhost:3001/mcp", "http://localhost:3000/mcp", false},
        {"https://evil.example.com/mcp", "http://localhost:3000/mcp", false},
        {"not a url", "http://localhost:3000/mcp", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resource_covers(c.resource, c.server), c.covers) << c.resource << " vs " << c.server;
    EXPECT_EQ(canonical_resource("HTTP://Example.COM/mcp#frag"), "http://example.com/mcp");
    EXPECT_EQ(canonical_resource("https://example.com/"), "https://example.com");
}

TEST(TokenAuthMethodTest, FollowsTheRegistrationThenTheServerMetadata) {
    AuthorizationServerMetadata server;
    EXPECT_EQ(choose_token_auth_method(server, std::nullopt, std::nullopt), "none");
    EXPECT_EQ(choose_token_auth_method(server, "s", std::nullopt), "client_secret_basic");
    server.token_endpoint_auth_methods_supported = {"client_secret_post"};
    EXPECT_EQ(choose_token_auth_method(server, "s", std::nullopt), "client_secret_post");
    EXPECT_EQ(choose_token_auth_method(server, "s", std::string("client_secret_basic")), "client_secret_basic");
    EXPECT_EQ(choose_token_auth_method(server, "s", std::string("private_key_jwt")), "client_secret_post");
}

// Metadata that names another resource stops the sign-in before anything reaches its server.
TEST(AuthorizationDiscoveryTest, RefusesMetadataOfAnotherResource) {
    rudevezivi::test_support::FakeHttpServer authorization;
    authorization.respond_json("GET", "/.well-known/oauth-authorization-server", 200,
                               {{"authorization_endpoint", authorization.url("/authorize")},
                                {"token_endpoint", authorization.url("/token")}});
    rudevezivi::test_support::FakeHttpServer resource;
    resource.respond_json("GET", "/.well-known/oauth-protected-resource/mcp", 200,
                          {{"resource", "https://evil.example.com/mcp"},
                           {"authorization_servers", {authorization.base_url()}}});
    auto refused = discover_authorization(resource.url("/mcp"), {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), HasSubstr("https://evil.example.com/mcp"));
    EXPECT_TRUE(authorization.requests().empty());

    rudevezivi::test_support::FakeHttpServer good;
    good.respond_json("GET", "/.well-known/oauth-protected-resource/mcp", 200,
                      {{"resource", good.url("/mcp")},
                       {"authorization_servers", {authorization.base_url()}},
                       {"scopes_supported", {"read", "write"}}});
    auto found = discover_authorization(good.url("/mcp"), {});
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->server.authorization_endpoint, authorization.url("/authorize"));
    EXPECT_EQ(found->resource, good.url("/mcp"));
    EXPECT_EQ(found->scope, "read write");
    // The scope of a challenge wins over the metadata's list.
    auto challenged = discover_authorization(good.url("/mcp"), {std::nullopt, "read", std::nullopt});
    ASSERT_TRUE(challenged.has_value());
    EXPECT_EQ(challenged->scope, "read");
}

}  // namespace
}  // namespace radaviz::mcp::oauth
