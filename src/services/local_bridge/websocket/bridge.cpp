#include "services/local_bridge/websocket/bridge.hpp"

#include "services/local_bridge/rest/rate_limiter.hpp"
#include "services/local_bridge/user_text.hpp"
#include "services/local_bridge/websocket/pending_map.hpp"
#include "services/local_bridge/websocket/server.hpp"
#include "util/log_target.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <limits>

namespace rudevezivi::services::local_bridge::websocket {

namespace {
constexpr util::LogTarget module_log("rudevezivi::services::local_bridge::websocket::bridge");
}  // namespace


namespace asio = boost::asio;

namespace {

// Drops the pending entry when the request leaves early (including when its caller abandons it).
class PendingGuard {
public:
    PendingGuard(PendingMap& map, std::string id, std::shared_ptr<ReplySlot> slot)
        : map_(map), id_(std::move(id)), slot_(std::move(slot)) {}
    PendingGuard(const PendingGuard&) = delete;
    PendingGuard& operator=(const PendingGuard&) = delete;
    ~PendingGuard() { map_.remove_if_holds(id_, slot_); }

private:
    PendingMap& map_;
    std::string id_;
    std::shared_ptr<ReplySlot> slot_;
};

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::uint64_t timeout_ms) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const auto room = duration_cast<milliseconds>(steady_clock::time_point::max() - now).count();
    if (timeout_ms >= static_cast<std::uint64_t>(room))
        return std::nullopt;
    return now + milliseconds(timeout_ms);
}

}  // namespace

namespace bridge {

std::expected<util::Json, BridgeSendError> parse_bridge_response(std::string_view frame) {
    if (util::json_depth_overflow(frame))
        return std::unexpected(BridgeSendError{bridge_error::DecodeFailed{}});
    auto reply = util::Json::parse(frame, nullptr, /*allow_exceptions=*/false);
    if (reply.is_discarded())
        return std::unexpected(BridgeSendError{bridge_error::DecodeFailed{}});

    util::Json payload;
    if (reply.is_object()) {
        if (auto found = reply.find("payload"); found != reply.end())
            payload = *found;
    }
    auto member = [&](const util::Json& object, const char* key) -> const util::Json* {
        if (!object.is_object())
            return nullptr;
        auto found = object.find(key);
        return found == object.end() ? nullptr : &*found;
    };
    const util::Json* type = member(reply, "type");
    auto type_is = [&](std::string_view name) { return type != nullptr && type->is_string() && type->get_ref<const std::string&>() == name; };

    if (type_is("response.error")) {
        const util::Json* code = member(payload, "code");
        const util::Json* message = member(payload, "message");
        bridge_error::ExtensionError error;
        error.code = code != nullptr && code->is_string() ? code->get<std::string>() : std::string("UNKNOWN");
        if (message != nullptr && message->is_string() && !message->get_ref<const std::string&>().empty())
            error.message = message->get<std::string>();
        else
            error.message = user_text("扩展返回错误但未带 message", "The extension returned an error without a message");
        return std::unexpected(BridgeSendError{std::move(error)});
    }

    const util::Json* ok = member(payload, "ok");
    const util::Json* success = member(payload, "success");
    const bool exec_failed = type_is("response.exec_action") && ok != nullptr && ok->is_boolean() && !ok->get<bool>();
    const bool success_false = success != nullptr && success->is_boolean() && !success->get<bool>();
    if (exec_failed || success_false) {
        const util::Json* error = member(payload, "error");
        std::string message;
        if (error != nullptr && error->is_string() && !error->get_ref<const std::string&>().empty())
            message = error->get<std::string>();
        else
            message = user_text("VorizEvovid 返回业务错误（success/ok=false）",
                                "VorizEvovid returned a business error (success/ok=false)");
        return std::unexpected(BridgeSendError{bridge_error::BusinessError{std::move(message)}});
    }
    return payload;
}

}  // namespace bridge

