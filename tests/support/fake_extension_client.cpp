#include "support/fake_extension_client.hpp"

#include "net/ws_client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace rudevezivi::test_support {

struct FakeExtensionClient::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<util::Json> inbox;
    std::vector<util::Json> received;  // every envelope of the server, in arrival order
    Responder responder;
    bool closed = false;
    std::shared_ptr<net::WsClient> client;

    void on_message(net::WsMessage message) {
        auto parsed = util::Json::parse(message.data, nullptr, /*allow_exceptions=*/false);
        if (parsed.is_discarded())
            parsed = util::Json{{"type", "<unparsable>"}, {"raw", message.data}};
        Responder current;
        {
            std::lock_guard lock(mutex);
            received.push_back(parsed);
            current = responder;
        }
        const auto type = parsed.value("type", std::string());
        if (current && type != "pong" && type != "server.hello_ack") {
            if (auto reply = current(parsed); reply && client)
                (void)client->send(reply->dump());
            return;
        }
        std::lock_guard lock(mutex);
        inbox.push_back(std::move(parsed));
        changed.notify_all();
    }
    void on_close() {
        std::lock_guard lock(mutex);
        closed = true;
        changed.notify_all();
    }
};

util::Result<std::unique_ptr<FakeExtensionClient>> FakeExtensionClient::connect(boost::asio::any_io_executor executor,
                                                                                std::uint16_t port,
                                                                                FakeExtensionOptions options) {
    auto state = std::make_shared<State>();
    net::WsClientOptions client_options;
    if (options.origin)
        client_options.headers.set("Origin", *options.origin);
    client_options.connect_timeout = std::chrono::seconds(5);
    net::WsClientHandlers handlers;
    std::weak_ptr<State> weak = state;
    handlers.on_message = [weak](net::WsMessage message) {
        if (auto locked = weak.lock())
            locked->on_message(std::move(message));
    };
    handlers.on_close = [weak](const net::WsCloseInfo&) {
        if (auto locked = weak.lock())
            locked->on_close();
    };
    auto url = fmt::format("ws://127.0.0.1:{}{}", port, options.path);
    auto client = net::WsClient::connect_blocking(executor, url, client_options, std::move(handlers));
    if (!client)
        return util::fail(client.error());
    {
        std::lock_guard lock(state->mutex);
        state->client = *client;
    }
    return std::unique_ptr<FakeExtensionClient>(new FakeExtensionClient(std::move(options), std::move(state)));
}

FakeExtensionClient::FakeExtensionClient(FakeExtensionOptions options, std::shared_ptr<State> state)
    : options_(std::move(options)), state_(std::move(state)) {}

FakeExtensionClient::~FakeExtensionClient() {
    if (state_->client && state_->client->is_open())
        disconnect(std::chrono::seconds(2));
    std::lock_guard lock(state_->mutex);
    state_->responder = nullptr;
}

util::Result<void> FakeExtensionClient::send_text(std::string text) {
    return state_->client->send(std::move(text));
}

util::Result<void> FakeExtensionClient::send_json(const util::Json& message) {
    return send_text(message.dump());
}

std::optional<util::Json> FakeExtensionClient::wait_for(const std::function<bool(const util::Json&)>& match,
                                                        std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (auto it = state_->inbox.begin(); it != state_->inbox.end(); ++it) {
            if (match(*it)) {
                util::Json found = std::move(*it);
                state_->inbox.erase(it);
                return found;
            }
        }
        if (state_->closed)
            return std::nullopt;
        if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout)
            return std::nullopt;
    }
}

util::Result<util::Json> FakeExtensionClient::hello(std::chrono::milliseconds timeout) {
    const auto id = fmt::format("hello-{}", next_id_++);
    util::Json payload = {{"protocolName", "zavlo-vorizevovid"},
                          {"protocolVersion", "v1"},
                          {"clientName", options_.client_name},
                          {"clientVersion", options_.client_version},
                          {"browser", "chromium"},
                          {"capabilities", util::Json::array({"tabs", "tasks"})}};
    if (options_.instance_id)
        payload["instanceId"] = *options_.instance_id;
    if (!options_.instance_name.empty())
        payload["instanceName"] = options_.instance_name;
    util::Json message = {{"id", id},         {"type", "client.hello"}, {"source", options_.client_name},
                          {"target", "ZuvorEdarazAva"}, {"timestamp", 0}, {"payload", std::move(payload)}};
    if (auto sent = send_json(message); !sent)
        return util::fail(sent.error());
    auto ack = wait_for([&](const util::Json& m) { return m.value("type", "") == "server.hello_ack" && m.value("id", "") == id; },
                        timeout);
    if (!ack)
        return util::fail("no server.hello_ack");
    return *ack;
}

util::Result<util::Json> FakeExtensionClient::ping(std::optional<util::Json> accounts, std::chrono::milliseconds timeout) {
    const auto id = fmt::format("ping-{}", next_id_++);
    util::Json payload = {{"heartbeatIntervalMs", 20000}};
    if (accounts)
        payload["accounts"] = std::move(*accounts);
    util::Json message = {{"id", id}, {"type", "ping"}, {"payload", std::move(payload)}};
    if (auto sent = send_json(message); !sent)
        return util::fail(sent.error());
    auto pong = wait_for([&](const util::Json& m) { return m.value("type", "") == "pong" && m.value("id", "") == id; },
                         timeout);
    if (!pong)
        return util::fail("no pong");
    return *pong;
}

std::optional<util::Json> FakeExtensionClient::next_request(std::chrono::milliseconds timeout) {
    return wait_for(
        [](const util::Json& m) {
            const auto type = m.value("type", "");
            return type != "pong" && type != "server.hello_ack";
        },
        timeout);
}

std::optional<util::Json> FakeExtensionClient::next_message(std::chrono::milliseconds timeout) {
    return wait_for([](const util::Json&) { return true; }, timeout);
}

util::Json FakeExtensionClient::reply_to(const util::Json& request, util::Json payload, std::string type) {
    return {{"id", request.value("id", "")}, {"type", std::move(type)},  {"source", "duduZivir"},
            {"target", "ZuvorEdarazAva"},    {"timestamp", 0},           {"payload", std::move(payload)}};
}

util::Json FakeExtensionClient::error_reply_to(const util::Json& request, std::string code, std::string message) {
    return reply_to(request, {{"code", std::move(code)}, {"message", std::move(message)}}, "response.error");
}

void FakeExtensionClient::serve(Responder responder) {
    std::deque<util::Json> waiting;
    {
        std::lock_guard lock(state_->mutex);
        state_->responder = responder;
        for (auto it = state_->inbox.begin(); it != state_->inbox.end();) {
            const auto type = it->value("type", "");
            if (type != "pong" && type != "server.hello_ack") {
                waiting.push_back(std::move(*it));
                it = state_->inbox.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& request : waiting) {
        if (auto reply = responder(request))
            (void)send_json(*reply);
    }
}

void FakeExtensionClient::disconnect(std::chrono::milliseconds timeout) {
    state_->client->close();
    (void)state_->client->wait_closed(timeout);
}

std::vector<util::Json> FakeExtensionClient::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

bool FakeExtensionClient::is_open() const {
    return state_->client->is_open();
}

}  // namespace rudevezivi::test_support
