#pragma once

#include "services/local_bridge/types/message.hpp"
#include "services/local_bridge/websocket/errors.hpp"
#include "services/local_bridge/websocket/handlers.hpp"
#include "services/local_bridge/websocket/session.hpp"
#include "services/local_bridge/websocket/snapshot.hpp"
#include "util/json.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rudevezivi::services::local_bridge::rest {
class RateLimiter;
}

namespace rudevezivi::services::local_bridge::websocket {

class PendingMap;

// One WebSocket listen entry, from the bridge settings.
struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;  // 0 picks a free port (tests)
    bool enabled = true;
};

struct ServerOptions {
    // Bound by `start()` without arguments.
    std::vector<ListenAddress> listen{{"127.0.0.1", 20086, true}};
    std::chrono::milliseconds heartbeat_interval{std::chrono::seconds(10)};
    // A registered session whose last message lies more than this many whole seconds back is closed.
    std::chrono::seconds stale_after{60};
    // A connection that has not sent its hello this long after opening is closed.
    std::chrono::milliseconds hello_timeout{std::chrono::seconds(10)};
    std::size_t max_message_bytes = 64u * 1024 * 1024;
    std::size_t max_frame_bytes = 16u * 1024 * 1024;
    // How long a closed session's writer may take to send what is left and the close frame.
    std::chrono::milliseconds writer_wait{std::chrono::seconds(5)};
    std::size_t send_queue_capacity = 100;
    // Wall clock for last-seen times and the heartbeat; tests substitute their own.
    std::function<std::chrono::system_clock::time_point()> clock;
};

using BridgeSendResult = std::expected<util::Json, BridgeSendError>;
using ResolveResult = std::expected<std::shared_ptr<ClientSession>, WsError>;

// The bridge's WebSocket endpoint for the browser extension: one session per browser instance,
// registered under (client name, instance id) after its hello, the request/reply path through
// which the rest of the system reaches a platform, and the heartbeat that closes silent sessions.
//
// Create with `create`, install the handlers, `start`, and `stop` last; a stopped server is not
// started again. Every other member may be called from any thread at any time.
class Server : public std::enable_shared_from_this<Server> {
public:
    [[nodiscard]] static std::shared_ptr<Server> create(boost::asio::any_io_executor executor, ServerOptions options = {});
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Stops without grace if still running; do not destroy it on one of the executor's threads.
    ~Server();

    void set_event_sink(InstancesChangedSink sink);
    void set_task_manager(std::shared_ptr<UploadTaskHandler> manager);
    void set_instance_handler(std::shared_ptr<InstanceLifecycleHandler> handler);

    // Binds every enabled, distinct address and starts the heartbeat. On the first bind failure
    // returns the I/O error; addresses bound before stay bound and no heartbeat starts.
    [[nodiscard]] std::expected<void, WsError> start();
    [[nodiscard]] std::expected<void, WsError> start(const std::vector<ListenAddress>& addresses);
    // Ports actually bound, in bind order.
    std::vector<std::uint16_t> bound_ports() const;

    // Ends the heartbeat, shuts every registered session down, empties the registry and the
    // pending map (waiting requests end with "callback_dropped") and closes the listeners. Reports
    // nothing to the handlers or the UI. Never waits; `on_stopped` runs once every connection ended.
    void stop(std::function<void()> on_stopped = {});
    // The same, then waits for the connections to end. Never from one of the executor's threads.
    void stop_and_wait();

    // Registered instances, by client name then instance id (byte order).
    std::vector<InstanceSnapshot> get_instances() const;
    std::size_t instance_count() const;
    // Publishes "vorizevovid-instances-changed" through the event sink, if one is installed.
    void emit_instances_changed();
    // The session serving (client, instance); an empty instance id means the client's only one.
    ResolveResult resolve_conn(std::string_view client_name, std::string_view instance_id) const;

