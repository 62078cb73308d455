#include "radaviz/mcp/mcp_oauth_discovery.hpp"

#include "radaviz/core/account_profiles.hpp"
#include "radaviz/mcp/mcp_oauth.hpp"

#include "net/http_client.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace radaviz::mcp::oauth {
namespace {

using Json = rudevezivi::util::Json;
using rudevezivi::util::Result;
using rudevezivi::util::fail;
namespace util = rudevezivi::util;

constexpr std::chrono::seconds discovery_timeout{10};

struct ParsedUrl {
    std::string origin;  // scheme://host[:port], scheme and host in lower case
    std::string path;    // without a trailing "/" ("" for the root)
};

std::optional<ParsedUrl> parse_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || !parsed->has_authority())
        return std::nullopt;
    const boost::urls::url_view url = *parsed;
    ParsedUrl out;
    out.origin = util::to_lower_ascii(url.scheme()) + "://" + util::to_lower_ascii(url.encoded_host_address());
    if (url.has_port())
        out.origin += ":" + std::string(url.port());
    out.path = std::string(url.encoded_path());
    while (out.path.ends_with('/'))
        out.path.pop_back();
    return out;
}

std::vector<std::string> string_list(const Json& object, const char* key) {
    std::vector<std::string> out;
    if (auto found = object.find(key); found != object.end() && found->is_array()) {
        for (const auto& item : *found) {
            if (item.is_string())
                out.push_back(item.get<std::string>());
        }
    }
    return out;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
    if (auto found = object.find(key); found != object.end() && found->is_string())
        return found->get<std::string>();
    return std::nullopt;
}

// A JSON document from `url`: none when unreachable or not 2xx, an error when a 2xx body is not JSON.
Result<std::optional<Json>> fetch_json(const std::string& url, std::string_view what) {
    rudevezivi::net::HttpClient client;
    rudevezivi::net::HttpRequest request;
    request.url = url;
    request.total_timeout = discovery_timeout;
    request.max_response_bytes = 1024 * 1024;
    request.headers.set("Accept", "application/json");
    request.headers.set("MCP-Protocol-Version", "2025-06-18");
    auto response = client.send(request);
    if (!response || !response->ok())
        return std::optional<Json>();
    auto document = util::parse_json(response->body);
    if (!document)
        return fail(fmt::format("{} parse error: {}", what, document.error()));
    if (!document->is_object())
        return fail(fmt::format("{} parse error: the document is not a JSON object", what));
    return std::optional<Json>(std::move(*document));
}

std::optional<AuthorizationServerMetadata> read_server_metadata(const Json& document, std::string_view issuer) {
    auto authorization = string_member(document, "authorization_endpoint");
    auto token = string_member(document, "token_endpoint");
    if (!authorization || !token)
        return std::nullopt;
    AuthorizationServerMetadata metadata;
    metadata.issuer = string_member(document, "issuer").value_or(std::string(issuer));
    metadata.authorization_endpoint = std::move(*authorization);
    metadata.token_endpoint = std::move(*token);
    metadata.registration_endpoint = string_member(document, "registration_endpoint");
    metadata.scopes_supported = string_list(document, "scopes_supported");
    metadata.token_endpoint_auth_methods_supported = string_list(document, "token_endpoint_auth_methods_supported");
    metadata.code_challenge_methods_supported = string_list(document, "code_challenge_methods_supported");
    return metadata;
}

std::string unquote(std::string_view value) {
    std::string out;
    if (value.size() < 2 || value.front() != '"')
        return std::string(value);
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && i + 2 < value.size())
            ++i;
        out.push_back(value[i]);
    }
    return out;
}

std::mutex challenges_mutex;
std::map<std::string, RecordedChallenge, std::less<>>& challenges() {
    static std::map<std::string, RecordedChallenge, std::less<>> map;
    return map;
}

std::filesystem::path client_path(std::string_view server_name) {
    auto path = token_path(server_name);
    path.replace_extension(".client.json");
    return path;
}

}  // namespace

