#include "net/http_server.hpp"

#include "util/log_target.hpp"

#include "net/detail/beast_connection.hpp"
#include "net/detail/http_router.hpp"
#include "util/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <future>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/resource.h>

namespace rudevezivi::net {

namespace {
constexpr util::LogTarget module_log("rudevezivi::net::http_server");
}  // namespace

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);
// After a refused body, unread bytes are discarded for this long so the client can read the answer.
constexpr auto drain_time = std::chrono::seconds(2);
// Waits after a failed accept (out of descriptors, memory...), doubling up to the maximum.
constexpr auto accept_backoff_min = std::chrono::milliseconds(10);
constexpr auto accept_backoff_max = std::chrono::milliseconds(500);
// Repeated accept failures and refusals are logged at most once per this period.
constexpr auto log_period = std::chrono::seconds(10);

// A quarter of the soft descriptor limit, clamped, so that several servers and the rest of the
// process still find descriptors when every server is full.
std::size_t default_connection_cap() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 4096;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 4, 64, 4096);
}

void set_close_on_exec(int fd) {
    if (fd >= 0)
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Logs at most one line per period, telling how many were left out since the last one.
class RateLimitedLog {
public:
    template <class... Args>
    void warn(fmt::format_string<Args...> format, Args&&... args) {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex_);
            if (logged_once_ && now - last_ < log_period) {
                ++suppressed_;
                return;
            }
            logged_once_ = true;
            last_ = now;
        }
        auto text = fmt::format(format, std::forward<Args>(args)...);
        const auto left_out = suppressed_.exchange(0);
        if (left_out > 0)
            module_log.warn("{} ({} similar in the last {} s)", text, left_out, log_period.count());
        else
            module_log.warn("{}", text);
    }

private:
    std::mutex mutex_;
    bool logged_once_ = false;
    std::chrono::steady_clock::time_point last_;
    std::atomic<std::uint64_t> suppressed_{0};
};

bool is_quiet_error(const beast::error_code& ec) {
    return ec == asio::error::operation_aborted || ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == beast::error::timeout || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

HttpHeaders to_headers(const http::fields& fields) {
    HttpHeaders headers;
    for (const auto& field : fields)
        headers.add(std::string(field.name_string()), std::string(field.value()));
    return headers;
}

bool header_has_token(std::string_view value, std::string_view token) {
    std::size_t start = 0;
    while (start <= value.size()) {
        const auto end = std::min(value.find(',', start), value.size());
        auto item = value.substr(start, end - start);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (iequals(item, token))
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

namespace detail {

asio::awaitable<beast::error_code> write_response(beast::tcp_stream& stream, unsigned http_version,
                                                  HttpServerResponse response, bool keep_alive) {
    if (response.stream) {
        response = json_error(500, "streamed responses cannot be written here");
    }
    http::response<http::string_body> message{static_cast<http::status>(response.status), http_version};
    for (const auto& [name, value] : response.headers)
        message.insert(name, value);
    message.body() = std::move(response.body);
    message.keep_alive(keep_alive);
    message.prepare_payload();
    auto [ec, bytes] = co_await http::async_write(stream, message, as_tuple);
    co_return ec;
}

}  // namespace detail

class HttpSession;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    asio::any_io_executor executor;
    HttpServerOptions options;
    detail::Router router;
    std::vector<Middleware> middlewares;
    std::vector<std::function<void()>> stop_hooks;

    std::mutex mutex;
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
    std::uint16_t first_port = 0;
    std::map<std::uint64_t, std::weak_ptr<HttpSession>> sessions;
    std::uint64_t next_session_id = 1;
    std::atomic<bool> stopping{false};
    bool stop_done = false;
    std::vector<std::function<void()>> stop_waiters;
    std::shared_ptr<asio::steady_timer> grace_timer;
    std::chrono::milliseconds grace{0};
    std::size_t connection_cap = 0;
    RateLimitedLog accept_log;
    RateLimitedLog cap_log;

    explicit Impl(asio::any_io_executor executor_in, HttpServerOptions options_in)
        : executor(std::move(executor_in)), options(std::move(options_in)),
          connection_cap(options.max_connections != 0 ? options.max_connections : default_connection_cap()) {}

    asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor);
    // Closes the oldest connection that waits for a request; false when none does. Under `mutex`.
    bool displace_idle_locked();
    void unregister(std::uint64_t id);
    void finish_stop_locked(std::unique_lock<std::mutex>& lock);
    void force_close_all();
};

// One HTTP connection: reads requests one after another and answers them in order.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::shared_ptr<HttpServer::Impl> server, tcp::socket socket, std::uint64_t id)
        : server_(std::move(server)), stream_(std::move(socket)), id_(id) {
        beast::error_code ec;
        // Small writes (SSE events, WebSocket frames) must not wait for the peer's delayed ACK.
        stream_.socket().set_option(tcp::no_delay(true), ec);
        const auto endpoint = stream_.socket().remote_endpoint(ec);
        if (!ec)
            remote_ = fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
    }

    asio::awaitable<void> run();

    // Both run on the connection's strand.
    void begin_stop() {
        if (control_.begin_stop) {
            control_.begin_stop();
            return;
        }
        if (idle_.load() && !handed_over_)
            stream_.cancel();
    }
    // Any thread: ends the connection if it still waits for a request.
    void close_if_idle() {
        displaced_ = true;
        asio::post(executor_, [self = shared_from_this()] {
            if (self->idle_.load() && !self->handed_over_)
                self->stream_.close();
        });
    }
    [[nodiscard]] bool idle() const { return idle_.load() && !handed_over_flag_.load() && !displaced_.load(); }
    void force_close() {
        if (control_.force_close) {
            control_.force_close();
            return;
        }
        if (!handed_over_)
            stream_.close();
    }
    asio::any_io_executor executor() { return executor_; }

private:
    asio::awaitable<void> respond_and_close(unsigned version, HttpServerResponse response, const HttpServerRequest* request);
    asio::awaitable<bool> write_streamed(unsigned version, HttpServerResponse response, bool keep_alive);
    void apply_after(const HttpServerRequest& request, HttpServerResponse& response) const {
        for (const auto& middleware : server_->middlewares) {
            if (middleware.after)
                middleware.after(request, response);
        }
    }

    std::shared_ptr<HttpServer::Impl> server_;
    beast::tcp_stream stream_;
    asio::any_io_executor executor_ = stream_.get_executor();
    beast::flat_buffer buffer_;
    std::uint64_t id_;
    std::string remote_;
    std::atomic<bool> idle_{true};
    bool handed_over_ = false;
    std::atomic<bool> handed_over_flag_{false};  // handed_over_, for other threads
    std::atomic<bool> displaced_{false};
    detail::ConnectionControl control_;
};

