#include "fake_http_server.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/ws_client.hpp"
#include "net/ws_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace rudevezivi::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::IoThreads;
using testing::HasSubstr;

class WsTest : public testing::Test {
protected:
    WsTest() {
        WsHandlers handlers;
        handlers.accept = [this](const WsUpgradeRequest& request) -> std::optional<HttpServerResponse> {
            {
                std::lock_guard lock(mutex_);
                last_upgrade_ = request;
            }
            const auto origin = request.header("Origin").value_or("");
            if (origin.starts_with("http://") || origin.starts_with("https://"))
                return json_error(403, "web pages may not connect");
            return std::nullopt;
        };
        handlers.on_open = [this](const std::shared_ptr<WsConnection>&) {
            std::lock_guard lock(mutex_);
            ++opened_;
            changed_.notify_all();
        };
        handlers.on_message = [](const std::shared_ptr<WsConnection>& connection, WsMessage message) {
            auto sent = message.binary ? connection->send_binary(std::move(message.data))
                                       : connection->send(std::move(message.data));
            EXPECT_TRUE(sent) << sent.error();
        };
        handlers.on_close = [this](const std::shared_ptr<WsConnection>&, const WsCloseInfo& info) {
            std::lock_guard lock(mutex_);
            server_closes_.push_back(info);
            changed_.notify_all();
        };
        ws_ = std::make_unique<WsServer>(std::move(handlers), WsServerOptions{.max_message_bytes = 64 * 1024});
        http_.add("GET", "/health", [](HttpServerRequest&) { return text_response(200, "ok"); });
        ws_->attach(http_, "/ws/:channel");
        port_ = http_.listen("127.0.0.1", 0).value();
    }

    // Sessions call back into the fixture until the server has stopped.
    ~WsTest() override { http_.stop(2s); }

    std::string url(std::string_view rest = "/ws/main") const {
        return "ws://127.0.0.1:" + std::to_string(port_) + std::string(rest);
    }
    std::shared_ptr<WsClient> connect(std::string_view origin = "chrome-extension://abc", std::string_view rest = "/ws/main") {
        WsClientOptions options;
        options.headers.add("Origin", std::string(origin));
        auto client = WsClient::connect_blocking(io_.executor(), url(rest), options);
        EXPECT_TRUE(client) << client.error();
        return client ? *client : nullptr;
    }
    bool wait_opened(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return opened_ >= count; });
    }
    bool wait_server_closes(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return server_closes_.size() >= count; });
    }

    IoThreads io_{4};
    HttpServer http_{io_.executor()};
    std::unique_ptr<WsServer> ws_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    int opened_ = 0;
    std::vector<WsCloseInfo> server_closes_;
    std::optional<WsUpgradeRequest> last_upgrade_;
};

TEST_F(WsTest, EchoesTextAndBinaryBesidePlainRoutes) {
    auto client = connect("chrome-extension://abc", "/ws/main?token=t1");
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("hello"));
    ASSERT_TRUE(client->send_binary(std::string("\x00\x01\xff", 3)));
    auto text = client->wait_message(5s);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->data, "hello");
    EXPECT_FALSE(text->binary);
    auto binary = client->wait_message(5s);
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->data, std::string("\x00\x01\xff", 3));
    EXPECT_TRUE(binary->binary);

    // The awaitable form reads the same inbox.
    ASSERT_TRUE(client->send("again"));
    auto received = asio::co_spawn(io_.executor(), client->receive(), asio::use_future);
    ASSERT_EQ(received.wait_for(5s), std::future_status::ready);
    auto again = received.get();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->data, "again");

    {
        std::lock_guard lock(mutex_);
        ASSERT_TRUE(last_upgrade_);
        EXPECT_EQ(last_upgrade_->path, "/ws/main");
        EXPECT_EQ(last_upgrade_->query_param("token"), "t1");
        EXPECT_EQ(last_upgrade_->params.at(0).second, "main");
        EXPECT_EQ(last_upgrade_->header("Host"), "127.0.0.1:" + std::to_string(port_));
    }
    auto health = HttpClient().send({.url = "http://127.0.0.1:" + std::to_string(port_) + "/health"});
    ASSERT_TRUE(health) << health.error();
    EXPECT_EQ(health->body, "ok");
    auto plain_get = HttpClient().send({.url = "http://127.0.0.1:" + std::to_string(port_) + "/ws/main"});
    ASSERT_TRUE(plain_get) << plain_get.error();
    EXPECT_EQ(plain_get->status, 426);
}

TEST_F(WsTest, AcceptHookRefusesWebPageOrigins) {
    for (const char* origin : {"http://evil.test", "https://evil.test"}) {
        SCOPED_TRACE(origin);
        WsClientOptions options;
        options.headers.add("Origin", origin);
        auto client = WsClient::connect_blocking(io_.executor(), url(), options);
        ASSERT_FALSE(client);
        EXPECT_THAT(client.error(), HasSubstr("403"));
    }
    EXPECT_TRUE(connect("chrome-extension://abc"));
    EXPECT_TRUE(wait_opened(1));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(opened_, 1);
}