BearerChallenge parse_www_authenticate(std::string_view header) {
    BearerChallenge out;
    std::size_t i = 0;
    const auto skip_space = [&] {
        while (i < header.size() && (header[i] == ' ' || header[i] == '\t'))
            ++i;
    };
    bool in_bearer = false;
    bool found_bearer = false;
    while (i < header.size()) {
        skip_space();
        if (i < header.size() && header[i] == ',') {
            ++i;
            continue;
        }
        // A token: a scheme name, or a parameter name when "=" follows.
        const std::size_t start = i;
        while (i < header.size() && header[i] != ' ' && header[i] != '\t' && header[i] != ',' && header[i] != '=')
            ++i;
        const std::string token = util::to_lower_ascii(header.substr(start, i - start));
        skip_space();
        if (i < header.size() && header[i] == '=' && !token.empty()) {
            ++i;
            skip_space();
            std::string value;
            if (i < header.size() && header[i] == '"') {
                const std::size_t open = i++;
                while (i < header.size() && header[i] != '"') {
                    if (header[i] == '\\')
                        ++i;
                    ++i;
                }
                i = std::min(i + 1, header.size());
                value = unquote(header.substr(open, i - open));
            } else {
                const std::size_t value_start = i;
                while (i < header.size() && header[i] != ',' && header[i] != ' ' && header[i] != '\t')
                    ++i;
                value = std::string(header.substr(value_start, i - value_start));
            }
            if (!in_bearer)
                continue;
            if (token == "resource_metadata" && !out.resource_metadata)
                out.resource_metadata = value;
            else if (token == "scope" && !out.scope)
                out.scope = value;
            else if (token == "error" && !out.error)
                out.error = value;
            continue;
        }
        if (token.empty()) {
            ++i;
            continue;
        }
        // A new scheme: the parameters of the first Bearer challenge are the ones taken.
        if (found_bearer && in_bearer)
            break;
        in_bearer = token == "bearer";
        found_bearer = found_bearer || in_bearer;
    }
    return out;
}

void remember_auth_challenge(std::string_view server_url, int status, std::string_view www_authenticate) {
    std::lock_guard lock(challenges_mutex);
    challenges()[std::string(server_url)] = RecordedChallenge{status, parse_www_authenticate(www_authenticate)};
}

std::optional<RecordedChallenge> last_auth_challenge(std::string_view server_url) {
    std::lock_guard lock(challenges_mutex);
    if (auto found = challenges().find(server_url); found != challenges().end())
        return found->second;
    return std::nullopt;
}

void forget_auth_challenge(std::string_view server_url) {
    std::lock_guard lock(challenges_mutex);
    if (auto found = challenges().find(server_url); found != challenges().end())
        challenges().erase(found);
}

std::string canonical_resource(std::string_view server_url) {
    auto parsed = boost::urls::parse_uri(server_url);
    if (!parsed || !parsed->has_authority())
        return std::string(server_url);
    const auto url = parse_url(server_url);
    std::string path = std::string(parsed->encoded_path());
    if (path == "/")
        path.clear();
    return url->origin + path;
}

bool resource_covers(std::string_view resource, std::string_view server_url) {
    const auto wanted = parse_url(resource);
    const auto server = parse_url(server_url);
    if (!wanted || !server || wanted->origin != server->origin)
        return false;
    if (wanted->path.empty())
        return true;
    return server->path == wanted->path ||
           (server->path.starts_with(wanted->path) && server->path[wanted->path.size()] == '/');
}

std::optional<BearerChallenge> probe_auth_challenge(std::string_view server_url) {
    rudevezivi::net::HttpClient client;
    rudevezivi::net::HttpRequest request;
    request.method = "POST";
    request.url = std::string(server_url);
    request.total_timeout = discovery_timeout;
    request.max_response_bytes = 1024 * 1024;
    request.headers.set("Content-Type", "application/json");
    request.headers.set("Accept", "application/json, text/event-stream");
    request.body = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                   R"("capabilities":{},"clientInfo":{"name":"radaviz","version":"0.1.0"}}})";
    auto response = client.send(request);
    if (!response || (response->status != 401 && response->status != 403))
        return std::nullopt;
    return parse_www_authenticate(response->headers.get("WWW-Authenticate").value_or(""));
}

