#include "net/ws_client.hpp"

#include <fcntl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

namespace rudevezivi::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

struct ParsedUrl {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;
};

util::Result<ParsedUrl> parse_ws_url(std::string_view url) {
    ParsedUrl parsed;
    if (url.starts_with("ws://")) {
        url.remove_prefix(5);
    } else if (url.starts_with("wss://")) {
        parsed.tls = true;
        url.remove_prefix(6);
    } else {
        return util::fail("WebSocket URL must start with ws:// or wss://");
    }
    const auto path_start = url.find_first_of("/?");
    auto authority = url.substr(0, path_start);
    parsed.target = path_start == std::string_view::npos ? "/" : std::string(url.substr(path_start));
    if (parsed.target.starts_with('?'))
        parsed.target.insert(0, "/");
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return util::fail("WebSocket URL has an unterminated IPv6 address");
        parsed.host = std::string(authority.substr(1, close - 1));
        authority.remove_prefix(close + 1);
        if (authority.starts_with(':'))
            parsed.port = std::string(authority.substr(1));
    } else {
        const auto colon = authority.rfind(':');
        parsed.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            parsed.port = std::string(authority.substr(colon + 1));
    }
    if (parsed.host.empty())
        return util::fail("WebSocket URL has no host");
    if (parsed.port.empty())
        parsed.port = parsed.tls ? "443" : "80";
    return parsed;
}

}  // namespace

// Shared by the plain and the TLS client: `Ws` is the websocket stream type.
template <class Ws>
class WsClientImpl final : public WsClient, public std::enable_shared_from_this<WsClientImpl<Ws>> {
public:
    // `context` (null for plain connections) is kept for as long as the stream that refers to it.
    template <class... Args>
    WsClientImpl(WsClientOptions options, WsClientHandlers handlers, std::shared_ptr<ssl::context> context,
                 Args&&... args)
        : options_(std::move(options)), handlers_(std::move(handlers)), context_(std::move(context)),
          ws_(std::forward<Args>(args)...) {}

    asio::awaitable<util::Result<void>> connect(const ParsedUrl& url);

    util::Result<void> send(std::string text) override { return enqueue(WsMessage{std::move(text), false}); }
    util::Result<void> send_binary(std::string bytes) override { return enqueue(WsMessage{std::move(bytes), true}); }
    bool is_open() const override { return open_.load(); }

    void close(std::uint16_t code, std::string reason) override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
            if (self->close_requested_ || !self->open_.load())
                return;
            self->close_requested_ = true;
            self->close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
            self->start_writing();
        });
    }

    asio::awaitable<util::Result<WsMessage>> receive() override {
        while (true) {
            std::shared_ptr<asio::steady_timer> timer;
            {
                std::lock_guard lock(mutex_);
                if (!inbox_.empty()) {
                    WsMessage message = std::move(inbox_.front());
                    inbox_.pop_front();
                    co_return message;
                }
                if (closed_)
                    co_return util::fail(closed_text());
                timer = std::make_shared<asio::steady_timer>(ws_.get_executor(), asio::steady_timer::time_point::max());
                waiters_.push_back(timer);
            }
            co_await timer->async_wait(as_tuple);
        }
    }

    std::optional<WsMessage> wait_message(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return !inbox_.empty() || closed_; }) || inbox_.empty())
            return std::nullopt;
        WsMessage message = std::move(inbox_.front());
        inbox_.pop_front();
        return message;
    }

    std::optional<WsCloseInfo> wait_closed(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return closed_; }))
            return std::nullopt;
        return close_info_;
    }