namespace {

class ChunkWriter final : public ResponseStream {
public:
    ChunkWriter(beast::tcp_stream& stream, const std::atomic<bool>& stopping, std::chrono::milliseconds timeout)
        : stream_(stream), stopping_(stopping), timeout_(timeout) {}

    asio::awaitable<bool> write(std::string chunk) override {
        if (failed_)
            co_return false;
        if (chunk.empty())
            co_return true;  // an empty chunk would end the body
        stream_.expires_after(timeout_);
        auto [ec, bytes] = co_await asio::async_write(stream_, http::make_chunk(asio::buffer(chunk)), as_tuple);
        stream_.expires_never();
        if (ec)
            failed_ = true;
        co_return !failed_;
    }
    bool closed() const override { return failed_ || stopping_.load(); }
    bool failed() const { return failed_; }

private:
    beast::tcp_stream& stream_;
    const std::atomic<bool>& stopping_;
    std::chrono::milliseconds timeout_;
    bool failed_ = false;
};

}  // namespace

asio::awaitable<bool> HttpSession::write_streamed(unsigned version, HttpServerResponse response, bool keep_alive) {
    http::response<http::empty_body> head{static_cast<http::status>(response.status), version};
    for (const auto& [name, value] : response.headers)
        head.insert(name, value);
    head.keep_alive(keep_alive);
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer{head};
    stream_.expires_after(server_->options.read_timeout);
    if (auto [ec, bytes] = co_await http::async_write_header(stream_, serializer, as_tuple); ec)
        co_return false;
    stream_.expires_never();
    ChunkWriter writer(stream_, server_->stopping, server_->options.read_timeout);
    try {
        co_await response.stream(writer);
    } catch (const std::exception& error) {
        module_log.error("[net.http] stream producer failed: {}", error.what());
        co_return false;
    }
    if (writer.failed())
        co_return false;
    stream_.expires_after(server_->options.read_timeout);
    auto [ec, bytes] = co_await asio::async_write(stream_, http::make_chunk_last(), as_tuple);
    co_return !ec;
}

