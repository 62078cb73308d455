#include "net/ws_server.hpp"

#include "util/log_target.hpp"

#include "net/detail/beast_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

namespace rudevezivi::net {

namespace {
constexpr util::LogTarget module_log("rudevezivi::net::ws_server");
}  // namespace

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t read_piece_bytes = 64 * 1024;

bool is_normal_end(const beast::error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::operation_aborted || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == beast::error::timeout;
}
}  // namespace

std::optional<std::string> WsUpgradeRequest::query_param(std::string_view name) const {
    return find_query_param(query, name);
}

class WsSession;

struct WsServer::Impl : std::enable_shared_from_this<WsServer::Impl> {
    WsHandlers handlers;
    WsServerOptions options;
    std::atomic<std::uint64_t> next_id{1};
    mutable std::mutex mutex;
    std::map<std::uint64_t, std::weak_ptr<WsSession>> sessions;

    static asio::awaitable<void> serve(std::shared_ptr<Impl> self, detail::UpgradedConnection& connection);
    void join(std::uint64_t id, const std::shared_ptr<WsSession>& session) {
        std::lock_guard lock(mutex);
        sessions.emplace(id, session);
    }
    void leave(std::uint64_t id) {
        std::lock_guard lock(mutex);
        sessions.erase(id);
    }
    std::vector<std::shared_ptr<WsSession>> all() const;
};

// One WebSocket connection: a read loop in `run` and an ordered outbox drained by `write_loop`.
class WsSession final : public WsConnection, public std::enable_shared_from_this<WsSession> {
public:
    WsSession(std::shared_ptr<WsServer::Impl> server, beast::tcp_stream stream, std::uint64_t id,
              WsUpgradeRequest request)
        : server_(std::move(server)), ws_(std::move(stream)), id_(id), request_(std::move(request)) {}

    std::uint64_t id() const override { return id_; }
    const WsUpgradeRequest& request() const override { return request_; }
    util::Result<void> send(std::string text) override { return enqueue(WsMessage{std::move(text), false}); }
    util::Result<void> send_binary(std::string bytes) override { return enqueue(WsMessage{std::move(bytes), true}); }
    bool is_open() const override { return open_.load(); }
    bool writer_done() const override { return close_flushed_.load() || !open_.load(); }

    void close(std::uint16_t code, std::string reason) override {
        asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
            if (self->close_requested_ || !self->open_.load())
                return;
            self->close_requested_ = true;
            self->close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
            self->start_writing();
        });
    }

    void abort() override {
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->force_close(); });
    }

    // Runs on the strand once the server's grace period is over.
    void force_close() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    asio::awaitable<void> run(detail::UpgradedConnection& connection);

