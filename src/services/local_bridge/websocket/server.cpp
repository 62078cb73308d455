#include "services/local_bridge/websocket/server.hpp"

#include "net/http_server.hpp"
#include "net/ws_server.hpp"
#include "services/local_bridge/extension_origin.hpp"
#include "services/local_bridge/websocket/pending_map.hpp"
#include "util/ids.hpp"
#include "util/log_target.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <future>
#include <set>
#include <unordered_map>

namespace rudevezivi::services::local_bridge::websocket {

namespace {
constexpr util::LogTarget module_log("rudevezivi::services::local_bridge::websocket");
}  // namespace


namespace asio = boost::asio;

namespace {

// After the close frame to a connection that never said hello, how long its peer has to answer.
constexpr auto hello_close_grace = std::chrono::seconds(1);

class NetTransport final : public SessionTransport {
public:
    explicit NetTransport(std::shared_ptr<net::WsConnection> connection) : connection_(std::move(connection)) {}

    std::expected<void, SessionError> send(std::string text) override {
        auto sent = connection_->send(std::move(text));
        if (sent)
            return {};
        if (sent.error().find("queue full") != std::string::npos)
            return std::unexpected(SessionError{SessionError::Kind::QueueFull, {}});
        if (sent.error().find("closed") != std::string::npos)
            return std::unexpected(SessionError{SessionError::Kind::Closed, {}});
        return std::unexpected(SessionError{SessionError::Kind::WriteError, sent.error()});
    }
    void close() override { connection_->close(net::ws_close_normal); }
    bool writer_done() const override { return connection_->writer_done(); }

private:
    std::shared_ptr<net::WsConnection> connection_;
};

}  // namespace

struct Server::Network {
    std::unique_ptr<net::HttpServer> http;
    std::unique_ptr<net::WsServer> ws;
    std::mutex mutex;  // guards the members below
    std::unordered_map<std::uint64_t, std::shared_ptr<ClientSession>> by_connection;
    std::unordered_map<std::uint64_t, std::shared_ptr<asio::steady_timer>> hello_timers;
    std::vector<std::uint16_t> ports;
    bool stopped = false;
    asio::strand<asio::any_io_executor> heartbeat_strand;
    std::shared_ptr<asio::steady_timer> heartbeat_timer;

    explicit Network(asio::any_io_executor executor) : heartbeat_strand(asio::make_strand(executor)) {}
};

std::optional<std::string> upgrade_refusal(std::optional<std::string_view> origin, bool has_host, bool exposed) {
    if (exposed && (!origin || !has_host)) {
        spdlog::warn("[WS] upgrade error: Origin or Host missing on a non-loopback listener");
        return "Origin and Host required";
    }
    if (!origin || is_extension_origin(*origin))
        return std::nullopt;
    spdlog::warn("[WS] upgrade error: origin {} refused", *origin);
    return "Forbidden origin";
}

bool is_stale(std::chrono::system_clock::time_point last_seen, std::chrono::system_clock::time_point now,
              std::chrono::seconds limit) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - last_seen) > limit;
}

std::shared_ptr<Server> Server::create(asio::any_io_executor executor, ServerOptions options) {
    return std::shared_ptr<Server>(new Server(std::move(executor), std::move(options)));
}

Server::Server(asio::any_io_executor executor, ServerOptions options)
    : executor_(std::move(executor)), options_(std::move(options)), pending_(std::make_unique<PendingMap>()),
      network_(std::make_unique<Network>(executor_)) {}

Server::~Server() {
    bool running = false;
    {
        std::lock_guard lock(network_->mutex);
        running = network_->http && !network_->stopped;
    }
    if (running) {
        shutdown_.store(true);
        pending_->clear();
        network_->http->stop(std::chrono::milliseconds(0));
    }
}