Result<std::optional<AuthorizationServerMetadata>> fetch_authorization_server_metadata(std::string_view issuer) {
    const auto parsed = parse_url(issuer);
    if (!parsed)
        return fail(fmt::format("Invalid authorization server URL '{}'", issuer));
    std::vector<std::string> locations;
    if (parsed->path.empty()) {
        locations = {parsed->origin + "/.well-known/oauth-authorization-server",
                     parsed->origin + "/.well-known/openid-configuration"};
    } else {
        locations = {parsed->origin + "/.well-known/oauth-authorization-server" + parsed->path,
                     parsed->origin + "/.well-known/openid-configuration" + parsed->path,
                     parsed->origin + parsed->path + "/.well-known/openid-configuration"};
    }
    for (const auto& location : locations) {
        auto document = RDZ_TRY(fetch_json(location, "OAuth metadata"));
        if (!document)
            continue;
        if (auto metadata = read_server_metadata(*document, issuer))
            return std::optional<AuthorizationServerMetadata>(std::move(*metadata));
    }
    return std::optional<AuthorizationServerMetadata>();
}

Result<AuthorizationTarget> discover_authorization(std::string_view server_url, const BearerChallenge& challenge) {
    const auto server = parse_url(server_url);
    if (!server)
        return fail(fmt::format("Invalid MCP server URL '{}'", server_url));

    // Protected resource metadata: the challenge's address, else the path-based then the root location.
    std::vector<std::string> prm_locations;
    if (challenge.resource_metadata)
        prm_locations.push_back(*challenge.resource_metadata);
    if (!server->path.empty())
        prm_locations.push_back(server->origin + "/.well-known/oauth-protected-resource" + server->path);
    prm_locations.push_back(server->origin + "/.well-known/oauth-protected-resource");
    std::optional<Json> prm;
    for (const auto& location : prm_locations) {
        auto document = RDZ_TRY(fetch_json(location, "Protected resource metadata"));
        if (document && string_member(*document, "resource")) {
            prm = std::move(document);
            break;
        }
    }

    AuthorizationTarget target;
    target.resource = canonical_resource(server_url);
    target.scope = challenge.scope;
    if (prm) {
        const std::string resource = *string_member(*prm, "resource");
        if (!resource_covers(resource, server_url))
            return fail(fmt::format("The protected resource metadata names the resource '{}', which is not the MCP "
                                    "server '{}'; sign-in refused",
                                    resource, server_url));
        target.resource = resource;
        if (!target.scope) {
            const auto scopes = string_list(*prm, "scopes_supported");
            if (!scopes.empty())
                target.scope = util::join(scopes, " ");
        }
        const auto servers = string_list(*prm, "authorization_servers");
        const std::string issuer = servers.empty() ? server->origin : servers.front();
        auto metadata = RDZ_TRY(fetch_authorization_server_metadata(issuer));
        if (metadata) {
            target.server = std::move(*metadata);
        } else {
            const auto issuer_url = parse_url(issuer);
            const std::string base = issuer_url ? issuer_url->origin + issuer_url->path : std::string(issuer);
            target.server = {issuer, base + "/authorize", base + "/token", base + "/register", {}, {}, {}};
            target.from_metadata = false;
        }
    } else {
        // Servers of the older protocol: metadata at the origin, then under the server's own path.
        auto metadata = RDZ_TRY(fetch_authorization_server_metadata(server->origin));
        if (!metadata && !server->path.empty()) {
            auto document = RDZ_TRY(fetch_json(server->origin + server->path + "/.well-known/oauth-authorization-server",
                                               "OAuth metadata"));
            if (document)
                metadata = read_server_metadata(*document, server->origin + server->path);
        }
        if (metadata) {
            target.server = std::move(*metadata);
        } else {
            target.server = {server->origin,       server->origin + "/authorize", server->origin + "/token",
                             server->origin + "/register", {}, {}, {}};
            target.from_metadata = false;
        }
    }
    const auto& methods = target.server.code_challenge_methods_supported;
    if (!methods.empty() && std::ranges::find(methods, "S256") == methods.end())
        return fail(fmt::format("The authorization server of '{}' does not support PKCE with S256; sign-in refused",
                                server_url));
    return target;
}

