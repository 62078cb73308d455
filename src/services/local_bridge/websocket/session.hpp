#pragma once

#include "services/local_bridge/websocket/errors.hpp"
#include "services/local_bridge/websocket/snapshot.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace rudevezivi::services::local_bridge::websocket {

// The identity an extension announced in its hello.
struct SessionMeta {
    std::string client_name;
    std::string instance_id;
    std::string instance_name;
    std::string client_version;
    std::vector<std::string> capabilities;
    std::string x_screen_name;
};

// The outgoing side of one WebSocket connection: a bounded queue drained in order by the
// connection's writer. `send` never waits.
class SessionTransport {
public:
    virtual ~SessionTransport() = default;
    virtual std::expected<void, SessionError> send(std::string text) = 0;
    // Sends a close frame after what is queued.
    virtual void close() = 0;
    // True once the writer has nothing left to send (the close went out or the connection ended).
    [[nodiscard]] virtual bool writer_done() const { return true; }
};

// One extension connection, shared by its reader, the session registry and requests in flight.
// Every member may be called from any thread.
class ClientSession {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    ClientSession(std::string session_id, std::unique_ptr<SessionTransport> transport, TimePoint now);

    const std::string& session_id() const { return session_id_; }

    // Queues one text message. Bytes that are not valid UTF-8 go out as an empty text.
    std::expected<void, SessionError> send(std::string bytes);

    SessionMeta meta() const;
    void update_meta(SessionMeta meta);
    // Client name and instance id only.
    std::pair<std::string, std::string> identity() const;

    TimePoint last_seen() const;
    void touch(TimePoint now);
    TimePoint connected_at() const { return connected_at_; }

    InstanceSnapshot snapshot() const;

    // Sets the shutdown flag and closes the connection once; later sends fail "session closed".
    void shutdown();
    bool is_shut_down() const { return shutdown_.load(); }
    // True once the connection's writer has finished after `shutdown`.
    bool writer_done() const { return transport_->writer_done(); }
    // Sets the shutdown flag; true only for the first caller (close runs at most once).
    bool begin_close() { return !shutdown_.exchange(true); }

private:
    const std::string session_id_;
    std::unique_ptr<SessionTransport> transport_;
    std::atomic<bool> shutdown_{false};
    std::atomic<bool> transport_closed_{false};
    mutable std::shared_mutex meta_mutex_;
    SessionMeta meta_;
    mutable std::mutex last_seen_mutex_;
    TimePoint last_seen_;
    const TimePoint connected_at_;
};

}  // namespace rudevezivi::services::local_bridge::websocket