asio::awaitable<void> HttpSession::respond_and_close(unsigned version, HttpServerResponse response,
                                                     const HttpServerRequest* request) {
    if (request)
        apply_after(*request, response);
    stream_.expires_after(server_->options.read_timeout);
    co_await detail::write_response(stream_, version, std::move(response), false);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Discard what the client still sends, so its unread upload does not reset the connection
    // before it has read the answer.
    stream_.expires_after(drain_time);
    std::array<char, 16 * 1024> sink{};
    while (true) {
        auto [ec, bytes] = co_await stream_.async_read_some(asio::buffer(sink), as_tuple);
        if (ec)
            break;
    }
    stream_.close();
}

asio::awaitable<void> HttpSession::run() {
    auto& options = server_->options;
    bool first = true;
    // Beast reads at most the buffer's free capacity (at least 512 bytes) per call; without room
    // a large body arrives in 512-byte reads.
    buffer_.reserve(64 * 1024);
    while (!server_->stopping.load()) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
        // The route's limit is known only after the header; until then the parser must not judge
        // Content-Length itself, or a large declared body would end the connection without an answer.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        idle_ = true;
        stream_.expires_after(first ? options.read_timeout : options.idle_timeout);
        first = false;
        auto [read_error, header_bytes] = co_await http::async_read_header(stream_, buffer_, parser, as_tuple);
        idle_ = false;
        if (read_error) {
            if (read_error == http::error::header_limit)
                co_await respond_and_close(11, json_error(431, "request header too large"), nullptr);
            else if (!is_quiet_error(read_error) && read_error != http::error::partial_message)
                module_log.debug("[net.http] read failed: {}", read_error.message());
            break;
        }
        stream_.expires_after(options.read_timeout);

        const auto& head = parser.get();
        const unsigned version = head.version();
        HttpServerRequest request;
        request.method = std::string(head.method_string());
        request.target = std::string(head.target());
        const auto question = request.target.find('?');
        request.path = request.target.substr(0, question);
        if (question != std::string::npos)
            request.query = request.target.substr(question + 1);
        request.remote_address = remote_;

        auto lookup = server_->router.find(request.method, request.path);
        const std::size_t limit = lookup.route && lookup.route->options.max_body_bytes
                                      ? *lookup.route->options.max_body_bytes
                                      : options.max_body_bytes;
        const auto declared = parser.content_length();
        if (declared && *declared > limit) {
            co_await respond_and_close(version, json_error(413, fmt::format("request body exceeds {} bytes", limit)),
                                       nullptr);
            co_return;
        }
        parser.body_limit(limit);
        if (!parser.is_done()) {
            if (const auto expect = head[http::field::expect]; iequals(expect, "100-continue")) {
                http::response<http::empty_body> proceed{http::status::continue_, version};
                if (auto [ec, bytes] = co_await http::async_write(stream_, proceed, as_tuple); ec)
                    break;
            }
            auto [body_error, body_bytes] = co_await http::async_read(stream_, buffer_, parser, as_tuple);
            if (body_error == http::error::body_limit) {
                co_await respond_and_close(version,
                                           json_error(413, fmt::format("request body exceeds {} bytes", limit)), nullptr);
                co_return;
            }
            if (body_error)
                break;
        }
        auto message = parser.release();
        request.headers = to_headers(message.base());
        request.body = std::move(message.body());
        request.params = std::move(lookup.params);
        if (lookup.route)
            request.route = lookup.route->pattern;

        std::optional<HttpServerResponse> response;
        for (const auto& middleware : server_->middlewares) {
            if (middleware.before && (response = middleware.before(request)))
                break;
        }
        if (!response && lookup.route && lookup.route->upgrade_handler) {
            const auto upgrade = message[http::field::upgrade];
            if (iequals(upgrade, lookup.route->upgrade_protocol) &&
                header_has_token(message[http::field::connection], "upgrade")) {
                handed_over_ = true;
                handed_over_flag_ = true;
                detail::UpgradedConnection connection{std::move(stream_), std::move(buffer_), std::move(message),
                                                      std::move(request), control_, {}};
                auto self = shared_from_this();
                connection.finish_response = [self, info = connection.info](HttpServerResponse& response) {
                    self->apply_after(info, response);
                };
                co_await lookup.route->upgrade_handler(connection);
                co_return;
            }
            response = json_error(426, "upgrade required");
            response->headers.set("Upgrade", lookup.route->upgrade_protocol);
        }
        if (!response && !lookup.route) {
            if (lookup.allowed_methods.empty()) {
                response = json_error(404, "not found");
            } else {
                response = json_error(405, "method not allowed");
                response->headers.set("Allow", util::join(lookup.allowed_methods, ", "));
            }
        }
        if (!response) {
            try {
                if (lookup.route->async_handler)
                    response = co_await lookup.route->async_handler(request);
                else
                    response = lookup.route->handler(request);
            } catch (const std::exception& error) {
                module_log.error("[net.http] handler for {} {} failed: {}", request.method, request.route, error.what());
                response = json_error(500, "internal error");
            }
        }
        apply_after(request, *response);

        const bool keep_alive = message.keep_alive() && !server_->stopping.load();
        if (response->stream) {
            if (!co_await write_streamed(version, std::move(*response), keep_alive) || !keep_alive)
                break;
            continue;
        }
        stream_.expires_after(options.read_timeout);
        const auto write_error = co_await detail::write_response(stream_, version, std::move(*response), keep_alive);
        if (write_error || !keep_alive)
            break;
    }
    if (!handed_over_) {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }
}