std::string choose_token_auth_method(const AuthorizationServerMetadata& server,
                                     const std::optional<std::string>& client_secret,
                                     const std::optional<std::string>& registered_method) {
    if (registered_method && (*registered_method == "none" || *registered_method == "client_secret_basic" ||
                              *registered_method == "client_secret_post"))
        return *registered_method;
    if (!client_secret)
        return "none";
    const auto& supported = server.token_endpoint_auth_methods_supported;
    if (supported.empty())
        return "client_secret_basic";
    for (const char* method : {"client_secret_basic", "client_secret_post"}) {
        if (std::ranges::find(supported, method) != supported.end())
            return method;
    }
    return std::ranges::find(supported, "none") != supported.end() ? "none" : "client_secret_basic";
}

Result<OAuthClient> register_client(const AuthorizationServerMetadata& server, std::string_view redirect_uri) {
    if (!server.registration_endpoint)
        return fail("the authorization server offers no client registration");
    const auto& supported = server.token_endpoint_auth_methods_supported;
    std::string requested = "none";
    if (!supported.empty() && std::ranges::find(supported, "none") == supported.end()) {
        requested = std::ranges::find(supported, "client_secret_basic") != supported.end() ? "client_secret_basic"
                                                                                            : "client_secret_post";
    }
    Json body = Json::object();
    body["client_name"] = "Radaviz";
    body["redirect_uris"] = Json::array({std::string(redirect_uri)});
    body["grant_types"] = Json::array({"authorization_code", "refresh_token"});
    body["response_types"] = Json::array({"code"});
    body["token_endpoint_auth_method"] = requested;

    rudevezivi::net::HttpClient client;
    rudevezivi::net::HttpRequest request;
    request.method = "POST";
    request.url = *server.registration_endpoint;
    request.total_timeout = discovery_timeout;
    request.max_response_bytes = 1024 * 1024;
    request.headers.set("Content-Type", "application/json");
    request.headers.set("Accept", "application/json");
    request.body = body.dump();
    auto response = client.send(request);
    if (!response)
        return fail(fmt::format("client registration failed: {}", response.error()));
    if (!response->ok())
        return fail(fmt::format("client registration failed: HTTP {} — {}", response->status,
                                util::truncate_chars(util::to_valid_utf8(response->body), 300, "…")));
    auto document = util::parse_json(response->body);
    if (!document || !document->is_object())
        return fail("client registration failed: the answer is not a JSON object");
    auto client_id = string_member(*document, "client_id");
    if (!client_id || client_id->empty())
        return fail("client registration failed: the answer has no client_id");
    OAuthClient registered;
    registered.client_id = std::move(*client_id);
    registered.client_secret = string_member(*document, "client_secret");
    registered.token_endpoint_auth_method = choose_token_auth_method(
        server, registered.client_secret, string_member(*document, "token_endpoint_auth_method"));
    registered.redirect_uri = std::string(redirect_uri);
    return registered;
}

Result<void> store_oauth_client(std::string_view server_name, const OAuthClient& client) {
    const auto path = client_path(server_name);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
        return fail(fmt::format("could not create {}: {}", path.parent_path().string(), error.message()));
    Json out = Json::object();
    out["client_id"] = client.client_id;
    out["client_secret"] = client.client_secret ? Json(*client.client_secret) : Json(nullptr);
    out["token_endpoint_auth_method"] = client.token_endpoint_auth_method;
    out["redirect_uri"] = client.redirect_uri ? Json(*client.redirect_uri) : Json(nullptr);
    out["server_name"] = std::string(server_name);
    RDZ_TRY_VOID(util::write_file_atomic(path, util::to_pretty_json(out)));
    radaviz::core::accounts::set_user_only_perms(path);
    radaviz::core::accounts::set_user_only_dir_perms(path.parent_path());
    return {};
}

std::optional<OAuthClient> load_oauth_client(std::string_view server_name) {
    auto text = util::read_file(client_path(server_name));
    if (!text)
        return std::nullopt;
    auto document = util::parse_json(*text);
    if (!document || !document->is_object())
        return std::nullopt;
    if (string_member(*document, "server_name") != std::string(server_name))
        return std::nullopt;
    auto client_id = string_member(*document, "client_id");
    if (!client_id)
        return std::nullopt;
    OAuthClient client;
    client.client_id = std::move(*client_id);
    client.client_secret = string_member(*document, "client_secret");
    client.token_endpoint_auth_method = string_member(*document, "token_endpoint_auth_method").value_or("none");
    client.redirect_uri = string_member(*document, "redirect_uri");
    return client;
}

}  // namespace radaviz::mcp::oauth