std::chrono::system_clock::time_point Server::now() const {
    return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

void Server::set_event_sink(InstancesChangedSink sink) {
    std::unique_lock lock(event_sink_mutex_);
    event_sink_ = std::move(sink);
}

void Server::set_task_manager(std::shared_ptr<UploadTaskHandler> manager) {
    std::unique_lock lock(task_manager_mutex_);
    task_manager_ = std::move(manager);
}

void Server::set_instance_handler(std::shared_ptr<InstanceLifecycleHandler> handler) {
    std::shared_ptr<InstanceLifecycleHandler> old;
    std::unique_lock lock(instance_handler_mutex_);
    old = std::exchange(instance_handler_, std::move(handler));
}

std::expected<void, WsError> Server::start() {
    return start(options_.listen);
}

std::expected<void, WsError> Server::start(const std::vector<ListenAddress>& addresses) {
    Network& network = *network_;
    if (!network.http) {
        net::WsHandlers handlers;
        std::weak_ptr<Server> weak = weak_from_this();
        // Bound to an address other machines reach, only an extension page that names the Host
        // may connect; on loopback a local program without Origin may too.
        const bool exposed = std::any_of(addresses.begin(), addresses.end(), [](const ListenAddress& address) {
            return address.enabled && !is_loopback_listen_host(address.host);
        });
        handlers.accept = [exposed](const net::WsUpgradeRequest& request) -> std::optional<net::HttpServerResponse> {
            auto refusal = upgrade_refusal(request.header("Origin"), request.header("Host").has_value(), exposed);
            if (!refusal)
                return std::nullopt;
            module_log.warn("[WS] upgrade refused: {}", *refusal);
            return net::text_response(403, std::move(*refusal));
        };
        handlers.on_open = [weak](const std::shared_ptr<net::WsConnection>& connection) {
            auto self = weak.lock();
            if (!self)
                return;
            module_log.info("[WS] new connection from {}", connection->request().remote_address);
            auto session = self->accept_session(std::make_unique<NetTransport>(connection));
            // The heartbeat watches registered sessions only: one that never says hello would
            // hold its descriptor for good.
            auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(self->executor_),
                                                              self->options_.hello_timeout);
            {
                std::lock_guard lock(self->network_->mutex);
                self->network_->by_connection[connection->id()] = session;
                self->network_->hello_timers[connection->id()] = timer;
            }
            auto forget = [weak, id = connection->id()] {
                if (auto self = weak.lock()) {
                    std::lock_guard lock(self->network_->mutex);
                    self->network_->hello_timers.erase(id);
                }
            };
            timer->async_wait([forget, timer, weak_session = std::weak_ptr<ClientSession>(session),
                               weak_connection = std::weak_ptr<net::WsConnection>(connection)](auto ec) {
                auto session = weak_session.lock();
                auto connection = weak_connection.lock();
                if (ec || !session || !connection || session->is_shut_down() || !session->identity().second.empty()) {
                    forget();
                    return;
                }
                spdlog::info("[WS] no hello from {} within the time allowed; closing the connection",
                             connection->request().remote_address);
                connection->close(net::ws_close_policy_violation, "hello expected");
                // A peer that reads nothing would hold the closing handshake open for long.
                timer->expires_after(hello_close_grace);
                timer->async_wait([forget, connection](auto wait_error) {
                    forget();
                    if (!wait_error)
                        connection->abort();
                });
            });
        };
        handlers.on_message_async = [weak](std::shared_ptr<net::WsConnection> connection,
                                           net::WsMessage message) -> asio::awaitable<void> {
            auto self = weak.lock();
            if (!self)
                co_return;
            std::shared_ptr<ClientSession> session;
            {
                std::lock_guard lock(self->network_->mutex);
                auto found = self->network_->by_connection.find(connection->id());
                if (found != self->network_->by_connection.end())
                    session = found->second;
            }
            if (!session)
                co_return;
            module_log.info("[WS] received message: size={} bytes", message.data.size());
            co_await self->handle_message(std::move(session), std::make_shared<const std::string>(std::move(message.data)));
        };
        handlers.on_close = [weak](const std::shared_ptr<net::WsConnection>& connection, const net::WsCloseInfo& info) {
            auto self = weak.lock();
            if (!self)
                return;
            std::shared_ptr<ClientSession> session;
            {
                std::lock_guard lock(self->network_->mutex);
                auto found = self->network_->by_connection.find(connection->id());
                if (found == self->network_->by_connection.end())
                    return;
                session = std::move(found->second);
                self->network_->by_connection.erase(found);
                if (auto timer = self->network_->hello_timers.find(connection->id());
                    timer != self->network_->hello_timers.end()) {
                    asio::post(timer->second->get_executor(), [timer = timer->second] { timer->cancel(); });
                    self->network_->hello_timers.erase(timer);
                }
            }
            if (!info.error.empty() && !self->shutdown_.load())
                module_log.warn("[WS] read error: {}", info.error);
            self->close_session(session, "read loop ended");
        };

        net::WsServerOptions ws_options;
        ws_options.max_message_bytes = options_.max_message_bytes;
        ws_options.max_frame_bytes = options_.max_frame_bytes;
        ws_options.send_queue_limit = options_.send_queue_capacity;
        network.http = std::make_unique<net::HttpServer>(executor_);
        network.ws = std::make_unique<net::WsServer>(std::move(handlers), ws_options);
        network.ws->attach(*network.http, "/*path");
    }

    std::set<std::string> seen;
    for (const auto& address : addresses) {
        if (!address.enabled)
            continue;
        const auto text = fmt::format("{}:{}", address.host, address.port);
        if (!seen.insert(text).second)
            continue;
        auto bound = network.http->listen(address.host, address.port);
        if (!bound)
            return std::unexpected(WsError{WsError::Kind::Io, bound.error(), {}, {}});
        module_log.info("[WS] listening on {}:{}", address.host, *bound);
        std::lock_guard lock(network.mutex);
        network.ports.push_back(*bound);
    }

    auto timer = std::make_shared<asio::steady_timer>(network.heartbeat_strand);
    network.heartbeat_timer = timer;
    std::weak_ptr<Server> weak = weak_from_this();
    const auto interval = options_.heartbeat_interval;
    asio::co_spawn(
        network.heartbeat_strand,
        [weak, timer, interval]() -> asio::awaitable<void> {
            for (;;) {
                {
                    auto self = weak.lock();
                    if (!self || self->shutdown_.load())
                        co_return;
                    self->heartbeat_tick();
                }
                timer->expires_after(interval);
                auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
                if (ec)
                    co_return;
            }
        },
        asio::detached);
    return {};
}

