#include "services/local_bridge/websocket/session.hpp"

namespace rudevezivi::services::local_bridge::websocket {

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length)
            return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        const bool overlong = (length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        p += length;
    }
    return true;
}

ClientSession::ClientSession(std::string session_id, std::unique_ptr<SessionTransport> transport, TimePoint now)
    : session_id_(std::move(session_id)), transport_(std::move(transport)), last_seen_(now), connected_at_(now) {}

std::expected<void, SessionError> ClientSession::send(std::string bytes) {
    if (shutdown_.load())
        return std::unexpected(SessionError{SessionError::Kind::Closed, {}});
    if (!is_valid_utf8(bytes))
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