private:
    util::Result<void> enqueue(WsMessage message) {
        if (!open_.load())
            return util::fail("connection closed");
        const auto limit = server_->options.send_queue_limit;
        if (limit != 0 && queued_.load() >= limit)
            return util::fail("send queue full");
        ++queued_;
        asio::post(ws_.get_executor(), [self = shared_from_this(), message = std::move(message)]() mutable {
            self->outbox_.push_back(std::move(message));
            self->start_writing();
        });
        return {};
    }

    void start_writing() {
        if (writing_)
            return;
        writing_ = true;
        asio::co_spawn(ws_.get_executor(), write_loop(shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<WsSession> self);

    std::shared_ptr<WsServer::Impl> server_;
    websocket::stream<beast::tcp_stream> ws_;
    std::uint64_t id_;
    WsUpgradeRequest request_;
    std::atomic<bool> open_{false};
    std::atomic<bool> close_flushed_{false};
    std::atomic<std::size_t> queued_{0};
    // Touched only on the strand.
    std::deque<WsMessage> outbox_;
    bool writing_ = false;
    bool close_requested_ = false;
    bool close_sent_ = false;
    websocket::close_reason close_reason_;
};

asio::awaitable<void> WsSession::write_loop(std::shared_ptr<WsSession> self) {
    while (!self->outbox_.empty() && self->open_.load()) {
        auto& message = self->outbox_.front();
        self->ws_.binary(message.binary);
        auto [ec, bytes] = co_await self->ws_.async_write(asio::buffer(message.data), as_tuple);
        self->outbox_.pop_front();
        --self->queued_;
        if (ec) {
            if (!is_normal_end(ec))
                module_log.warn("[net.ws] write failed on connection {}: {}", self->id_, ec.message());
            self->open_ = false;
            break;
        }
    }
    if (self->close_requested_ && !self->close_sent_ && self->open_.load()) {
        self->close_sent_ = true;
        auto [ec] = co_await self->ws_.async_close(self->close_reason_, as_tuple);
        if (ec && !is_normal_end(ec))
            module_log.debug("[net.ws] close failed on connection {}: {}", self->id_, ec.message());
        self->close_flushed_ = true;
    }
    self->writing_ = false;
    // A message queued while the close went out is dropped: the connection is ending.
    if (!self->outbox_.empty() && self->open_.load() && !self->close_sent_)
        self->start_writing();
}

asio::awaitable<void> WsSession::run(detail::UpgradedConnection& connection) {
    auto self = shared_from_this();
    const auto& options = server_->options;
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = options.handshake_timeout;
    timeout.idle_timeout =
        options.idle_timeout.count() > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.idle_timeout)
                                         : websocket::stream_base::none();
    timeout.keep_alive_pings = options.keep_alive_pings;
    ws_.set_option(timeout);
    ws_.read_message_max(0);  // enforced by the read loop
    ws_.auto_fragment(false);

    if (auto [ec] = co_await ws_.async_accept(connection.request, as_tuple); ec) {
        module_log.warn("[net.ws] upgrade failed: {}", ec.message());
        co_return;
    }
    open_ = true;
    server_->join(id_, self);
    connection.control.begin_stop = [weak = weak_from_this()] {
        if (auto session = weak.lock())
            session->close(ws_close_going_away, "server stopping");
    };
    connection.control.force_close = [weak = weak_from_this()] {
        if (auto session = weak.lock())
            session->force_close();
    };
    const auto& handlers = server_->handlers;
    std::shared_ptr<WsConnection> as_connection = self;
    if (handlers.on_open)
        handlers.on_open(as_connection);

    WsCloseInfo info;
    bool too_big = false;
    std::string too_big_error;
    // Payload bytes of the frame being read. One read never spans two frames, and the read size
    // hint is what is left of the current frame (1 when a non-final frame may have ended).
    std::size_t frame_bytes = 0;
    for (beast::flat_buffer buffer;; buffer.clear()) {
        // Messages are read in pieces so an oversized one is refused with a close frame (1009) while
        // the rest of it is drained, instead of resetting the connection under the peer's feet.
        beast::error_code ec;
        do {
            auto [read_error, bytes] = co_await ws_.async_read_some(buffer, read_piece_bytes, as_tuple);
            ec = read_error;
            const bool done = !ec && ws_.is_message_done();
            const std::size_t left = ec || done ? 0 : ws_.read_size_hint(1);
            frame_bytes += bytes;
            if (!ec && !too_big && buffer.size() > options.max_message_bytes) {
                too_big = true;
                too_big_error = fmt::format("message larger than {} bytes", options.max_message_bytes);
                close(ws_close_too_big, "message too big");
            } else if (!ec && !too_big && options.max_frame_bytes > 0 &&
                       frame_bytes + (left > 1 ? left : 0) > options.max_frame_bytes) {
                too_big = true;
                too_big_error = fmt::format("frame larger than {} bytes", options.max_frame_bytes);
                close(ws_close_too_big, "frame too big");
            }
            if (done || left <= 1)
                frame_bytes = 0;
            if (too_big)
                buffer.clear();
        } while (!ec && !ws_.is_message_done());
        if (ec) {
            if (too_big) {
                info.code = ws_close_too_big;
                info.error = too_big_error;
            } else if (ec == websocket::error::closed) {
                info.code = ws_.reason().code;
                info.reason = std::string(ws_.reason().reason.c_str());
            } else {
                info.error = ec.message();
                info.code = 1006;
                if (!is_normal_end(ec))
                    module_log.info("[net.ws] connection {} read ended: {}", id_, ec.message());
            }
            break;
        }
        if (too_big)
            continue;
        WsMessage message{beast::buffers_to_string(buffer.data()), ws_.got_binary()};
        try {
            if (handlers.on_message_async)
                co_await handlers.on_message_async(as_connection, std::move(message));
            else if (handlers.on_message)
                handlers.on_message(as_connection, std::move(message));
        } catch (const std::exception& error) {
            module_log.error("[net.ws] message handler failed on connection {}: {}", id_, error.what());
        }
    }
    open_ = false;
    server_->leave(id_);
    if (handlers.on_close)
        handlers.on_close(as_connection, info);
    // Wait for a close frame in progress, then drop the socket.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
}