TEST_F(WsTest, OversizedMessageClosesOnlyThatConnection) {
    auto big = connect();
    auto small = connect();
    ASSERT_TRUE(big && small);
    ASSERT_TRUE(big->send(std::string(65 * 1024, 'x')));
    auto closed = big->wait_closed(5s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, ws_close_too_big) << closed->error;
    ASSERT_TRUE(wait_server_closes(1));
    EXPECT_FALSE(big->send("late"));

    ASSERT_TRUE(small->send(std::string(64 * 1024, 'y')));
    auto echoed = small->wait_message(5s);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->data.size(), 64u * 1024);
    EXPECT_TRUE(small->is_open());
}

TEST_F(WsTest, ManyClientsGetBroadcastsAndKeepMessageOrder) {
    constexpr int client_count = 16;
    std::vector<std::shared_ptr<WsClient>> clients;
    for (int i = 0; i < client_count; ++i)
        clients.push_back(connect());
    ASSERT_TRUE(wait_opened(client_count));
    EXPECT_EQ(ws_->connections().size(), static_cast<std::size_t>(client_count));
    EXPECT_EQ(ws_->broadcast("news"), static_cast<std::size_t>(client_count));
    for (auto& client : clients) {
        auto message = client->wait_message(5s);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->data, "news");
    }
    constexpr int message_count = 200;
    for (int i = 0; i < message_count; ++i)
        ASSERT_TRUE(clients[0]->send(std::to_string(i)));
    for (int i = 0; i < message_count; ++i) {
        auto message = clients[0]->wait_message(5s);
        ASSERT_TRUE(message);
        ASSERT_EQ(message->data, std::to_string(i));
    }
}

TEST_F(WsTest, ServerClosesOneConnectionOrAllOnStop) {
    auto first = connect();
    auto second = connect();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(wait_opened(2));
    const auto ids = ws_->connections();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0]->id(), ids[1]->id());
    ws_->find(ids[0]->id())->close(4000, "bye");
    // Which client got which id is not known: one of them must see 4000.
    std::vector<std::uint16_t> codes;
    http_.stop(5s);
    for (auto& client : {first, second}) {
        auto closed = client->wait_closed(5s);
        ASSERT_TRUE(closed);
        codes.push_back(closed->code);
    }
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::uint16_t>{ws_close_going_away, 4000}));
    EXPECT_TRUE(ws_->connections().empty());
}

TEST_F(WsTest, ClientCloseReachesTheServer) {
    auto client = connect();
    ASSERT_TRUE(client);
    client->close(ws_close_normal, "done");
    ASSERT_TRUE(client->wait_closed(5s));
    ASSERT_TRUE(wait_server_closes(1));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(server_closes_[0].code, ws_close_normal);
    EXPECT_EQ(server_closes_[0].reason, "done");
    EXPECT_TRUE(server_closes_[0].error.empty());
}

}  // namespace
}  // namespace rudevezivi::net

namespace rudevezivi::net {
namespace {

TEST(WsIdleTest, SilentPeerIsDroppedWhenPingsAreOff) {
    test_support::IoThreads io{2};
    HttpServer http{io.executor()};
    WsServer ws{WsHandlers{}, WsServerOptions{.idle_timeout = std::chrono::milliseconds(200), .keep_alive_pings = false}};
    ws.attach(http, "/ws");
    const auto port = http.listen("127.0.0.1", 0).value();
    auto client = WsClient::connect_blocking(io.executor(), "ws://127.0.0.1:" + std::to_string(port) + "/ws");
    ASSERT_TRUE(client) << client.error();
    EXPECT_TRUE((*client)->wait_closed(10s).has_value());
    http.stop(2s);
}

TEST(WsOptionsTest, SendQueueLimitAndAsyncHandlersKeepOrder) {
    test_support::IoThreads io{2};
    HttpServer http{io.executor()};
    std::vector<std::string> send_results;
    WsHandlers handlers;
    handlers.on_open = [&](const std::shared_ptr<WsConnection>& connection) {
        // The strand is busy here, so nothing drains: the queue fills deterministically.
        for (int i = 0; i < 6; ++i) {
            auto sent = connection->send("m" + std::to_string(i));
            send_results.push_back(sent ? "ok" : sent.error());
        }
    };
    handlers.on_message_async = [](std::shared_ptr<WsConnection> connection,
                                   WsMessage message) -> asio::awaitable<void> {
        // Yield before answering: the next message must still wait for this one.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        (void)connection->send("re:" + message.data);
    };
    WsServer ws{std::move(handlers), WsServerOptions{.send_queue_limit = 4}};
    ws.attach(http, "/ws");
    const auto port = http.listen("127.0.0.1", 0).value();
    auto client = WsClient::connect_blocking(io.executor(), "ws://127.0.0.1:" + std::to_string(port) + "/ws");
    ASSERT_TRUE(client) << client.error();
    for (int i = 0; i < 4; ++i) {
        auto message = (*client)->wait_message(5s);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->data, "m" + std::to_string(i));
    }
    EXPECT_EQ(send_results, (std::vector<std::string>{"ok", "ok", "ok", "ok", "send queue full", "send queue full"}));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE((*client)->send(std::to_string(i)));
    for (int i = 0; i < 20; ++i) {
        auto message = (*client)->wait_message(5s);
        ASSERT_TRUE(message);
        ASSERT_EQ(message->data, "re:" + std::to_string(i));
    }
    http.stop(2s);
}

}  // namespace
}  // namespace rudevezivi::net
