#pragma once

#include "net/http_headers.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudevezivi::net {

namespace detail {
struct UpgradedConnection;
}

// A request as handlers see it.
struct HttpServerRequest {
    std::string method;  // as received, e.g. "GET"
    std::string target;  // raw request target, e.g. "/a/b?x=1"
    std::string path;    // target before '?', still percent-encoded
    std::string query;   // raw text after '?'
    HttpHeaders headers;
    std::string body;
    std::vector<std::pair<std::string, std::string>> params;  // path parameters, decoded
    std::string route;           // the matched pattern; empty when none matched
    std::string remote_address;  // "ip:port"

    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
    // A path parameter ("" when the route has none of that name).
    [[nodiscard]] std::string param(std::string_view name) const;
    // The first query parameter of that name, decoded.
    [[nodiscard]] std::optional<std::string> query_param(std::string_view name) const;
};

// The body of a streamed response, sent with chunked encoding. Use it only from the producer coroutine.
class ResponseStream {
public:
    virtual ~ResponseStream() = default;
    // Sends `chunk` at once; false when the client has gone or the server is stopping.
    virtual boost::asio::awaitable<bool> write(std::string chunk) = 0;
    // True once a write failed or the server began to stop; producers of endless streams check it.
    [[nodiscard]] virtual bool closed() const = 0;
};
// Writes a streamed body; the response ends when it returns.
using StreamProducer = std::function<boost::asio::awaitable<void>(ResponseStream&)>;

struct HttpServerResponse {
    int status = 200;
    HttpHeaders headers;
    std::string body;
    // When set, the body is produced by this coroutine with chunked encoding and `body` is ignored.
    StreamProducer stream;
};

[[nodiscard]] HttpServerResponse text_response(int status, std::string text,
                                               std::string content_type = "text/plain; charset=utf-8");
[[nodiscard]] HttpServerResponse json_response(int status, const util::Json& body);
// {"error": message}
[[nodiscard]] HttpServerResponse json_error(int status, std::string_view message);
// 200 text/event-stream, no caching; `producer` writes events (see format_sse_event).
[[nodiscard]] HttpServerResponse sse_response(StreamProducer producer);

// Handlers run on the connection's strand (an io thread): keep synchronous ones short and send
// blocking work elsewhere from an async handler. The request stays valid until the response is sent.
using HttpHandler = std::function<HttpServerResponse(HttpServerRequest&)>;
using AsyncHttpHandler = std::function<boost::asio::awaitable<HttpServerResponse>(HttpServerRequest&)>;
// Takes over the connection after a matching upgrade request (the WebSocket server installs one).
using UpgradeHandler = std::function<boost::asio::awaitable<void>(detail::UpgradedConnection&)>;

// Runs for every request (upgrade requests included) after its body is read and before routing.
// `before` may answer early (e.g. a Host check); `after` may amend any response, early ones included.
// Middlewares run in the order they were added; `after` hooks run for every middleware.
struct Middleware {
    std::function<std::optional<HttpServerResponse>(HttpServerRequest&)> before;
    std::function<void(const HttpServerRequest&, HttpServerResponse&)> after;
};

struct CorsOptions {
    // Decides whether a request from this Origin may read responses.
    std::function<bool(std::string_view origin)> allow_origin;
    std::string allow_methods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
    // Empty: echo the preflight's Access-Control-Request-Headers.
    std::string allow_headers;
    std::string expose_headers;
    bool allow_credentials = false;
    std::chrono::seconds max_age{600};
    // Answer 403 to non-preflight requests from a refused origin instead of just omitting CORS headers.
    bool refuse_disallowed = false;
};
// Answers preflight OPTIONS requests (204 when allowed, 403 when not) and adds the CORS headers and
// "Vary: Origin" to responses for allowed origins.
[[nodiscard]] Middleware cors_middleware(CorsOptions options);

struct RouteOptions {
    // Overrides the server's body limit for this route.
    std::optional<std::size_t> max_body_bytes;
};

struct HttpServerOptions {
    std::size_t max_body_bytes = 8u * 1024 * 1024;  // larger bodies get 413
    std::size_t max_header_bytes = 64u * 1024;
    std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};  // one request's header and body
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};  // keep-alive wait between requests
    // Open connections at most (upgraded ones included); 0: a quarter of the descriptor limit,
    // between 64 and 4096. At the cap a new connection displaces the oldest one that waits for a
    // request; when none waits, it is closed at once.
    std::size_t max_connections = 0;
};

// The error text of a port that is already taken starts with this.
inline constexpr std::string_view address_in_use_error = "address already in use";
[[nodiscard]] inline bool is_address_in_use(std::string_view error) { return error.starts_with(address_in_use_error); }

// HTTP/1.1 server with a router. Patterns are paths whose segments may be ":name" (one segment)
// or, last, "*name" (the rest of the path, possibly empty); a literal segment wins over a parameter.
// Unknown paths get 404, a known path with another method 405 with Allow (HEAD is not implied by
// GET). Configure routes and middleware before `listen`. Requests of one connection are handled in
// order on its own strand; a body over the limit is answered 413 before it is read.
class HttpServer {
public:
    explicit HttpServer(boost::asio::any_io_executor executor, HttpServerOptions options = {});
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    // Stops without grace if still running. Must not run on one of the executor's threads while
    // connections are open.
    ~HttpServer();

    void use(Middleware middleware);
    void add(std::string method, std::string pattern, HttpHandler handler, RouteOptions options = {});
    void add_async(std::string method, std::string pattern, AsyncHttpHandler handler, RouteOptions options = {});
    // A GET route that hands requests carrying "Upgrade: <protocol>" to `handler`; other requests get 426.
    void add_upgrade(std::string pattern, std::string protocol, UpgradeHandler handler);

    // Binds and starts accepting; port 0 picks a free port. May be called for several addresses.
    // Returns the bound port. Errors name the address; a taken port gives `address_in_use_error`.
    [[nodiscard]] util::Result<std::uint16_t> listen(std::string_view address, std::uint16_t port);
    // Port of the first listener (0 before listen).
    [[nodiscard]] std::uint16_t port() const;

    // Stops accepting, closes idle connections and lets requests in flight (streams included)
    // finish for up to `grace`; then closes whatever is left and waits a little longer (as long as
    // the grace, clamped to 0.1-1 s) for handlers to notice. Calls `on_stopped` once every connection
    // has ended, or after that last wait (from an io thread; at once when nothing was open). Any
    // thread; a later call only adds its callback. Handlers may run until then, so keep what they
    // capture alive until the stop has completed.
    void request_stop(std::chrono::milliseconds grace, std::function<void()> on_stopped = {});
    // The same, waiting until done (or grace + 3 s when the executor no longer runs). Never call it
    // from the executor's own threads.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // Calls `hook` on an io thread when a stop begins (the WebSocket server closes its sessions).
    void on_stop(std::function<void()> hook);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace rudevezivi::net