    // Sends one request envelope and waits up to `timeout_ms` for the reply with the same id.
    // With both a limiter and an action, the call is paced in bucket `instance_id` (or "default")
    // and uncounted again unless a payload comes back. Returns the reply's payload.
    boost::asio::awaitable<BridgeSendResult> bridge_send(std::string client_name, std::string instance_id,
                                                         std::string message_id, util::Json message,
                                                         std::uint64_t timeout_ms,
                                                         rest::RateLimiter* rate_limiter = nullptr,
                                                         std::optional<std::string> action = std::nullopt);
    template <class Payload>
    boost::asio::awaitable<BridgeSendResult> bridge_send(std::string client_name, std::string instance_id,
                                                         std::string message_id, const types::Message<Payload>& message,
                                                         std::uint64_t timeout_ms,
                                                         rest::RateLimiter* rate_limiter = nullptr,
                                                         std::optional<std::string> action = std::nullopt) {
        return bridge_send(std::move(client_name), std::move(instance_id), std::move(message_id),
                           types::to_json(message), timeout_ms, rate_limiter, std::move(action));
    }

    // Queues one envelope on `session` without waiting for room or an answer. The error is the
    // JSON writer's or the session's text.
    [[nodiscard]] util::Result<void> send_json(const std::shared_ptr<ClientSession>& session, const util::Json& message);
    template <class Payload>
    [[nodiscard]] util::Result<void> send_json(const std::shared_ptr<ClientSession>& session,
                                               const types::Message<Payload>& message) {
        return send_json(session, types::to_json(message));
    }

    // Handles one inbound frame of `session`; frames of one session are handed in arrival order.
    boost::asio::awaitable<void> handle_message(std::shared_ptr<ClientSession> session,
                                                std::shared_ptr<const std::string> frame);
    // Closes a session once: fails its pending requests, fails its upload tasks, reports the
    // disconnect (unless `reason` is "replaced"), unregisters it and publishes the change.
    void close_session(const std::shared_ptr<ClientSession>& session, std::string_view reason);
    void watch_writer(const std::shared_ptr<ClientSession>& session);
    // Drops the pending request under `message_id`; its waiter sees a closed channel.
    void remove_callback(std::string_view message_id);
    std::size_t pending_count() const;

    // Creates a session for a connection that does not come through the listeners (tests, or
    // another transport). It is not registered until its hello.
    std::shared_ptr<ClientSession> accept_session(std::unique_ptr<SessionTransport> transport);

    std::chrono::system_clock::time_point now() const;

private:
    struct Network;

    Server(boost::asio::any_io_executor executor, ServerOptions options);

    boost::asio::awaitable<void> handle_client_hello(std::shared_ptr<ClientSession> session, std::string_view frame);
    void handle_ping(const std::shared_ptr<ClientSession>& session, const std::string& message_id, std::string_view frame);
    void handle_task_event(const std::shared_ptr<ClientSession>& session, std::string_view type, std::string_view frame);
    void route_reply(const std::string& message_id, const std::string& type, std::shared_ptr<const std::string> frame);
    bool send_hello_ack(const std::shared_ptr<ClientSession>& session, const std::string& reply_id,
                        const std::string& client_name);
    void send_pong(const std::shared_ptr<ClientSession>& session, const std::string& reply_id, const std::string& target);
    void remove_session(const std::shared_ptr<ClientSession>& session);
    void cleanup_session_callbacks(const std::string& session_id);
    void heartbeat_tick();

    using Registry = std::map<std::string, std::map<std::string, std::shared_ptr<ClientSession>, std::less<>>, std::less<>>;

    boost::asio::any_io_executor executor_;
    ServerOptions options_;
    std::unique_ptr<PendingMap> pending_;
    std::atomic<bool> shutdown_{false};
    mutable std::shared_mutex registry_mutex_;
    Registry registry_;
    mutable std::shared_mutex task_manager_mutex_;
    std::shared_ptr<UploadTaskHandler> task_manager_;
    mutable std::shared_mutex instance_handler_mutex_;
    std::shared_ptr<InstanceLifecycleHandler> instance_handler_;
    mutable std::shared_mutex event_sink_mutex_;
    InstancesChangedSink event_sink_;
    std::unique_ptr<Network> network_;
};

// Why an upgrade request is refused (the 403 text), or nullopt to accept it. Web pages are refused
// by their Origin; on an `exposed` listener (reachable from other machines) a request must carry
// both an Origin and a Host.
std::optional<std::string> upgrade_refusal(std::optional<std::string_view> origin, bool has_host, bool exposed);

// True when more than `limit` whole seconds passed from `last_seen` to `now` (60.9 s is not
// more than 60, 61 s is).
bool is_stale(std::chrono::system_clock::time_point last_seen, std::chrono::system_clock::time_point now,
              std::chrono::seconds limit);

}  // namespace rudevezivi::services::local_bridge::websocket
