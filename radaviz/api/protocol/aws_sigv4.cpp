#include "radaviz/api/protocol/aws_sigv4.hpp"

#include "util/crypto.hpp"

#include <fmt/format.h>

#include <ctime>

namespace radaviz::api::sigv4 {

namespace crypto = rudevezivi::util;

namespace {

std::string format_utc(std::chrono::system_clock::time_point time, const char* pattern) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char out[32];
    const auto n = std::strftime(out, sizeof out, pattern, &parts);
    return std::string(out, n);
}

std::string hex_sha256(std::string_view data) { return crypto::sha256_hex(data).value_or(std::string()); }
std::string hmac(std::string_view key, std::string_view data) { return crypto::hmac_sha256(key, data).value_or(std::string()); }

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0)
        return std::nullopt;
    std::string_view rest = url.substr(scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (host.starts_with("[")) {
        const auto close = host.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = host.substr(0, close + 1);
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty())
        return std::nullopt;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    UrlParts parts;
    parts.host = std::string(host);
    const auto question = rest.find('?');
    parts.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos)
        parts.query = std::string(rest.substr(question + 1));
    return parts;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
        if (plain)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string date_stamp(std::chrono::system_clock::time_point time) { return format_utc(time, "%Y%m%d"); }
std::string amz_date(std::chrono::system_clock::time_point time) { return format_utc(time, "%Y%m%dT%H%M%SZ"); }

Signature sign(const Request& request, const Credentials& credentials, std::string_view region,
               std::string_view service, std::string_view fallback_host) {
    const std::string date = date_stamp(request.time);
    const std::string stamp = amz_date(request.time);
    auto parts = parse_url(request.url);
    if (!parts)
        parts = UrlParts{std::string(fallback_host), "/", ""};
    const std::string canonical_uri = parts->path.empty() ? "/" : uri_encode(parts->path, true);
    const std::string payload_hash = hex_sha256(request.body);

    std::string canonical_headers = "content-type:application/json\nhost:" + parts->host +
                                    "\nx-amz-content-sha256:" + payload_hash + "\nx-amz-date:" + stamp + "\n";
    std::string signed_headers = "content-type;host;x-amz-content-sha256;x-amz-date";
    if (credentials.session_token) {
        canonical_headers += "x-amz-security-token:" + *credentials.session_token + "\n";
        signed_headers += ";x-amz-security-token";
    }
    Signature out;
    out.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, canonical_uri, parts->query,
                                        canonical_headers, signed_headers, payload_hash);
    const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
    out.string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", stamp, scope, hex_sha256(out.canonical_request));
    std::string key = hmac("AWS4" + credentials.secret_access_key, date);
    key = hmac(key, region);
    key = hmac(key, service);
    key = hmac(key, "aws4_request");
    out.signature = crypto::hex_encode(hmac(key, out.string_to_sign));
    out.headers["Authorization"] = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                               credentials.access_key_id, scope, signed_headers, out.signature);
    out.headers["x-amz-date"] = stamp;
    out.headers["x-amz-content-sha256"] = payload_hash;
    if (credentials.session_token)
        out.headers["x-amz-security-token"] = *credentials.session_token;
    return out;
}

}  // namespace radaviz::api::sigv4
