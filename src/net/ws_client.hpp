#pragma once

#include "net/http_headers.hpp"
#include "net/ws_types.hpp"
#include "util/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rudevezivi::net {

struct WsClientOptions {
    HttpHeaders headers;  // sent with the upgrade request, e.g. Origin
    // Resolve, connect, TLS and upgrade together.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    std::size_t max_message_bytes = 64u * 1024 * 1024;
    // Zero: never. Otherwise pings are sent after half of it and a silent peer is dropped.
    std::chrono::milliseconds idle_timeout{0};
    bool verify_tls = true;
    std::optional<std::filesystem::path> ca_file;
};

// Callbacks run on the client's strand. Without `on_message`, messages wait in an inbox that
// `receive` / `wait_message` read.
struct WsClientHandlers {
    std::function<void(WsMessage)> on_message;
    std::function<void(const WsCloseInfo&)> on_close;
};

// WebSocket client for ws:// and wss:// URLs. Methods may be called from any thread. Dropping the
// last handle closes the connection (normal closure).
class WsClient {
public:
    [[nodiscard]] static boost::asio::awaitable<util::Result<std::shared_ptr<WsClient>>> connect(
        boost::asio::any_io_executor executor, std::string url, WsClientOptions options = {},
        WsClientHandlers handlers = {});
    // The same for a thread that is not one of the executor's.
    [[nodiscard]] static util::Result<std::shared_ptr<WsClient>> connect_blocking(
        boost::asio::any_io_executor executor, std::string url, WsClientOptions options = {},
        WsClientHandlers handlers = {});

    virtual ~WsClient() = default;

    // Queues a message; fails with "connection closed" once the connection has ended.
    [[nodiscard]] virtual util::Result<void> send(std::string text) = 0;
    [[nodiscard]] virtual util::Result<void> send_binary(std::string bytes) = 0;
    // The next inbox message; an error once the connection has ended and the inbox is empty.
    [[nodiscard]] virtual boost::asio::awaitable<util::Result<WsMessage>> receive() = 0;
    // Blocking variant for non-io threads; nullopt on time-out or when closed with an empty inbox.
    [[nodiscard]] virtual std::optional<WsMessage> wait_message(std::chrono::milliseconds timeout) = 0;
    // Starts the close handshake after the queued messages.
    virtual void close(std::uint16_t code = ws_close_normal, std::string reason = {}) = 0;
    // Blocks until the connection has ended (or the time-out passes); then how it ended.
    [[nodiscard]] virtual std::optional<WsCloseInfo> wait_closed(std::chrono::milliseconds timeout) = 0;
    [[nodiscard]] virtual bool is_open() const = 0;
};

}  // namespace rudevezivi::net