private:
    std::string closed_text() const {
        return close_info_.error.empty() ? std::string("connection closed")
                                         : fmt::format("connection closed: {}", close_info_.error);
    }

    util::Result<void> enqueue(WsMessage message) {
        if (!open_.load())
            return util::fail("connection closed");
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), message = std::move(message)]() mutable {
            self->outbox_.push_back(std::move(message));
            self->start_writing();
        });
        return {};
    }

    void start_writing() {
        if (writing_)
            return;
        writing_ = true;
        asio::co_spawn(ws_.get_executor(), write_loop(this->shared_from_this()), asio::detached);
    }

    // Wakes `receive` callers; call with the mutex held.
    void wake_locked() {
        for (const auto& timer : waiters_) {
            asio::post(timer->get_executor(),
                       [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
        }
        waiters_.clear();
        changed_.notify_all();
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<WsClientImpl> self);
    static asio::awaitable<void> read_loop(std::shared_ptr<WsClientImpl> self);

    WsClientOptions options_;
    WsClientHandlers handlers_;
    std::shared_ptr<ssl::context> context_;
    Ws ws_;
    std::atomic<bool> open_{false};
    // Strand-only.
    std::deque<WsMessage> outbox_;
    bool writing_ = false;
    bool close_requested_ = false;
    bool close_sent_ = false;
    websocket::close_reason close_reason_;
    // Under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<WsMessage> inbox_;
    std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
    bool closed_ = false;
    WsCloseInfo close_info_;
};

template <class Ws>
asio::awaitable<util::Result<void>> WsClientImpl<Ws>::connect(const ParsedUrl& url) {
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    const auto where = fmt::format("{}:{}", url.host, url.port);
    tcp_layer.expires_after(options_.connect_timeout);
    tcp::resolver resolver(ws_.get_executor());
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(url.host, url.port, as_tuple);
    if (resolve_error)
        co_return util::fail(fmt::format("cannot resolve {}: {}", url.host, resolve_error.message()));
    auto [connect_error, endpoint] = co_await tcp_layer.async_connect(endpoints, as_tuple);
    if (connect_error)
        co_return util::fail(fmt::format("cannot connect to {}: {}", where, connect_error.message()));
    beast::error_code ignored;
    tcp_layer.socket().set_option(tcp::no_delay(true), ignored);
    // Children started later must not inherit the connection.
    if (const int fd = tcp_layer.socket().native_handle(); fd >= 0)
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    std::string host_header = url.host;
    if ((url.tls && url.port != "443") || (!url.tls && url.port != "80"))
        host_header += ":" + url.port;

    if constexpr (!std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
        auto& tls = ws_.next_layer();
        if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
            co_return util::fail(fmt::format("TLS set-up for {} failed", url.host));
        if (options_.verify_tls)
            tls.set_verify_callback(ssl::host_name_verification(url.host));
        auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, as_tuple);
        if (tls_error)
            co_return util::fail(fmt::format("TLS handshake with {} failed: {}", where, tls_error.message()));
    }
    tcp_layer.expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = options_.connect_timeout;
    timeout.idle_timeout = options_.idle_timeout.count() > 0
                               ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.idle_timeout)
                               : websocket::stream_base::none();
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.read_message_max(options_.max_message_bytes);
    ws_.auto_fragment(false);
    auto headers = options_.headers;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers)
            request.set(name, value);
    }));
    websocket::response_type response;
    auto [handshake_error] = co_await ws_.async_handshake(response, host_header, url.target, as_tuple);
    if (handshake_error) {
        if (handshake_error == websocket::error::upgrade_declined)
            co_return util::fail(fmt::format("WebSocket upgrade to {} refused with HTTP {}", where, response.result_int()));
        co_return util::fail(fmt::format("WebSocket handshake with {} failed: {}", where, handshake_error.message()));
    }
    open_ = true;
    asio::co_spawn(ws_.get_executor(), read_loop(this->shared_from_this()), asio::detached);
    co_return util::Result<void>{};
}