std::vector<std::uint16_t> Server::bound_ports() const {
    std::lock_guard lock(network_->mutex);
    return network_->ports;
}

void Server::heartbeat_tick() {
    const auto current = now();
    std::vector<std::shared_ptr<ClientSession>> stale;
    {
        std::shared_lock lock(registry_mutex_);
        for (const auto& [client, instances] : registry_) {
            for (const auto& [instance, session] : instances) {
                if (is_stale(session->last_seen(), current, options_.stale_after))
                    stale.push_back(session);
            }
        }
    }
    for (const auto& session : stale) {
        auto [client, instance] = session->identity();
        module_log.info("[WS] heartbeat timeout: {}/{}", client, instance);
        close_session(session, "heartbeat timeout");
    }
}

void Server::stop(std::function<void()> on_stopped) {
    shutdown_.store(true);
    Network& network = *network_;
    if (auto timer = network.heartbeat_timer)
        asio::post(network.heartbeat_strand, [timer] { timer->cancel(); });

    std::vector<std::shared_ptr<ClientSession>> sessions;
    {
        std::shared_lock lock(registry_mutex_);
        for (const auto& [client, instances] : registry_)
            for (const auto& [instance, session] : instances)
                sessions.push_back(session);
    }
    for (const auto& session : sessions)
        session->shutdown();
    Registry dropped;
    {
        std::unique_lock lock(registry_mutex_);
        dropped.swap(registry_);
    }
    pending_->clear();

    bool first_stop = false;
    {
        std::lock_guard lock(network.mutex);
        first_stop = !network.stopped;
        network.stopped = true;
        for (const auto& [id, timer] : network.hello_timers)
            asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        network.hello_timers.clear();
    }
    if (network.http && first_stop) {
        network.http->request_stop(std::chrono::milliseconds(500), std::move(on_stopped));
        return;
    }
    if (on_stopped)
        on_stopped();
}

void Server::stop_and_wait() {
    std::promise<void> done;
    auto finished = done.get_future();
    stop([&done] { done.set_value(); });
    finished.wait();
}

std::shared_ptr<ClientSession> Server::accept_session(std::unique_ptr<SessionTransport> transport) {
    return std::make_shared<ClientSession>(util::uuid_v4(), std::move(transport), now());
}

std::vector<InstanceSnapshot> Server::get_instances() const {
    std::vector<InstanceSnapshot> out;
    std::shared_lock lock(registry_mutex_);
    for (const auto& [client, instances] : registry_)
        for (const auto& [instance, session] : instances)
            out.push_back(session->snapshot());
    return out;
}

std::size_t Server::instance_count() const {
    std::shared_lock lock(registry_mutex_);
    std::size_t count = 0;
    for (const auto& [client, instances] : registry_)
        count += instances.size();
    return count;
}

