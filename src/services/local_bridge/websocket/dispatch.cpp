#include "services/local_bridge/types/payloads.hpp"
#include "services/local_bridge/websocket/pending_map.hpp"
#include "services/local_bridge/websocket/server.hpp"
#include "util/ids.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace rudevezivi::services::local_bridge::websocket {

namespace {
constexpr util::LogTarget module_log("rudevezivi::services::local_bridge::websocket");
}  // namespace


namespace asio = boost::asio;

namespace {

std::string optional_text(const std::optional<std::string>& value) {
    return value ? *value : std::string("<none>");
}

std::string optional_number(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : std::string("null");
}

std::string account_text(const std::optional<types::PingAccountInfo>& account) {
    if (!account)
        return "<none>";
    return fmt::format("username={} userId={} displayName={}", optional_text(account->username),
                       optional_text(account->user_id), optional_text(account->display_name));
}

std::string entry_summary(const types::PingAccountStatus& entry) {
    std::string second;
    if (entry.account)
        second = entry.account->username ? *entry.account->username
                 : entry.account->user_id ? *entry.account->user_id
                                          : std::string("?");
    else
        second = entry.status;
    return fmt::format("{}({})={} tabId={}", entry.platform, second, entry.status, optional_number(entry.tab_id));
}

}  // namespace

asio::awaitable<void> Server::handle_message(std::shared_ptr<ClientSession> session, std::shared_ptr<const std::string> frame) {
    auto peek = types::peek_message(*frame);
    if (!peek) {
        module_log.warn("[WS] malformed message: {} size={}", peek.error(), frame->size());
        co_return;
    }
    module_log.info("[WS] parsed: id={} type={} size={}", peek->id, peek->type, frame->size());
    session->touch(now());

    const std::string& type = peek->type;
    if (type == "ping") {
        handle_ping(session, peek->id, *frame);
    } else if (type == "client.hello") {
        co_await handle_client_hello(std::move(session), *frame);
    } else if (type == "event.task_progress" || type == "event.task_completed" || type == "event.task_failed" ||
               type == "event.task_cancelled") {
        handle_task_event(session, type, *frame);
    } else {
        route_reply(peek->id, type, std::move(frame));
    }
}

void Server::route_reply(const std::string& message_id, const std::string& type, std::shared_ptr<const std::string> frame) {
    auto entry = pending_->take(message_id);
    if (!entry) {
        module_log.warn("[WS] no callback for response: msg_id={} type={}", message_id, type);
        return;
    }
    module_log.info("[WS] callback found, sending: msg_id={}", message_id);
    entry->slot->deliver(std::move(frame));
}

asio::awaitable<void> Server::handle_client_hello(std::shared_ptr<ClientSession> session, std::string_view frame) {
    auto hello = types::read_message<types::ClientHelloPayload>(frame);
    if (!hello) {
        module_log.warn("[WS] invalid client.hello: {}", hello.error());
        co_return;
    }
    const auto& payload = hello->payload;
    const std::string client_name = payload.client_name;
    std::string instance_id = payload.instance_id.value_or("");
    const std::string instance_name = payload.instance_name.value_or("");
    if (instance_id.empty())
        instance_id = "tmp-" + util::uuid_v4();
    module_log.info("[WS] hello: client={} instance={} instanceName={} version={}", client_name, instance_id,
                 instance_name, payload.client_version);

    // A repeated hello on one connection moves its registration instead of leaving the old one.
    auto [previous_client, previous_instance] = session->identity();
    if ((!previous_client.empty() || !previous_instance.empty()) &&
        (previous_client != client_name || previous_instance != instance_id))
        remove_session(session);

    session->update_meta(
        SessionMeta{client_name, instance_id, instance_name, payload.client_version, payload.capabilities, {}});

    std::shared_ptr<ClientSession> old;
    {
        std::unique_lock lock(registry_mutex_);
        if (auto by_client = registry_.find(client_name); by_client != registry_.end()) {
            if (auto found = by_client->second.find(instance_id); found != by_client->second.end()) {
                old = std::move(found->second);
                by_client->second.erase(found);
            }
        }
    }
    {
        std::unique_lock lock(registry_mutex_);
        registry_[client_name][instance_id] = session;
        module_log.info("[WS] registered session: client={} instance={} sessionID={} total_clients={}", client_name,
                     instance_id, session->session_id(), registry_.size());
    }
    if (old && old != session) {
        module_log.info("[WS] closing old session for replaced instance: {}", instance_id);
        close_session(old, "replaced");
    }
    {
        std::shared_lock lock(instance_handler_mutex_);
        if (instance_handler_)
            instance_handler_->on_instance_connected(client_name, instance_id);
    }
    emit_instances_changed();
    if (send_hello_ack(session, hello->id, client_name))
        module_log.info("[WS] hello_ack sent: client={} instance={} reply_id={}", client_name, instance_id, hello->id);
    co_return;
}

bool Server::send_hello_ack(const std::shared_ptr<ClientSession>& session, const std::string& reply_id,
                            const std::string& client_name) {
    auto ack = types::make_message(reply_id, "server.hello_ack", client_name, types::ServerHelloAckPayload{});
    auto bytes = types::write_message(ack);
    if (!bytes) {
        module_log.warn("[WS] failed to send hello_ack to {}: {}", client_name, bytes.error());
        return false;
    }
    if (auto sent = session->send(std::move(*bytes)); !sent) {
        module_log.warn("[WS] failed to send hello_ack to {}: {}", client_name, sent.error().text());
        return false;
    }
    return true;
}