template <class Ws>
asio::awaitable<void> WsClientImpl<Ws>::read_loop(std::shared_ptr<WsClientImpl> self) {
    WsCloseInfo info;
    for (beast::flat_buffer buffer;; buffer.clear()) {
        auto [ec, bytes] = co_await self->ws_.async_read(buffer, as_tuple);
        if (ec) {
            if (ec == websocket::error::closed) {
                info.code = self->ws_.reason().code;
                info.reason = std::string(self->ws_.reason().reason.c_str());
            } else {
                info.code = ec == websocket::error::message_too_big ? ws_close_too_big : 1006;
                info.error = ec.message();
            }
            break;
        }
        WsMessage message{beast::buffers_to_string(buffer.data()), self->ws_.got_binary()};
        if (self->handlers_.on_message) {
            self->handlers_.on_message(std::move(message));
            continue;
        }
        std::lock_guard lock(self->mutex_);
        self->inbox_.push_back(std::move(message));
        self->wake_locked();
    }
    self->open_ = false;
    {
        std::lock_guard lock(self->mutex_);
        self->closed_ = true;
        self->close_info_ = info;
        self->wake_locked();
    }
    if (self->handlers_.on_close)
        self->handlers_.on_close(info);
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws_).socket().close(ignored);
}

template <class Ws>
asio::awaitable<void> WsClientImpl<Ws>::write_loop(std::shared_ptr<WsClientImpl> self) {
    while (!self->outbox_.empty() && self->open_.load()) {
        auto& message = self->outbox_.front();
        self->ws_.binary(message.binary);
        auto [ec, bytes] = co_await self->ws_.async_write(asio::buffer(message.data), as_tuple);
        self->outbox_.pop_front();
        if (ec) {
            self->open_ = false;
            break;
        }
    }
    if (self->close_requested_ && !self->close_sent_ && self->open_.load()) {
        self->close_sent_ = true;
        auto [ec] = co_await self->ws_.async_close(self->close_reason_, as_tuple);
        (void)ec;
    }
    self->writing_ = false;
    if (!self->outbox_.empty() && self->open_.load() && !self->close_sent_)
        self->start_writing();
}

namespace {
// The caller's handle: dropping its last copy closes the connection, while the read loop keeps the
// implementation alive until the close handshake is over.
template <class Impl>
std::shared_ptr<WsClient> handle_of(const std::shared_ptr<Impl>& client) {
    return std::shared_ptr<WsClient>(client.get(), [client](WsClient*) { client->close(ws_close_normal, {}); });
}
}  // namespace

asio::awaitable<util::Result<std::shared_ptr<WsClient>>> WsClient::connect(asio::any_io_executor executor,
                                                                           std::string url, WsClientOptions options,
                                                                           WsClientHandlers handlers) {
    auto parsed = parse_ws_url(url);
    if (!parsed)
        co_return std::unexpected(parsed.error());
    auto strand = asio::make_strand(executor);
    if (!parsed->tls) {
        using Ws = websocket::stream<beast::tcp_stream>;
        auto client = std::make_shared<WsClientImpl<Ws>>(std::move(options), std::move(handlers), nullptr, strand);
        auto connected = co_await client->connect(*parsed);
        if (!connected)
            co_return std::unexpected(connected.error());
        co_return handle_of(client);
    }
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    if (options.ca_file)
        context->load_verify_file(options.ca_file->string(), ec);
    else
        context->set_default_verify_paths(ec);
    if (ec)
        co_return util::fail(fmt::format("cannot load TLS trust store: {}", ec.message()));
    context->set_verify_mode(options.verify_tls ? ssl::verify_peer : ssl::verify_none);
    using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
    auto client = std::make_shared<WsClientImpl<Ws>>(std::move(options), std::move(handlers), context, strand, *context);
    auto connected = co_await client->connect(*parsed);
    if (!connected)
        co_return std::unexpected(connected.error());
    co_return handle_of(client);
}

util::Result<std::shared_ptr<WsClient>> WsClient::connect_blocking(asio::any_io_executor executor, std::string url,
                                                                   WsClientOptions options, WsClientHandlers handlers) {
    auto future = asio::co_spawn(executor, connect(executor, std::move(url), std::move(options), std::move(handlers)),
                                 asio::use_future);
    try {
        return future.get();
    } catch (const std::exception& error) {
        return util::fail(fmt::format("WebSocket connect failed: {}", error.what()));
    }
}

}  // namespace rudevezivi::net
