#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// AWS Signature Version 4 for the Bedrock endpoints: the signed headers are always content-type (as
// "application/json"), host, x-amz-content-sha256, x-amz-date and, with a session token,
// x-amz-security-token.
namespace radaviz::api::sigv4 {

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
};

struct Request {
    std::string_view method;
    std::string_view url;  // exactly as sent
    std::string_view body;
    std::chrono::system_clock::time_point time;
};

// The parts of a URL the signature reads; none when it is not scheme://host[:port][/path][?query].
struct UrlParts {
    std::string host;  // without port
    std::string path;
    std::string query;
};
std::optional<UrlParts> parse_url(std::string_view url);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex); "/" kept when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash);

// "%Y%m%d" and "%Y%m%dT%H%M%SZ" in UTC.
std::string date_stamp(std::chrono::system_clock::time_point time);
std::string amz_date(std::chrono::system_clock::time_point time);

// The intermediate texts, for checking against other signers.
struct Signature {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signature;
    std::map<std::string, std::string> headers;  // Authorization, x-amz-date, x-amz-content-sha256[, x-amz-security-token]
};
Signature sign(const Request& request, const Credentials& credentials, std::string_view region,
               std::string_view service, std::string_view fallback_host);

}  // namespace radaviz::api::sigv4
