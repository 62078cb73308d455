#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Finding where and how to sign in to an MCP server: the server's Bearer challenge, its protected
// resource metadata, the authorization server's metadata (path-aware), dynamic client registration
// and the client authentication the token endpoint accepts. Every call that talks to the network
// blocks (run it on the blocking pool); errors are English texts.
namespace radaviz::mcp::oauth {

// The parameters of a "Bearer" challenge in a WWW-Authenticate header.
struct BearerChallenge {
    std::optional<std::string> resource_metadata;
    std::optional<std::string> scope;
    std::optional<std::string> error;
    bool operator==(const BearerChallenge&) const = default;
};

// Reads the first Bearer challenge of a WWW-Authenticate value (quoted or token parameter values,
// any case for the scheme and parameter names); other schemes are skipped.
[[nodiscard]] BearerChallenge parse_www_authenticate(std::string_view header);

// The last 401/403 challenge an MCP server answered with, kept per server URL by the HTTP transport
// so that a later sign-in starts from what the server asked for.
struct RecordedChallenge {
    int status = 0;
    BearerChallenge challenge;
};
void remember_auth_challenge(std::string_view server_url, int status, std::string_view www_authenticate);
[[nodiscard]] std::optional<RecordedChallenge> last_auth_challenge(std::string_view server_url);
void forget_auth_challenge(std::string_view server_url);

struct AuthorizationServerMetadata {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::optional<std::string> registration_endpoint;
    std::vector<std::string> scopes_supported;
    std::vector<std::string> token_endpoint_auth_methods_supported;
    std::vector<std::string> code_challenge_methods_supported;
};

// Where a sign-in goes and what it asks for.
struct AuthorizationTarget {
    AuthorizationServerMetadata server;
    std::string resource;               // the resource indicator sent with both requests
    std::optional<std::string> scope;   // absent: no "scope" parameter
    // False when no metadata was found and the conventional endpoints at the server's origin are used.
    bool from_metadata = true;
};

// The resource indicator of a server URL: lower-case scheme and host, no fragment, no query.
[[nodiscard]] std::string canonical_resource(std::string_view server_url);
// True when `resource` names the server at `server_url`: same origin, and the server's path lies at or
// below the resource's path.
[[nodiscard]] bool resource_covers(std::string_view resource, std::string_view server_url);

// The challenge of an unauthenticated "initialize" request, when the server answers 401 or 403.
[[nodiscard]] std::optional<BearerChallenge> probe_auth_challenge(std::string_view server_url);

// Protected resource metadata (from the challenge, else the well-known paths of the server URL),
// then the authorization server's metadata; older servers without either fall back to metadata at
// the origin, metadata under the server's own path, then the origin's "/authorize", "/token" and
// "/register". A metadata document naming another resource is an error: nothing is sent to its
// authorization server.
[[nodiscard]] rudevezivi::util::Result<AuthorizationTarget> discover_authorization(std::string_view server_url,
                                                                                   const BearerChallenge& challenge);

// The metadata document of an authorization server, tried at the path-aware well-known locations.
[[nodiscard]] rudevezivi::util::Result<std::optional<AuthorizationServerMetadata>> fetch_authorization_server_metadata(
    std::string_view issuer);

struct OAuthClient {
    std::string client_id;
    std::optional<std::string> client_secret;
    // "none", "client_secret_basic" or "client_secret_post"
    std::string token_endpoint_auth_method = "none";
    std::optional<std::string> redirect_uri;  // the redirect URI it was registered with
    bool operator==(const OAuthClient&) const = default;
};

// The authentication to use with the token endpoint for a client, as the registration or the
// server's metadata allows.
[[nodiscard]] std::string choose_token_auth_method(const AuthorizationServerMetadata& server,
                                                   const std::optional<std::string>& client_secret,
                                                   const std::optional<std::string>& registered_method);

// Dynamic client registration for one redirect URI.
[[nodiscard]] rudevezivi::util::Result<OAuthClient> register_client(const AuthorizationServerMetadata& server,
                                                                    std::string_view redirect_uri);

// The registered client of a server, kept beside its token (owner-only).
[[nodiscard]] rudevezivi::util::Result<void> store_oauth_client(std::string_view server_name, const OAuthClient& client);
[[nodiscard]] std::optional<OAuthClient> load_oauth_client(std::string_view server_name);

}  // namespace radaviz::mcp::oauth
