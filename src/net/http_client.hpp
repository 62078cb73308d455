#pragma once

#include "net/http_headers.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rudevezivi::net {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    // Zero means no limit.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    std::chrono::milliseconds total_timeout{0};
    // Fails the transfer when no byte arrives for this long (zero: never). Meant for streams.
    std::chrono::milliseconds stall_timeout{0};
    bool follow_redirects = false;
    // Overrides the proxy taken from the environment; "" disables proxying for this request.
    std::optional<std::string> proxy;
    // A buffered response body larger than this fails the request.
    std::size_t max_response_bytes = 256u * 1024 * 1024;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;  // of the final response (after redirects)
    std::string body;     // empty for a streamed 2xx response
    std::string effective_url;

    [[nodiscard]] bool ok() const { return status >= 200 && status < 300; }
};

// Returns true to abandon the transfer; polled from the transfer at least about once a second.
using CancelCheck = std::function<bool()>;
// Receives the response body chunk by chunk as it arrives; returns false to stop reading, which
// ends the request successfully with what has been received so far.
using BodyChunkHandler = std::function<bool(std::string_view chunk)>;
// Sees the status and headers before the first body chunk.
using ResponseHeadHandler = std::function<void(int status, const HttpHeaders& headers)>;

// The error text of a cancelled request, so callers can tell it from a failure.
inline constexpr std::string_view http_cancelled_error = "request cancelled";

struct HttpClientOptions {
    std::string user_agent = "Rudevezivi";
    bool verify_tls = true;
    std::optional<std::filesystem::path> ca_file;
};

// Blocking HTTP(S) client over libcurl; run it on the blocking pool, never on an io thread.
// Proxies come from http_proxy / https_proxy / no_proxy as curl reads them, but loopback hosts
// (localhost, 127.0.0.1, ::1) are never proxied. Thread-safe: concurrent calls use separate
// transfers and share the connection cache. Errors are texts naming the URL's host and curl's reason;
// header values are never part of them.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Sends the request and buffers the whole response body.
    [[nodiscard]] util::Result<HttpResponse> send(const HttpRequest& request, const CancelCheck& cancel = {}) const;

    // Sends the request and hands a 2xx body to `on_chunk` as it arrives; a non-2xx body is buffered
    // into the returned response instead (provider errors are small JSON documents).
    [[nodiscard]] util::Result<HttpResponse> stream(const HttpRequest& request, const BodyChunkHandler& on_chunk,
                                                    const CancelCheck& cancel = {},
                                                    const ResponseHeadHandler& on_head = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The proxy-bypass list given to curl: the environment's no_proxy/NO_PROXY plus loopback names.
[[nodiscard]] std::string effective_no_proxy();

}  // namespace rudevezivi::net