bool HttpServer::Impl::displace_idle_locked() {
    for (const auto& [id, weak] : sessions) {
        auto session = weak.lock();
        if (session && session->idle()) {
            session->close_if_idle();
            return true;
        }
    }
    return false;
}

asio::awaitable<void> HttpServer::Impl::accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    auto self = shared_from_this();
    beast::error_code port_error;
    const auto port = acceptor->local_endpoint(port_error).port();
    asio::steady_timer backoff_timer(acceptor->get_executor());
    auto backoff = accept_backoff_min;
    while (!stopping.load()) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(executor), as_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open())
                break;
            // Out of descriptors the pending connection stays queued and the next accept fails at
            // once: free an idle connection, wait, and retry, rather than spin.
            accept_log.warn("[net.http] accept failed on port {}: {}; retrying in {} ms", port, ec.message(),
                            backoff.count());
            {
                std::lock_guard lock(mutex);
                displace_idle_locked();
            }
            backoff_timer.expires_after(backoff);
            co_await backoff_timer.async_wait(as_tuple);
            backoff = std::min(backoff * 2, std::chrono::duration_cast<std::chrono::milliseconds>(accept_backoff_max));
            continue;
        }
        backoff = accept_backoff_min;
        set_close_on_exec(socket.native_handle());
        std::shared_ptr<HttpSession> session;
        {
            std::lock_guard lock(mutex);
            if (stopping.load())
                break;
            if (sessions.size() >= connection_cap) {
                if (displace_idle_locked()) {
                    cap_log.warn("[net.http] connection limit of {} reached on port {}: closing the oldest idle "
                                 "connections for new ones",
                                 connection_cap, port);
                } else {
                    cap_log.warn("[net.http] connection limit of {} reached on port {}: refusing new connections",
                                 connection_cap, port);
                    beast::error_code ignored;
                    socket.close(ignored);
                    continue;
                }
            }
            const auto id = next_session_id++;
            session = std::make_shared<HttpSession>(self, std::move(socket), id);
            sessions.emplace(id, session);
            asio::co_spawn(session->executor(), session->run(), [self, id, session](std::exception_ptr error) {
                if (error) {
                    try {
                        std::rethrow_exception(error);
                    } catch (const std::exception& e) {
                        module_log.error("[net.http] connection failed: {}", e.what());
                    }
                }
                self->unregister(id);
            });
        }
    }
}

void HttpServer::Impl::unregister(std::uint64_t id) {
    std::unique_lock lock(mutex);
    sessions.erase(id);
    if (stopping.load() && sessions.empty())
        finish_stop_locked(lock);
}

void HttpServer::Impl::finish_stop_locked(std::unique_lock<std::mutex>& lock) {
    stop_done = true;
    auto waiters = std::move(stop_waiters);
    stop_waiters.clear();
    if (grace_timer)
        grace_timer->cancel();
    lock.unlock();
    for (auto& waiter : waiters) {
        if (waiter)
            waiter();
    }
}

void HttpServer::Impl::force_close_all() {
    std::unique_lock lock(mutex);
    for (const auto& [id, weak] : sessions) {
        if (auto session = weak.lock())
            asio::post(session->executor(), [session] { session->force_close(); });
    }
    if (stop_done)
        return;
    // Closed connections end within moments; a handler that never returns must not hold the stop
    // forever, so the stop completes after a last short wait either way.
    auto self = shared_from_this();
    grace_timer = std::make_shared<asio::steady_timer>(
        executor, std::clamp<std::chrono::milliseconds>(grace, std::chrono::milliseconds(100), std::chrono::seconds(1)));
    grace_timer->async_wait([self](beast::error_code ec) {
        if (ec == asio::error::operation_aborted)
            return;
        std::unique_lock lock(self->mutex);
        if (!self->stop_done)
            self->finish_stop_locked(lock);
    });
}

