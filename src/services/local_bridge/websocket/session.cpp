#include "services/local_bridge/websocket/session.hpp"

#include "util/text.hpp"

namespace rudevezivi::services::local_bridge::websocket {

ClientSession::ClientSession(std::string session_id, std::unique_ptr<SessionTransport> transport, TimePoint now)
    : session_id_(std::move(session_id)), transport_(std::move(transport)), last_seen_(now), connected_at_(now) {}

std::expected<void, SessionError> ClientSession::send(std::string bytes) {
    if (shutdown_.load())
        return std::unexpected(SessionError{SessionError::Kind::Closed, {}});
    if (!util::is_valid_utf8(bytes))
        bytes.clear();
    return transport_->send(std::move(bytes));
}

SessionMeta ClientSession::meta() const {
    std::shared_lock lock(meta_mutex_);
    return meta_;
}

void ClientSession::update_meta(SessionMeta meta) {
    std::unique_lock lock(meta_mutex_);
    meta_ = std::move(meta);
}

std::pair<std::string, std::string> ClientSession::identity() const {
    std::shared_lock lock(meta_mutex_);
    return {meta_.client_name, meta_.instance_id};
}

ClientSession::TimePoint ClientSession::last_seen() const {
    std::lock_guard lock(last_seen_mutex_);
    return last_seen_;
}

void ClientSession::touch(TimePoint now) {
    std::lock_guard lock(last_seen_mutex_);
    last_seen_ = now;
}

InstanceSnapshot ClientSession::snapshot() const {
    const SessionMeta copy = meta();
    InstanceSnapshot out;
    out.client_name = copy.client_name;
    out.instance_id = copy.instance_id;
    out.instance_name = copy.instance_name;
    out.client_version = copy.client_version;
    out.connected_at = connected_at_;
    out.last_seen_at = last_seen();
    out.x_screen_name = copy.x_screen_name;
    out.is_temporary = copy.instance_id.starts_with("tmp-");
    return out;
}

void ClientSession::shutdown() {
    shutdown_.store(true);
    if (!transport_closed_.exchange(true))
        transport_->close();
}

}  // namespace rudevezivi::services::local_bridge::websocket
