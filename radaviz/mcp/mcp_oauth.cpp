#include "radaviz/mcp/mcp_oauth.hpp"

#include "radaviz/core/account_profiles.hpp"
#include "radaviz/core/config.hpp"
#include "radaviz/core/env.hpp"
#include "radaviz/core/json_reader.hpp"

#include "net/http_client.hpp"
#include "net/http_headers.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <limits>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace radaviz::mcp::oauth {
namespace {

namespace fs = std::filesystem;
namespace json = radaviz::core::json;
using rudevezivi::util::Result;
using rudevezivi::util::fail;

constexpr std::string_view client_id = "radaviz";
constexpr std::string_view callback_reply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "MCP OAuth authentication finished. You can close this tab.\r\n";
constexpr std::size_t max_callback_request_bytes = 64 * 1024;
constexpr std::chrono::seconds callback_read_limit{10};

std::string form_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string_view reason_phrase(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

Result<TokenResponse> parse_token_response(std::string_view body) {
    if (!rudevezivi::util::is_valid_utf8(body))
        return fail("the body is not valid UTF-8");
    auto tree = json::parse(body);
    if (!tree)
        return fail(tree.error());
    using T = TokenResponse;
    static constexpr json::Field<T> fields[] = {
        {"access_token", "", true, &json::assign<&T::access_token, T, json::read_string>},
        {"refresh_token", "", false, &json::assign_optional<&T::refresh_token, T, json::read_string>},
        {"expires_in", "", false, &json::assign_optional<&T::expires_in, T, json::read_u64>},
        {"scope", "", false, &json::assign_optional<&T::scope, T, json::read_string>},
    };
    if (!tree->is_object())
        return fail(json::with_position(json::invalid_type(*tree, "struct TokenResponse"), body));
    T response;
    if (auto done = json::read_record_keyed<T>(*tree, response, fields); !done)
        return fail(json::with_position(done.error(), body));
    return response;
}

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

// Reads one line ending in LF (CR LF accepted) within the deadline and the size cap.
Result<std::string> read_line(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline,
                              std::size_t& total) {
    for (;;) {
        if (const auto end = buffer.find('\n'); end != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return fail("timed out");
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return fail(ready == 0 ? "timed out" : std::strerror(errno));
        char chunk[8192];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(std::strerror(errno));
        if (n == 0)
            return fail("connection closed before the end of the line");
        total += static_cast<std::size_t>(n);
        if (total > max_callback_request_bytes)
            return fail("request too large");
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string McpToken::to_json_text() const {
    rudevezivi::util::Json out = rudevezivi::util::Json::object();
    out["access_token"] = access_token;
    out["refresh_token"] = refresh_token ? rudevezivi::util::Json(*refresh_token) : rudevezivi::util::Json(nullptr);
    out["expires_at"] = expires_at ? rudevezivi::util::Json(*expires_at) : rudevezivi::util::Json(nullptr);
    out["scope"] = scope ? rudevezivi::util::Json(*scope) : rudevezivi::util::Json(nullptr);
    out["server_name"] = server_name;
    if (server_url)
        out["server_url"] = *server_url;
    return rudevezivi::util::to_pretty_json(out);
}

std::optional<McpToken> McpToken::parse(std::string_view text) {
    using T = McpToken;
    static constexpr json::Field<T> fields[] = {
        {"access_token", "", true, &json::assign<&T::access_token, T, json::read_string>},
        {"refresh_token", "", false, &json::assign_optional<&T::refresh_token, T, json::read_string>},
        {"expires_at", "", false, &json::assign_optional<&T::expires_at, T, json::read_u64>},
        {"scope", "", false, &json::assign_optional<&T::scope, T, json::read_string>},
        {"server_name", "", true, &json::assign<&T::server_name, T, json::read_string>},
        {"server_url", "", false, &json::assign_optional<&T::server_url, T, json::read_string>},
    };
    return json::parse_keyed_record<T>(text, fields);
}

Result<void> open_in_browser(const std::string& url) {
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (const int failed = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); failed != 0)
        return fail(std::strerror(failed));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail(fmt::format("xdg-open ended with status {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    return {};
}

std::string normalized_server_url(std::string_view url) {
    while (url.ends_with('/'))
        url.remove_suffix(1);
    return std::string(url);
}

McpOAuthMetadata fallback_oauth_metadata(std::string_view url) {
    const std::string base = normalized_server_url(url);
    return {base + "/oauth/authorize", base + "/oauth/token"};
}

Result<McpOAuthMetadata> fetch_oauth_metadata(std::string_view server_url) {
    const std::string base = normalized_server_url(server_url);
    McpOAuthMetadata metadata = fallback_oauth_metadata(base);
    rudevezivi::net::HttpClient client;
    rudevezivi::net::HttpRequest request;
    request.url = base + "/.well-known/oauth-authorization-server";
    request.total_timeout = std::chrono::seconds(10);
    request.headers.set("Accept", "application/json");
    auto response = client.send(request);
    if (!response || !response->ok())
        return metadata;
    auto document = rudevezivi::util::parse_json(response->body);
    if (!document)
        return fail(fmt::format("OAuth metadata parse error: {}", document.error()));
    if (document->is_object()) {
        if (auto found = document->find("authorization_endpoint"); found != document->end() && found->is_string())
            metadata.authorization_endpoint = found->get<std::string>();
        if (auto found = document->find("token_endpoint"); found != document->end() && found->is_string())
            metadata.token_endpoint = found->get<std::string>();
    }
    return metadata;
}

Result<std::string> pkce_verifier() {
    auto bytes = rudevezivi::util::random_bytes(32);
    if (!bytes)
        return fail(fmt::format("Failed to generate PKCE verifier: {}", bytes.error()));
    return rudevezivi::util::base64url_encode(*bytes);
}

std::string pkce_challenge(std::string_view verifier) {
    // SHA-256 fails only when OpenSSL itself is broken; the challenge would then be useless anyway.
    return rudevezivi::util::base64url_encode(rudevezivi::util::sha256(verifier).value_or(std::string()));
}

Result<std::uint16_t> oauth_port_alloc() {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
        return fail(fmt::format("Failed to allocate OAuth redirect port: {}", std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail(fmt::format("Failed to allocate OAuth redirect port: {}", std::strerror(errno)));
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail(fmt::format("Failed to allocate OAuth redirect port: {}", std::strerror(errno)));
    return ntohs(address.sin_port);
}

std::string build_mcp_auth_url(std::string_view authorization_endpoint, std::string_view redirect_uri,
                               std::string_view verifier) {
    const char separator = authorization_endpoint.find('?') == std::string_view::npos ? '?' : '&';
    return fmt::format("{}{}client_id={}&redirect_uri={}&response_type=code&code_challenge={}"
                       "&code_challenge_method=S256",
                       authorization_endpoint, separator, client_id, form_encode(redirect_uri),
                       pkce_challenge(verifier));
}

std::string build_mcp_auth_url(std::string_view authorization_endpoint, std::string_view redirect_uri,
                               std::string_view verifier, std::string_view state, const OAuthClient& client,
                               const std::optional<std::string>& scope, const std::optional<std::string>& resource) {
    const char separator = authorization_endpoint.find('?') == std::string_view::npos ? '?' : '&';
    std::string url = fmt::format("{}{}client_id={}&redirect_uri={}&response_type=code&code_challenge={}"
                                  "&code_challenge_method=S256&state={}",
                                  authorization_endpoint, separator, form_encode(client.client_id),
                                  form_encode(redirect_uri), pkce_challenge(verifier), form_encode(state));
    if (scope && !scope->empty())
        url += "&scope=" + form_encode(*scope);
    if (resource && !resource->empty())
        url += "&resource=" + form_encode(*resource);
    return url;
}

std::string build_mcp_auth_url(std::string_view authorization_endpoint, std::string_view redirect_uri,
                               std::string_view verifier, std::string_view state) {
    return build_mcp_auth_url(authorization_endpoint, redirect_uri, verifier) + "&state=" + form_encode(state);
}

namespace {

// The scopes of `wanted` and of an earlier grant, each once, in first-seen order.
std::optional<std::string> widened_scope(const std::optional<std::string>& wanted,
                                         const std::optional<std::string>& granted) {
    if (!wanted)
        return wanted;
    std::vector<std::string> scopes;
    for (const auto* text : {&*wanted, granted ? &*granted : nullptr}) {
        if (text == nullptr)
            continue;
        for (auto& scope : rudevezivi::util::split(*text, " ", rudevezivi::util::EmptyParts::Skip)) {
            if (std::ranges::find(scopes, scope) == scopes.end())
                scopes.push_back(std::move(scope));
        }
    }
    return rudevezivi::util::join(scopes, " ");
}

}  // namespace

Result<McpAuthSession> begin_mcp_auth(std::string_view server_name, std::string_view server_url,
                                      const SignInOptions& options) {
    BearerChallenge challenge;
    if (options.challenge)
        challenge = *options.challenge;
    else if (auto recorded = last_auth_challenge(server_url))
        challenge = recorded->challenge;
    else if (auto probed = probe_auth_challenge(server_url))
        challenge = *probed;
    // A step-up keeps what was granted before.
    if (challenge.scope) {
        if (auto earlier = load_mcp_token_for(server_name, server_url))
            challenge.scope = widened_scope(challenge.scope, earlier->scope);
    }
    auto target = RDZ_TRY(discover_authorization(server_url, challenge));
    // The listener that chooses the port stays open until the callback arrives.
    auto bound = bind_callback_listener("http://127.0.0.1:0/callback");
    if (!bound)
        return fail(fmt::format("Failed to allocate OAuth redirect port: {}", bound.error()));
    auto listener = std::make_shared<CallbackListener>(std::move(*bound));
    const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener->port());

    OAuthClient client;
    if (options.client) {
        client = *options.client;
        client.token_endpoint_auth_method =
            choose_token_auth_method(target.server, client.client_secret, std::nullopt);
    } else if (target.server.registration_endpoint) {
        auto registered = register_client(target.server, redirect_uri);
        if (registered) {
            client = std::move(*registered);
            if (auto stored = store_oauth_client(server_name, client); !stored)
                spdlog::warn("MCP server '{}': the registered OAuth client was not stored: {}", server_name,
                             stored.error());
        } else if (target.from_metadata) {
            return fail(fmt::format("Failed to register OAuth client with {}: {}", *target.server.registration_endpoint,
                                    registered.error()));
        } else {
            // Neither metadata nor registration: an older server with the conventional paths under its
            // own URL, signed in to as the engine's public client.
            auto legacy = fallback_oauth_metadata(server_url);
            target.server.authorization_endpoint = std::move(legacy.authorization_endpoint);
            target.server.token_endpoint = std::move(legacy.token_endpoint);
            client.client_id = std::string(client_id);
        }
    } else {
        client.client_id = std::string(client_id);
    }

    auto verifier = RDZ_TRY(pkce_verifier());
    auto state_bytes = rudevezivi::util::random_bytes(16);
    if (!state_bytes)
        return fail(fmt::format("Failed to generate PKCE verifier: {}", state_bytes.error()));
    const std::string state = rudevezivi::util::base64url_encode(*state_bytes);
    McpAuthSession session;
    session.server_name = std::string(server_name);
    session.auth_url = build_mcp_auth_url(target.server.authorization_endpoint, redirect_uri, verifier, state, client,
                                          target.scope, target.resource);
    session.redirect_uri = redirect_uri;
    session.code_verifier = std::move(verifier);
    session.authorization_endpoint = std::move(target.server.authorization_endpoint);
    session.token_endpoint = std::move(target.server.token_endpoint);
    session.state = state;
    session.client = std::move(client);
    session.resource = std::move(target.resource);
    session.scope = std::move(target.scope);
    session.server_url = normalized_server_url(server_url);
    session.listener = std::move(listener);
    return session;
}

CallbackListener::CallbackListener(int fd, std::string host, std::uint16_t port, std::string expected_path)
    : fd_(fd), host_(std::move(host)), port_(port), expected_path_(std::move(expected_path)) {}

CallbackListener::CallbackListener(CallbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), host_(std::move(other.host_)), port_(other.port_),
      expected_path_(std::move(other.expected_path_)) {}

CallbackListener::~CallbackListener() {
    if (fd_ >= 0)
        ::close(fd_);
}

Result<CallbackListener> bind_callback_listener(std::string_view redirect_uri) {
    auto parsed = boost::urls::parse_uri(redirect_uri);
    if (!parsed)
        return fail(fmt::format("Failed to parse redirect URI '{}': {}", redirect_uri, parsed.error().message()));
    const boost::urls::url_view url = *parsed;
    const std::string host = url.host();
    if (host.empty())
        return fail(fmt::format("Redirect URI '{}' is missing host", redirect_uri));
    std::uint16_t port = url.port_number();
    if (!url.has_port()) {
        if (url.scheme() == "http")
            port = 80;
        else if (url.scheme() == "https")
            port = 443;
        else
            return fail(fmt::format("Redirect URI '{}' is missing port", redirect_uri));
    }
    const std::string path = url.path().empty() ? std::string("/callback") : std::string(url.path());

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    const std::string port_text = std::to_string(port);
    if (const int failed = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &results); failed != 0)
        return fail(fmt::format("Failed to bind OAuth callback listener on {}:{}: {}", host, port, gai_strerror(failed)));
    std::string last_error = "could not resolve to any address";
    int bound = -1;
    for (addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
        const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (fd < 0) {
            last_error = std::strerror(errno);
            continue;
        }
        const int reuse = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        if (::bind(fd, entry->ai_addr, entry->ai_addrlen) == 0 && ::listen(fd, 4) == 0) {
            bound = fd;
            break;
        }
        last_error = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(results);
    if (bound < 0)
        return fail(fmt::format("Failed to bind OAuth callback listener on {}:{}: {}", host, port, last_error));
    if (port == 0) {  // the system chose the port
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    return CallbackListener(bound, host, port, path);
}

Result<std::string> wait_for_authorization_code(CallbackListener& listener, std::optional<std::string_view> expected_state,
                                                std::chrono::milliseconds wait_limit) {
    const auto deadline = std::chrono::steady_clock::now() + wait_limit;
    int connection_fd = -1;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return fail("Timeout waiting for OAuth callback");
        pollfd entry{listener.fd(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return fail(fmt::format("Failed to accept OAuth callback connection: {}", std::strerror(errno)));
        if (ready == 0)
            continue;
        connection_fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection_fd < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return fail(fmt::format("Failed to accept OAuth callback connection: {}", std::strerror(errno)));
        }
        break;
    }
    Socket connection(connection_fd);
    const auto read_deadline = std::chrono::steady_clock::now() + callback_read_limit;
    std::string buffer;
    std::size_t total = 0;
    auto request_line = read_line(connection.get(), buffer, read_deadline, total);
    if (!request_line)
        return fail(fmt::format("Failed to read OAuth callback request: {}", request_line.error()));
    for (;;) {
        auto header = read_line(connection.get(), buffer, read_deadline, total);
        if (!header)
            return fail(fmt::format("Failed to read OAuth callback headers: {}", header.error()));
        if (rudevezivi::util::trim(*header).empty())
            break;
    }
    const auto words = rudevezivi::util::split(rudevezivi::util::trim(*request_line), " ", rudevezivi::util::EmptyParts::Skip);
    const std::string target = words.size() >= 2 ? words[1] : std::string();
    const std::string full = "http://" + listener.host() + target;
    auto parsed = boost::urls::parse_uri(full);
    if (!parsed)
        return fail(fmt::format("Failed to parse OAuth callback URL '{}': {}", target, parsed.error().message()));

    std::size_t sent = 0;
    while (sent < callback_reply.size()) {
        const ssize_t n = ::send(connection.get(), callback_reply.data() + sent, callback_reply.size() - sent,
                                 MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(fmt::format("Failed to write OAuth callback response: {}", std::strerror(errno)));
        sent += static_cast<std::size_t>(n);
    }

    const std::string path = std::string(parsed->encoded_path());
    if (path != listener.expected_path())
        return fail(fmt::format("OAuth callback path mismatch: expected '{}', got '{}'", listener.expected_path(), path));
    const std::string query = std::string(parsed->encoded_query());
    if (expected_state) {
        const auto state = rudevezivi::net::find_query_param(query, "state");
        if (!state || !rudevezivi::util::constant_time_equals(*state, *expected_state))
            return fail("OAuth state mismatch — possible CSRF attack");
    }
    auto code = rudevezivi::net::find_query_param(query, "code");
    if (!code)
        return fail("OAuth callback did not contain an authorization code");
    return *code;
}

Result<TokenResponse> exchange_code(std::string_view token_endpoint, std::string_view code, std::string_view verifier,
                                    std::string_view redirect_uri) {
    return exchange_code(token_endpoint, code, verifier, redirect_uri, OAuthClient{}, std::nullopt);
}

Result<TokenResponse> exchange_code(std::string_view token_endpoint, std::string_view code, std::string_view verifier,
                                    std::string_view redirect_uri, const OAuthClient& client,
                                    const std::optional<std::string>& resource) {
    rudevezivi::net::HttpClient http;
    rudevezivi::net::HttpRequest request;
    request.method = "POST";
    request.url = std::string(token_endpoint);
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    request.headers.set("Accept", "application/json");
    request.body = fmt::format("grant_type=authorization_code&code={}&code_verifier={}&redirect_uri={}",
                               form_encode(code), form_encode(verifier), form_encode(redirect_uri));
    if (!client.client_id.empty()) {
        if (client.token_endpoint_auth_method == "client_secret_basic" && client.client_secret) {
            // RFC 6749 2.3.1: both parts form-encoded before they are joined.
            request.headers.set("Authorization",
                                "Basic " + rudevezivi::util::base64_encode(form_encode(client.client_id) + ":" +
                                                                           form_encode(*client.client_secret)));
        } else {
            request.body += "&client_id=" + form_encode(client.client_id);
            if (client.token_endpoint_auth_method == "client_secret_post" && client.client_secret)
                request.body += "&client_secret=" + form_encode(*client.client_secret);
        }
    }
    if (resource && !resource->empty())
        request.body += "&resource=" + form_encode(*resource);
    auto response = http.send(request);
    if (!response)
        return fail(fmt::format("exchange_code: request failed: {}", response.error()));
    if (!response->ok()) {
        const std::string_view phrase = reason_phrase(response->status);
        return fail(fmt::format("exchange_code: HTTP {}{}{} — {}", response->status, phrase.empty() ? "" : " ", phrase,
                                rudevezivi::util::to_valid_utf8(response->body)));
    }
    auto token = parse_token_response(response->body);
    if (!token)
        return fail(fmt::format("exchange_code: bad JSON: {}", token.error()));
    return token;
}

fs::path token_path(std::string_view server_name) {
    fs::path folder;
    if (auto configured = radaviz::core::env_nonempty("RADAVIZ_MCP_TOKENS_DIR"))
        folder = fs::path(*configured);
    else
        folder = radaviz::core::config::Settings::config_dir() / "mcp-tokens";
    fs::path name = fs::path(std::string(server_name)).filename();
    if (name == ".." || name == ".")
        name.clear();
    return folder / (name.string() + ".json");
}

std::optional<McpToken> load_mcp_token(std::string_view server_name) {
    auto text = rudevezivi::util::read_file(token_path(server_name));
    if (!text)
        return std::nullopt;
    auto token = McpToken::parse(*text);
    // Servers whose names share their last part share a file name: the file says whose it is.
    if (!token || token->server_name != server_name)
        return std::nullopt;
    return token;
}

std::optional<McpToken> load_mcp_token_for(std::string_view server_name, std::string_view server_url) {
    auto token = load_mcp_token(server_name);
    if (!token)
        return std::nullopt;
    if (!token->server_url || normalized_server_url(*token->server_url) != normalized_server_url(server_url)) {
        spdlog::warn("[mcp] the stored token of '{}' was issued for another address; sign in again", server_name);
        return std::nullopt;
    }
    return token;
}

Result<void> store_mcp_token(const McpToken& token) {
    const fs::path path = token_path(token.server_name);
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error)
        return fail(fmt::format("could not create {}: {}", path.parent_path().string(), error.message()));
    RDZ_TRY_VOID(rudevezivi::util::write_file_atomic(path, token.to_json_text()));
    radaviz::core::accounts::set_user_only_perms(path);
    radaviz::core::accounts::set_user_only_dir_perms(path.parent_path());
    return {};
}

Result<McpAuthResult> run_mcp_auth_session(const McpAuthSession& session, const BrowserOpener& opener,
                                           std::chrono::milliseconds wait_limit) {
    std::shared_ptr<CallbackListener> listener = session.listener;
    if (!listener)
        listener = std::make_shared<CallbackListener>(RDZ_TRY(bind_callback_listener(session.redirect_uri)));
    if (auto opened = opener(session.auth_url); !opened)
        return fail(fmt::format("Failed to open browser for OAuth: {}", opened.error()));
    std::optional<std::string_view> expected_state;
    if (!session.state.empty())
        expected_state = session.state;
    auto code = RDZ_TRY(wait_for_authorization_code(*listener, expected_state, wait_limit));
    auto reply = RDZ_TRY(exchange_code(session.token_endpoint, code, session.code_verifier, session.redirect_uri,
                                       session.client, session.resource));
    McpToken token;
    token.access_token = std::move(reply.access_token);
    token.refresh_token = std::move(reply.refresh_token);
    token.scope = std::move(reply.scope);
    token.server_name = session.server_name;
    if (!session.server_url.empty())
        token.server_url = session.server_url;
    if (reply.expires_in) {
        const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, rudevezivi::util::now_seconds()));
        constexpr auto max = std::numeric_limits<std::uint64_t>::max();
        token.expires_at = *reply.expires_in > max - now ? max : now + *reply.expires_in;
    }
    if (!token.scope && session.scope)
        token.scope = session.scope;  // a server that grants what was asked need not repeat it
    if (auto stored = store_mcp_token(token); !stored)
        return fail(fmt::format("Failed to store MCP token for '{}': {}", session.server_name, stored.error()));
    return McpAuthResult{session.server_name, session.auth_url, session.redirect_uri, token_path(session.server_name)};
}

Result<McpAuthResult> run_mcp_auth_flow(std::string_view server_name, std::string_view server_url,
                                        const BrowserOpener& opener, const SignInOptions& options) {
    auto session = RDZ_TRY(begin_mcp_auth(server_name, server_url, options));
    return run_mcp_auth_session(session, opener);
}

}  // namespace radaviz::mcp::oauth
