#pragma once

#include "radaviz/mcp/mcp_oauth_discovery.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Signs the engine in to an OAuth-protected MCP server: endpoint discovery, the authorization-code
// flow with PKCE (S256) through the user's browser and a one-shot loopback listener, the code
// exchange, and one owner-only token file per server. Every call blocks (run it on the blocking
// pool); errors are English texts.
namespace radaviz::mcp::oauth {

struct McpOAuthMetadata {
    std::string authorization_endpoint;
    std::string token_endpoint;
    bool operator==(const McpOAuthMetadata&) const = default;
};

class CallbackListener;

struct McpAuthSession {
    std::string server_name;
    std::string auth_url;
    std::string redirect_uri;
    std::string code_verifier;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string state;  // sent with the authorization request and required back on the callback
    OAuthClient client;                // who the engine signs in as
    std::optional<std::string> resource;  // the resource indicator of both requests
    std::optional<std::string> scope;     // the scope asked for, when any
    std::string server_url;  // the token is bound to it
    // Bound when the port is chosen and kept until the callback, so no other process can take
    // the port in between; none when the session was built by hand (then it binds on running).
    std::shared_ptr<CallbackListener> listener;
};

struct McpAuthResult {
    std::string server_name;
    std::string auth_url;
    std::string redirect_uri;
    std::filesystem::path token_path;
};

struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> scope;
};

struct McpToken {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_at;
    std::optional<std::string> scope;
    std::string server_name;
    // The server the token was issued for; a token is sent only to the server with this name
    // and URL. Older files lack it, and their tokens are sent nowhere until the next sign-in.
    std::optional<std::string> server_url;

    // All five keys, absent values as null, then "server_url" when known.
    [[nodiscard]] std::string to_json_text() const;
    [[nodiscard]] static std::optional<McpToken> parse(std::string_view text);
};

// Opens a URL in the user's browser; the default runs "xdg-open" (or "open") without a shell.
using BrowserOpener = std::function<rudevezivi::util::Result<void>(const std::string& url)>;
[[nodiscard]] rudevezivi::util::Result<void> open_in_browser(const std::string& url);

inline constexpr std::chrono::seconds callback_wait_limit{180};

// What a sign-in starts from. Without a challenge the last one the server answered with is used,
// else the server is asked once without a token. Without a client a newly registered one is used
// when the authorization server offers registration, else the engine's public client id.
struct SignInOptions {
    std::optional<BearerChallenge> challenge;
    std::optional<OAuthClient> client;
};

[[nodiscard]] rudevezivi::util::Result<McpAuthResult> run_mcp_auth_flow(std::string_view server_name,
                                                                        std::string_view server_url,
                                                                        const BrowserOpener& opener = open_in_browser,
                                                                        const SignInOptions& options = {});
[[nodiscard]] rudevezivi::util::Result<McpAuthSession> begin_mcp_auth(std::string_view server_name,
                                                                     std::string_view server_url,
                                                                     const SignInOptions& options = {});
[[nodiscard]] rudevezivi::util::Result<McpOAuthMetadata> fetch_oauth_metadata(std::string_view server_url);
[[nodiscard]] std::string normalized_server_url(std::string_view url);
[[nodiscard]] McpOAuthMetadata fallback_oauth_metadata(std::string_view url);
[[nodiscard]] rudevezivi::util::Result<std::string> pkce_verifier();
[[nodiscard]] std::string pkce_challenge(std::string_view verifier);
[[nodiscard]] rudevezivi::util::Result<std::uint16_t> oauth_port_alloc();
[[nodiscard]] std::string build_mcp_auth_url(std::string_view authorization_endpoint, std::string_view redirect_uri,
                                             std::string_view verifier);
// The authorization request of a session: the parameters above with the session's client id, then
// "state", "scope" (when any) and "resource" (when any).
[[nodiscard]] std::string build_mcp_auth_url(std::string_view authorization_endpoint, std::string_view redirect_uri,
                                             std::string_view verifier, std::string_view state,
                                             const OAuthClient& client, const std::optional<std::string>& scope,
                                             const std::optional<std::string>& resource);
// The same with a "state" parameter at the end.
[[nodiscard]] std::string build_mcp_auth_url(std::string_view authorization_endpoint, std::string_view redirect_uri,
                                             std::string_view verifier, std::string_view state);
[[nodiscard]] rudevezivi::util::Result<McpAuthResult> run_mcp_auth_session(
    const McpAuthSession& session, const BrowserOpener& opener = open_in_browser,
    std::chrono::milliseconds wait_limit = callback_wait_limit);

// A bound loopback listener for one callback; closes its socket when dropped.
class CallbackListener {
public:
    CallbackListener(int fd, std::string host, std::uint16_t port, std::string expected_path);
    CallbackListener(CallbackListener&& other) noexcept;
    CallbackListener& operator=(CallbackListener&&) = delete;
    ~CallbackListener();
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const std::string& host() const { return host_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] const std::string& expected_path() const { return expected_path_; }

private:
    int fd_;
    std::string host_;
    std::uint16_t port_;
    std::string expected_path_;
};

[[nodiscard]] rudevezivi::util::Result<CallbackListener> bind_callback_listener(std::string_view redirect_uri);
// Serves exactly one connection: replies, then checks path, state (when expected) and code.
[[nodiscard]] rudevezivi::util::Result<std::string> wait_for_authorization_code(
    CallbackListener& listener, std::optional<std::string_view> expected_state,
    std::chrono::milliseconds wait_limit = callback_wait_limit);
[[nodiscard]] rudevezivi::util::Result<TokenResponse> exchange_code(std::string_view token_endpoint,
                                                                    std::string_view code, std::string_view verifier,
                                                                    std::string_view redirect_uri);
// The same as the client `client`, authenticated as its method says, with the resource indicator.
[[nodiscard]] rudevezivi::util::Result<TokenResponse> exchange_code(std::string_view token_endpoint,
                                                                    std::string_view code, std::string_view verifier,
                                                                    std::string_view redirect_uri,
                                                                    const OAuthClient& client,
                                                                    const std::optional<std::string>& resource);
[[nodiscard]] rudevezivi::util::Result<void> store_mcp_token(const McpToken& token);
// RADAVIZ_MCP_TOKENS_DIR, else "<engine home>/mcp-tokens", then the server name's last component + ".json".
[[nodiscard]] std::filesystem::path token_path(std::string_view server_name);
// The stored token of a server, if a readable file exists and was issued to that server name.
[[nodiscard]] std::optional<McpToken> load_mcp_token(std::string_view server_name);
// The stored token only when it was issued to this server name and this URL (trailing "/"
// ignored): what may be sent to the server.
[[nodiscard]] std::optional<McpToken> load_mcp_token_for(std::string_view server_name, std::string_view server_url);

}  // namespace radaviz::mcp::oauth