void Server::send_pong(const std::shared_ptr<ClientSession>& session, const std::string& reply_id, const std::string& target) {
    auto pong = types::make_message(reply_id, "pong", target, types::EmptyPayload{});
    auto bytes = types::write_message(pong);
    if (!bytes) {
        module_log.warn("[WS] failed to send pong to {}: {}", target, bytes.error());
        return;
    }
    if (auto sent = session->send(std::move(*bytes)); !sent)
        module_log.warn("[WS] failed to send pong to {}: {}", target, sent.error().text());
}

void Server::handle_ping(const std::shared_ptr<ClientSession>& session, const std::string& message_id, std::string_view frame) {
    auto ping = types::read_message<types::PingPayload>(frame);
    if (!ping) {
        module_log.warn("[WS] invalid ping payload: {}", ping.error());
        send_pong(session, message_id, session->identity().first);
        return;
    }
    const auto& accounts = ping->payload.accounts;
    if (!accounts) {
        module_log.info("[A41] ping received: id={} accounts=null (not provided)", message_id);
    } else if (accounts->empty()) {
        module_log.info("[A41] ping received: id={} accounts=[] (empty)", message_id);
    } else {
        std::string summaries;
        for (const auto& entry : *accounts) {
            if (!summaries.empty())
                summaries += ", ";
            summaries += entry_summary(entry);
        }
        module_log.info("[A41] ping received: id={} accounts={} entries [{}]", message_id, accounts->size(), summaries);
        for (const auto& entry : *accounts)
            module_log.debug("[A41] ping account: platform={} status={} tabId={} lastCheckedAt={} account={} error={}",
                          entry.platform, entry.status, optional_number(entry.tab_id), entry.last_checked_at,
                          account_text(entry.account), optional_text(entry.error));
    }

    send_pong(session, message_id, session->identity().first);

    auto [client_name, instance_id] = session->identity();
    if (client_name.empty() || instance_id.empty()) {
        module_log.debug("[A41] ping dispatch skipped: empty identity (client_name={} instance_id={})", client_name,
                      instance_id);
        return;
    }
    std::shared_lock lock(instance_handler_mutex_);
    if (accounts) {
        if (instance_handler_)
            instance_handler_->on_ping_accounts(client_name, instance_id, *accounts);
        else
            module_log.debug("[A41] ping accounts dropped: instance_handler not attached (client_name={} instance_id={})",
                          client_name, instance_id);
    }
    if (instance_handler_)
        instance_handler_->on_instance_connected(client_name, instance_id);
    else
        module_log.debug("[A41] ping heartbeat upgrade skipped: instance_handler not attached (client_name={} instance_id={})",
                      client_name, instance_id);
}

void Server::handle_task_event(const std::shared_ptr<ClientSession>& session, std::string_view type, std::string_view frame) {
    std::shared_ptr<UploadTaskHandler> manager;
    {
        std::shared_lock lock(task_manager_mutex_);
        manager = task_manager_;
    }
    if (!manager)
        return;
    auto [client_name, instance_id] = session->identity();

    if (type == "event.task_progress") {
        auto event = types::read_message<types::TaskProgressEvent>(frame);
        if (!event) {
            module_log.warn("[WS] invalid task progress event: {}", event.error());
            return;
        }
        const auto& p = event->payload;
        if (!manager->ensure_owner(p.task_id, client_name, instance_id)) {
            module_log.warn("[WS] task progress owner check failed: taskId={}", p.task_id);
            return;
        }
        if (auto moved = manager->mark_running(p.task_id, p.phase, p.progress); !moved)
            module_log.warn("[WS] task progress rejected: taskId={} err={}", p.task_id, moved.error());
    } else if (type == "event.task_completed") {
        auto event = types::read_message<types::TaskCompletedEvent>(frame);
        if (!event) {
            module_log.warn("[WS] invalid task completed event: {}", event.error());
            return;
        }
        const auto& p = event->payload;
        if (!manager->ensure_owner(p.task_id, client_name, instance_id))
            return;
        if (auto moved = manager->mark_completed(p.task_id, p.result_ref); !moved)
            module_log.warn("[WS] task completed event rejected: taskId={} err={}", p.task_id, moved.error());
    } else if (type == "event.task_failed") {
        auto event = types::read_message<types::TaskFailedEvent>(frame);
        if (!event) {
            module_log.warn("[WS] invalid task failed event: {}", event.error());
            return;
        }
        const auto& p = event->payload;
        if (!manager->ensure_owner(p.task_id, client_name, instance_id))
            return;
        if (auto moved = manager->mark_failed(p.task_id, p.phase, p.error_code, p.error_message); !moved)
            module_log.warn("[WS] task failed event rejected: taskId={} err={}", p.task_id, moved.error());
    } else if (type == "event.task_cancelled") {
        auto event = types::read_message<types::TaskCancelledEvent>(frame);
        if (!event) {
            module_log.warn("[WS] invalid task cancelled event: {}", event.error());
            return;
        }
        const auto& p = event->payload;
        if (!manager->ensure_owner(p.task_id, client_name, instance_id))
            return;
        if (auto moved = manager->mark_cancelled(p.task_id, p.phase); !moved)
            module_log.warn("[WS] task cancelled event rejected: taskId={} err={}", p.task_id, moved.error());
    }
}

}  // namespace rudevezivi::services::local_bridge::websocket