asio::awaitable<BridgeSendResult> Server::bridge_send(std::string client_name, std::string instance_id,
                                                       std::string message_id, util::Json message,
                                                       std::uint64_t timeout_ms, rest::RateLimiter* rate_limiter,
                                                       std::optional<std::string> action) {
    auto self = shared_from_this();
    std::optional<rest::RateLimitRollback> charge;
    if (rate_limiter != nullptr && action) {
        std::string bucket = instance_id.empty() ? std::string("default") : instance_id;
        auto checked = rate_limiter->check(bucket, *action);
        if (!checked) {
            const auto& refusal = checked.error();
            module_log.warn("[bridge_send] rate limited client={} instance={} bucket={} action={} window={} {}/{} "
                         "retry_after_ms={}",
                         client_name, instance_id, bucket, refusal.action, refusal.window, refusal.current,
                         refusal.max, refusal.retry_after_ms);
            co_return std::unexpected(BridgeSendError{bridge_error::RateLimited{
                refusal.action, std::string(refusal.window), refusal.current, refusal.max, refusal.retry_after_ms}});
        }
        charge.emplace(*rate_limiter, std::move(bucket), *action);
    }

    auto resolved = resolve_conn(client_name, instance_id);
    if (!resolved) {
        module_log.warn("[bridge_send] resolve failed client={} instance={} msgID={} err={}", client_name, instance_id,
                     message_id, resolved.error().text());
        co_return std::unexpected(BridgeSendError{bridge_error::ResolveFailed{std::move(resolved.error())}});
    }
    std::shared_ptr<ClientSession> session = std::move(*resolved);

    // Registered before sending, so a fast reply cannot be missed.
    auto slot = std::make_shared<ReplySlot>(co_await asio::this_coro::executor);
    pending_->insert(message_id, CallbackEntry{session->session_id(), slot});
    PendingGuard pending_guard(*pending_, message_id, slot);

    auto bytes = types::write_json(message);
    std::optional<std::string> send_error;
    if (!bytes) {
        send_error = bytes.error();
    } else if (auto sent = session->send(std::move(*bytes)); !sent) {
        send_error = sent.error().text();
    }
    if (send_error) {
        module_log.warn("[bridge_send] send failed client={} instance={} msgID={} err={}", client_name, instance_id,
                     message_id, *send_error);
        co_return std::unexpected(BridgeSendError{bridge_error::WsSendFailed{std::move(*send_error)}});
    }

    auto outcome = co_await slot->wait(deadline_after(timeout_ms));
    if (std::holds_alternative<ReplySlot::TimedOut>(outcome)) {
        module_log.warn("[bridge_send] timeout client={} instance={} msgID={} timeout_ms={}", client_name, instance_id,
                     message_id, timeout_ms);
        co_return std::unexpected(BridgeSendError{bridge_error::Timeout{timeout_ms / 1000}});
    }
    if (std::holds_alternative<ReplySlot::Closed>(outcome)) {
        module_log.warn("[bridge_send] callback dropped client={} instance={} msgID={}", client_name, instance_id,
                     message_id);
        co_return std::unexpected(BridgeSendError{bridge_error::CallbackDropped{}});
    }
    const auto& frame = std::get<std::shared_ptr<const std::string>>(outcome);
    auto parsed = bridge::parse_bridge_response(*frame);
    if (!parsed) {
        module_log.warn("[bridge_send] envelope error client={} instance={} msgID={} err={}", client_name, instance_id,
                     message_id, parsed.error().text());
        co_return std::unexpected(std::move(parsed.error()));
    }
    if (charge)
        charge->disarm();
    co_return std::move(*parsed);
}

util::Result<void> Server::send_json(const std::shared_ptr<ClientSession>& session, const util::Json& message) {
    auto bytes = types::write_json(message);
    if (!bytes)
        return util::fail(bytes.error());
    if (auto sent = session->send(std::move(*bytes)); !sent)
        return util::fail(sent.error().text());
    return {};
}

}  // namespace rudevezivi::services::local_bridge::websocket