std::vector<std::shared_ptr<WsSession>> WsServer::Impl::all() const {
    std::vector<std::shared_ptr<WsSession>> out;
    std::lock_guard lock(mutex);
    for (const auto& [id, weak] : sessions) {
        if (auto session = weak.lock())
            out.push_back(std::move(session));
    }
    return out;
}

asio::awaitable<void> WsServer::Impl::serve(std::shared_ptr<Impl> self, detail::UpgradedConnection& connection) {
    WsUpgradeRequest request;
    request.target = connection.info.target;
    request.path = connection.info.path;
    request.query = connection.info.query;
    request.headers = connection.info.headers;
    request.params = connection.info.params;
    request.remote_address = connection.info.remote_address;

    std::optional<HttpServerResponse> refusal;
    if (self->handlers.accept)
        refusal = self->handlers.accept(request);
    if (refusal) {
        connection.finish_response(*refusal);
        co_await detail::write_response(connection.stream, connection.request.version(), std::move(*refusal), false);
        beast::error_code ignored;
        connection.stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        connection.stream.close();
        co_return;
    }
    const auto id = self->next_id++;
    auto session = std::make_shared<WsSession>(self, std::move(connection.stream), id, std::move(request));
    co_await session->run(connection);
}

WsServer::WsServer(WsHandlers handlers, WsServerOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->handlers = std::move(handlers);
    impl_->options = options;
}

WsServer::~WsServer() = default;

void WsServer::attach(HttpServer& server, std::string pattern) {
    auto impl = impl_;
    server.add_upgrade(std::move(pattern), "websocket",
                       [impl](detail::UpgradedConnection& connection) { return Impl::serve(impl, connection); });
    std::weak_ptr<Impl> weak = impl_;
    server.on_stop([weak] {
        if (auto impl = weak.lock()) {
            for (const auto& session : impl->all())
                session->close(ws_close_going_away, "server stopping");
        }
    });
}

std::shared_ptr<WsConnection> WsServer::find(std::uint64_t id) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->sessions.find(id);
    return it == impl_->sessions.end() ? nullptr : it->second.lock();
}

std::vector<std::shared_ptr<WsConnection>> WsServer::connections() const {
    auto sessions = impl_->all();
    return {sessions.begin(), sessions.end()};
}

std::size_t WsServer::broadcast(const std::string& text) {
    std::size_t sent = 0;
    for (const auto& session : impl_->all()) {
        if (session->send(text))
            ++sent;
    }
    return sent;
}

void WsServer::close_all(std::uint16_t code, std::string reason) {
    for (const auto& session : impl_->all())
        session->close(code, reason);
}

}  // namespace rudevezivi::net
