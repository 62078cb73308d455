#pragma once

#include "net/http_headers.hpp"
#include "net/http_server.hpp"
#include "net/ws_types.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rudevezivi::net {

// The upgrade request, as the accept hook and the session see it.
struct WsUpgradeRequest {
    std::string target;
    std::string path;
    std::string query;
    HttpHeaders headers;
    std::vector<std::pair<std::string, std::string>> params;  // path parameters of the route
    std::string remote_address;

    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
    [[nodiscard]] std::optional<std::string> query_param(std::string_view name) const;
};

// One accepted WebSocket connection. Every method may be called from any thread.
class WsConnection {
public:
    virtual ~WsConnection() = default;
    // Unique per server, counting from 1.
    [[nodiscard]] virtual std::uint64_t id() const = 0;
    [[nodiscard]] virtual const WsUpgradeRequest& request() const = 0;
    // Queues a message; messages go out in the order queued. Fails with "connection closed" or
    // "send queue full" (see WsServerOptions::send_queue_limit) and never waits.
    [[nodiscard]] virtual util::Result<void> send(std::string text) = 0;
    [[nodiscard]] virtual util::Result<void> send_binary(std::string bytes) = 0;
    // Sends a close frame once what is queued has gone out.
    virtual void close(std::uint16_t code = ws_close_normal, std::string reason = {}) = 0;
    // Drops the connection at once, without waiting for the peer's part of the closing handshake.
    virtual void abort() = 0;
    [[nodiscard]] virtual bool is_open() const = 0;
    // True once a requested close frame has gone out, or the connection has ended: the writer
    // has nothing left to do.
    [[nodiscard]] virtual bool writer_done() const { return !is_open(); }
};

struct WsServerOptions {
    std::size_t max_message_bytes = 64u * 1024 * 1024;  // a larger message closes that connection (1009)
    std::size_t max_frame_bytes = 0;                      // a larger frame does the same; 0: no limit
    std::size_t send_queue_limit = 0;                     // queued messages per connection; 0: no limit
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
    // Zero: never. Otherwise a peer silent for this long is dropped; with `keep_alive_pings` a ping
    // is sent after half of it, so only a dead peer is dropped.
    std::chrono::milliseconds idle_timeout{0};
    bool keep_alive_pings = true;
};

// Callbacks run on the connection's strand. Messages of one connection arrive in order; with
// `on_message_async` the next message is read only after the previous one was handled.
struct WsHandlers {
    // Sees the upgrade request before the handshake; a response refuses it (e.g. 403), nullopt accepts.
    std::function<std::optional<HttpServerResponse>(const WsUpgradeRequest&)> accept;
    std::function<void(const std::shared_ptr<WsConnection>&)> on_open;
    std::function<void(const std::shared_ptr<WsConnection>&, WsMessage)> on_message;
    std::function<boost::asio::awaitable<void>(std::shared_ptr<WsConnection>, WsMessage)> on_message_async;
    std::function<void(const std::shared_ptr<WsConnection>&, const WsCloseInfo&)> on_close;
};

// WebSocket endpoint served through an HttpServer, so plain routes can share the port.
// Create it before the HttpServer's listen and keep it alive as long as that server.
class WsServer {
public:
    explicit WsServer(WsHandlers handlers, WsServerOptions options = {});
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;
    ~WsServer();

    // Serves WebSocket upgrades on `pattern` (e.g. "/ws" or "/*path" for any path). When the HTTP
    // server stops, every session is closed with 1001.
    void attach(HttpServer& server, std::string pattern);

    [[nodiscard]] std::shared_ptr<WsConnection> find(std::uint64_t id) const;
    [[nodiscard]] std::vector<std::shared_ptr<WsConnection>> connections() const;
    // Queues `text` on every open connection; returns how many took it.
    std::size_t broadcast(const std::string& text);
    void close_all(std::uint16_t code = ws_close_going_away, std::string reason = {});

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace rudevezivi::net