void Server::emit_instances_changed() {
    std::shared_lock sink_lock(event_sink_mutex_);
    if (!event_sink_)
        return;
    const auto count = instance_count();
    module_log.info("[WS] instances changed: count={} (emitting vorizevovid-instances-changed)", count);
    try {
        event_sink_(count);
    } catch (const std::exception& error) {
        module_log.warn("[WS] failed to publish vorizevovid-instances-changed: {}", error.what());
    }
}

ResolveResult Server::resolve_conn(std::string_view client_name, std::string_view instance_id) const {
    std::shared_lock lock(registry_mutex_);
    auto client = registry_.find(client_name);
    if (client == registry_.end() || client->second.empty())
        return std::unexpected(WsError{WsError::Kind::NotConnected, {}, std::string(client_name), {}});
    const auto& instances = client->second;
    if (!instance_id.empty()) {
        auto found = instances.find(instance_id);
        if (found == instances.end())
            return std::unexpected(
                WsError{WsError::Kind::InstanceNotFound, {}, std::string(client_name), std::string(instance_id)});
        return found->second;
    }
    if (instances.size() == 1)
        return instances.begin()->second;
    std::string ids;
    for (const auto& [id, session] : instances) {
        if (!ids.empty())
            ids += ", ";
        ids += id;
    }
    return std::unexpected(WsError{WsError::Kind::AmbiguousTarget, {}, std::string(client_name), std::move(ids)});
}

void Server::close_session(const std::shared_ptr<ClientSession>& session, std::string_view reason) {
    if (!session->begin_close())
        return;
    auto [client, instance] = session->identity();
    module_log.info("[WS] closing session: client={} instance={} sessionID={} reason={}", client, instance,
                 session->session_id(), reason);
    session->shutdown();
    watch_writer(session);
    cleanup_session_callbacks(session->session_id());
    // A stopping server reports nothing.
    const bool stopping = shutdown_.load();
    if (!stopping) {
        std::shared_lock lock(task_manager_mutex_);
        if (task_manager_)
            task_manager_->handle_session_disconnect(client, instance);
    }
    if (!stopping && reason != "replaced") {
        std::shared_lock lock(instance_handler_mutex_);
        if (instance_handler_)
            instance_handler_->on_instance_disconnected(client, instance);
    }
    remove_session(session);
    if (!stopping)
        emit_instances_changed();
}

void Server::watch_writer(const std::shared_ptr<ClientSession>& session) {
    // Waits for the writer without holding up the caller; a writer stuck on a peer that stopped
    // reading is reported and left to end with its connection.
    auto timer = std::make_shared<asio::steady_timer>(executor_);
    const auto until = std::chrono::steady_clock::now() + options_.writer_wait;
    asio::co_spawn(
        executor_,
        [session, timer, until]() -> asio::awaitable<void> {
            while (!session->writer_done()) {
                if (std::chrono::steady_clock::now() >= until) {
                    module_log.warn("[WS] writer task timeout: session={}", session->session_id());
                    co_return;
                }
                timer->expires_after(std::chrono::milliseconds(20));
                auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
                if (ec)
                    co_return;
            }
        },
        asio::detached);
}

void Server::remove_session(const std::shared_ptr<ClientSession>& session) {
    auto [client, instance] = session->identity();
    std::unique_lock lock(registry_mutex_);
    auto by_client = registry_.find(client);
    if (by_client == registry_.end())
        return;
    auto found = by_client->second.find(instance);
    if (found == by_client->second.end() || found->second->session_id() != session->session_id())
        return;
    by_client->second.erase(found);
    if (by_client->second.empty())
        registry_.erase(by_client);
    module_log.info("[WS] removed: {}/{} (sessionID={})", client, instance, session->session_id());
}

void Server::cleanup_session_callbacks(const std::string& session_id) {
    for (const auto& id : pending_->ids_of_session(session_id)) {
        auto entry = pending_->take(id);
        if (!entry)
            continue;
        util::Json reply = util::Json::object();
        reply["id"] = id;
        reply["payload"] = {{"code", "session_disconnected"}, {"message", "WebSocket session disconnected"}};
        reply["type"] = "response.error";
        auto bytes = types::write_json(reply);
        entry->slot->deliver(std::make_shared<const std::string>(bytes ? std::move(*bytes) : std::string()));
    }
}

void Server::remove_callback(std::string_view message_id) {
    pending_->remove(message_id);
}

std::size_t Server::pending_count() const {
    return pending_->size();
}

}  // namespace rudevezivi::services::local_bridge::websocket