HttpServer::HttpServer(asio::any_io_executor executor, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

HttpServer::~HttpServer() {
    bool running = false;
    {
        std::lock_guard lock(impl_->mutex);
        running = !impl_->acceptors.empty() && !impl_->stop_done;
    }
    if (running)
        stop(std::chrono::milliseconds(0));
}

void HttpServer::use(Middleware middleware) { impl_->middlewares.push_back(std::move(middleware)); }

void HttpServer::add(std::string method, std::string pattern, HttpHandler handler, RouteOptions options) {
    impl_->router.add(detail::Route{std::move(method), std::move(pattern), std::move(handler), {}, {}, {}, options});
}

void HttpServer::add_async(std::string method, std::string pattern, AsyncHttpHandler handler, RouteOptions options) {
    impl_->router.add(detail::Route{std::move(method), std::move(pattern), {}, std::move(handler), {}, {}, options});
}

void HttpServer::add_upgrade(std::string pattern, std::string protocol, UpgradeHandler handler) {
    impl_->router.add(detail::Route{"GET", std::move(pattern), {}, {}, std::move(handler), std::move(protocol), {}});
}

void HttpServer::on_stop(std::function<void()> hook) { impl_->stop_hooks.push_back(std::move(hook)); }

util::Result<std::uint16_t> HttpServer::listen(std::string_view address, std::uint16_t port) {
    const std::string where = fmt::format("{}:{}", address, port);
    beast::error_code ec;
    auto ip = asio::ip::make_address(address == "localhost" ? std::string_view("127.0.0.1") : address, ec);
    if (ec)
        return util::fail(fmt::format("invalid listen address {}: {}", address, ec.message()));
    const tcp::endpoint endpoint(ip, port);
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(impl_->executor));
    acceptor->open(endpoint.protocol(), ec);
    if (!ec)
        set_close_on_exec(acceptor->native_handle());
    if (!ec)
        acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor->bind(endpoint, ec);
    if (ec == asio::error::address_in_use)
        return util::fail(fmt::format("{} ({})", address_in_use_error, where));
    if (!ec)
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return util::fail(fmt::format("cannot listen on {}: {}", where, ec.message()));
    const auto bound = acceptor->local_endpoint(ec).port();
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping.load())
            return util::fail("the server is stopping");
        if (impl_->acceptors.empty())
            impl_->first_port = bound;
        impl_->acceptors.push_back(acceptor);
    }
    auto impl = impl_;
    asio::co_spawn(acceptor->get_executor(), impl->accept_loop(acceptor), asio::detached);
    return bound;
}

std::uint16_t HttpServer::port() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->first_port;
}

void HttpServer::request_stop(std::chrono::milliseconds grace, std::function<void()> on_stopped) {
    auto impl = impl_;
    std::unique_lock lock(impl->mutex);
    if (impl->stopping.exchange(true)) {
        if (impl->stop_done) {
            lock.unlock();
            if (on_stopped)
                on_stopped();
            return;
        }
        impl->stop_waiters.push_back(std::move(on_stopped));
        return;
    }
    impl->stop_waiters.push_back(std::move(on_stopped));
    for (const auto& acceptor : impl->acceptors) {
        asio::post(acceptor->get_executor(), [acceptor] {
            beast::error_code ignored;
            acceptor->cancel(ignored);
            acceptor->close(ignored);
        });
    }
    for (const auto& [id, weak] : impl->sessions) {
        if (auto session = weak.lock())
            asio::post(session->executor(), [session] { session->begin_stop(); });
    }
    for (const auto& hook : impl->stop_hooks)
        asio::post(impl->executor, hook);
    if (impl->sessions.empty()) {
        impl->finish_stop_locked(lock);
        return;
    }
    impl->grace = grace;
    impl->grace_timer = std::make_shared<asio::steady_timer>(impl->executor, grace);
    impl->grace_timer->async_wait([impl](beast::error_code ec) {
        if (ec != asio::error::operation_aborted)
            impl->force_close_all();
    });
}

void HttpServer::stop(std::chrono::milliseconds grace) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    request_stop(grace, [done] { done->set_value(); });
    // The stop completes on the io threads; if they no longer run, waiting longer would hang.
    if (finished.wait_for(grace + std::chrono::seconds(3)) == std::future_status::timeout)
        module_log.warn("[net.http] stop did not complete; the executor is not running");
}

}  // namespace rudevezivi::net
