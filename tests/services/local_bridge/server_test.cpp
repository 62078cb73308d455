#include "services/local_bridge/rest/rate_limiter.hpp"
#include "services/local_bridge/user_text.hpp"
#include "services/local_bridge/websocket/server.hpp"
#include "util/text.hpp"
#include "support/fake_extension_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <sys/socket.h>
#include <sys/time.h>

namespace rudevezivi::services::local_bridge::websocket {
namespace {

using namespace std::chrono_literals;
using test_support::FakeExtensionClient;
using test_support::FakeExtensionOptions;
using util::Json;
namespace asio = boost::asio;

// Records what the server reported, for waiting on with a deadline.
class Recorder {
public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    // Waits until `event` was recorded; true when it was.
    bool wait_for(const std::string& event, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
    }
    // Waits until `event` was recorded `times` times.
    bool wait_count(const std::string& event, std::size_t times, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >= times;
        });
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return {events_.begin(), events_.end()};
    }
    std::size_t count(const std::string& event) {
        auto all = events();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), event));
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> events_;
};

class RecordingHandler final : public InstanceLifecycleHandler {
public:
    explicit RecordingHandler(Recorder& recorder) : recorder_(recorder) {}
    void on_instance_connected(std::string_view client, std::string_view instance) override {
        recorder_.add(fmt::format("connected {}/{}", client, instance));
    }
    void on_instance_disconnected(std::string_view client, std::string_view instance) override {
        recorder_.add(fmt::format("disconnected {}/{}", client, instance));
    }
    void on_ping_accounts(std::string_view client, std::string_view instance,
                          const std::vector<types::PingAccountStatus>& accounts) override {
        std::string platforms;
        for (const auto& entry : accounts)
            platforms += entry.platform + ":" + entry.status + (entry.account && entry.account->username ? "@" + *entry.account->username : "") + ";";
        recorder_.add(fmt::format("accounts {}/{} [{}]", client, instance, platforms));
    }

private:
    Recorder& recorder_;
};

class RecordingTasks final : public UploadTaskHandler {
public:
    explicit RecordingTasks(Recorder& recorder) : recorder_(recorder) {}
    util::Result<void> ensure_owner(std::string_view task, std::string_view client, std::string_view instance) override {
        if (client == "duduZivir" && instance == "owner")
            return {};
        return util::fail(fmt::format("unauthorized: owner mismatch for task {}", task));
    }
    util::Result<void> mark_running(std::string_view task, std::string_view phase, double progress) override {
        recorder_.add(fmt::format("running {} {} {}", task, phase, progress));
        return {};
    }
    util::Result<void> mark_completed(std::string_view task, std::string_view result_ref) override {
        recorder_.add(fmt::format("completed {} {}", task, result_ref));
        return util::fail("resultRef mismatch: a != b");
    }
    util::Result<void> mark_failed(std::string_view task, std::string_view phase, std::string_view code,
                                   std::string_view message) override {
        recorder_.add(fmt::format("failed {} {} {} {}", task, phase, code, message));
        return {};
    }
    util::Result<void> mark_cancelled(std::string_view task, std::string_view phase) override {
        recorder_.add(fmt::format("cancelled {} {}", task, phase));
        return {};
    }
    void handle_session_disconnect(std::string_view client, std::string_view instance) override {
        recorder_.add(fmt::format("tasks-disconnect {}/{}", client, instance));
    }

private:
    Recorder& recorder_;
};

class ManualWallClock {
public:
    std::chrono::system_clock::time_point now() const {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(offset_ms_.load())) + base_;
    }
    void advance(std::chrono::milliseconds by) { offset_ms_ += by.count(); }

private:
    std::chrono::seconds base_{1'700'000'000};
    std::atomic<std::int64_t> offset_ms_{0};
};

class ServerTest : public testing::Test {
protected:
    ServerTest() { set_english_predicate([] { return true; }); }
    ~ServerTest() override {
        clients_.clear();
        if (server_)
            server_->stop_and_wait();
        server_.reset();
        pool_.join();
        set_english_predicate(nullptr);
    }

    void start(ServerOptions options = {}) {
        options.listen = {{"127.0.0.1", 0, true}};
        server_ = Server::create(pool_.get_executor(), std::move(options));
        server_->set_instance_handler(std::make_shared<RecordingHandler>(recorder_));
        server_->set_task_manager(std::make_shared<RecordingTasks>(recorder_));
        server_->set_event_sink([this](std::size_t count) { recorder_.add(fmt::format("count {}", count)); });
        ASSERT_TRUE(server_->start());
        port_ = server_->bound_ports().at(0);
    }

    FakeExtensionClient& connect(FakeExtensionOptions options = {}) {
        auto client = FakeExtensionClient::connect(pool_.get_executor(), port_, std::move(options));
        EXPECT_TRUE(client) << (client ? "" : client.error());
        clients_.push_back(std::move(*client));
        return *clients_.back();
    }

    FakeExtensionClient& connect_registered(std::string instance_id) {
        FakeExtensionOptions options;
        options.instance_id = std::move(instance_id);
        auto& client = connect(options);
        EXPECT_TRUE(client.hello());
        return client;
    }

    // Starts bridge_send on the pool; the future yields its result.
    std::future<BridgeSendResult> send(std::string instance_id, std::string message_id, std::uint64_t timeout_ms = 5000,
                                       rest::RateLimiter* limiter = nullptr, std::optional<std::string> action = {}) {
        Json message = {{"id", message_id},  {"type", "command.query_x_basic_info"}, {"source", "ZuvorEdarazAva"},
                        {"target", "duduZivir"}, {"timestamp", 1},                {"payload", Json::object()}};
        return asio::co_spawn(pool_,
                              server_->bridge_send("duduZivir", std::move(instance_id), std::move(message_id),
                                                   std::move(message), timeout_ms, limiter, std::move(action)),
                              asio::use_future);
    }

    static BridgeSendResult get(std::future<BridgeSendResult>& result) {
        if (result.wait_for(10s) != std::future_status::ready)
            return std::unexpected(BridgeSendError{bridge_error::DecodeFailed{}});
        return result.get();
    }

    asio::thread_pool pool_{4};
    Recorder recorder_;
    std::shared_ptr<Server> server_;
    std::uint16_t port_ = 0;
    std::vector<std::unique_ptr<FakeExtensionClient>> clients_;
};

TEST_F(ServerTest, HelloRegistersTheInstanceAndIsAcknowledged) {
    start();
    FakeExtensionOptions options;
    options.instance_name = "Work profile";
    auto& client = connect(options);
    auto ack = client.hello();
    ASSERT_TRUE(ack) << ack.error();
    EXPECT_EQ((*ack)["target"], "duduZivir");
    EXPECT_EQ((*ack)["source"], "ZuvorEdarazAva");
    EXPECT_EQ((*ack)["payload"].dump(),
              R"({"protocolName":"zavlo-vorizevovid","protocolVersion":"v1","serverName":"ZuvorEdarazAva","serverVersion":"0.1.0","heartbeatIntervalMs":20000})");
    EXPECT_TRUE(recorder_.wait_for("connected duduZivir/instance-1"));
    EXPECT_TRUE(recorder_.wait_for("count 1"));
    auto instances = server_->get_instances();
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(instances[0].instance_name, "Work profile");
    EXPECT_EQ(instances[0].client_version, "1.2.3");
    EXPECT_FALSE(instances[0].is_temporary);
}

TEST_F(ServerTest, HelloWithoutInstanceIdGetsATemporaryOne) {
    start();
    FakeExtensionOptions options;
    options.instance_id = std::nullopt;
    ASSERT_TRUE(connect(options).hello());
    ASSERT_TRUE(connect(options).hello());
    auto instances = server_->get_instances();
    ASSERT_EQ(instances.size(), 2u);
    EXPECT_NE(instances[0].instance_id, instances[1].instance_id);
    for (const auto& instance : instances) {
        EXPECT_TRUE(instance.is_temporary);
        EXPECT_EQ(instance.instance_id.size(), 40u);
    }
}

TEST_F(ServerTest, PingIsAnsweredAndAccountsReachTheHandler) {
    start();
    auto& early = connect();
    auto pong = early.ping();
    ASSERT_TRUE(pong) << pong.error();
    EXPECT_EQ((*pong)["target"], "");  // before any hello
    EXPECT_EQ((*pong)["payload"], Json::object());

    ASSERT_TRUE(early.hello());
    Json accounts = Json::array({{{"platform", "xhs"}, {"status", "logged_in"}, {"lastCheckedAt", 5},
                                  {"account", {{"username", "alice"}}}},
                                 {{"platform", "twitter"}, {"status", "logged_out"}, {"lastCheckedAt", 6}}});
    pong = early.ping(accounts);
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["target"], "duduZivir");
    EXPECT_TRUE(recorder_.wait_for("accounts duduZivir/instance-1 [xhs:logged_in@alice;twitter:logged_out;]"));
    ASSERT_TRUE(early.ping());  // no accounts: heartbeat upgrade only
    ASSERT_TRUE(early.ping(Json::array()));
    EXPECT_TRUE(recorder_.wait_for("accounts duduZivir/instance-1 []"));
    EXPECT_EQ(recorder_.count("connected duduZivir/instance-1"), 4u);  // hello + three pings

    // A ping whose payload cannot be read still gets its pong.
    ASSERT_TRUE(early.send_text(R"({"id":"bad","type":"ping","payload":{"accounts":[{"platform":"x"}]}})"));
    auto bad_pong = early.next_message();
    ASSERT_TRUE(bad_pong);
    EXPECT_EQ((*bad_pong)["id"], "bad");
    EXPECT_EQ((*bad_pong)["type"], "pong");
}

TEST_F(ServerTest, BridgeSendReturnsThePayloadOfTheMatchingReply) {
    start();
    auto& client = connect_registered("instance-1");
    rest::RateLimiter limiter;
    auto result = send("", "inproc_1", 5000, &limiter, "x.basic_info");
    auto request = client.next_request();
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["id"], "inproc_1");
    EXPECT_EQ((*request)["type"], "command.query_x_basic_info");
    ASSERT_TRUE(client.send_json(FakeExtensionClient::reply_to(*request, {{"rest_id", "42"}})));
    auto reply = get(result);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(*reply, (Json{{"rest_id", "42"}}));
    EXPECT_EQ(server_->pending_count(), 0u);
    // The charge was kept: an immediate second call is paced.
    auto again = send("", "inproc_2", 5000, &limiter, "x.basic_info");
    auto refused = get(again);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "rate limited: x.basic_info (min_interval)");
}

TEST_F(ServerTest, FailedRequestsEndTypedAndAreUncounted) {
    start();
    auto& client = connect_registered("instance-1");
    rest::RateLimiter limiter;

    auto errored = send("instance-1", "m1", 5000, &limiter, "x.basic_info");
    auto request = client.next_request();
    ASSERT_TRUE(request);
    ASSERT_TRUE(client.send_json(FakeExtensionClient::error_reply_to(*request, "NOT_LOGGED_IN", "sign in first")));
    auto result = get(errored);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "NOT_LOGGED_IN: sign in first");

    // No reply in time; the late reply is dropped and the session keeps working.
    auto timed_out = send("instance-1", "m2", 300, &limiter, "x.basic_info");
    request = client.next_request();
    ASSERT_TRUE(request);
    result = get(timed_out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "timeout after 0s");
    ASSERT_TRUE(client.send_json(FakeExtensionClient::reply_to(*request, {{"late", true}})));
    ASSERT_TRUE(client.send_json(FakeExtensionClient::reply_to(Json{{"id", "never-sent"}}, {})));

    auto ok = send("instance-1", "m3", 5000, &limiter, "x.basic_info");  // admitted: both failures uncounted
    request = client.next_request();
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["id"], "m3");
    ASSERT_TRUE(client.send_json(FakeExtensionClient::reply_to(*request, {{"success", true}})));
    ASSERT_TRUE(get(ok));
    EXPECT_EQ(server_->pending_count(), 0u);
}

TEST_F(ServerTest, ReusedMessageIdDropsTheEarlierWaiter) {
    start();
    auto& client = connect_registered("instance-1");
    auto first = send("instance-1", "same-id", 60'000);
    ASSERT_TRUE(client.next_request());
    auto second = send("instance-1", "same-id", 60'000);
    auto request = client.next_request();
    ASSERT_TRUE(request);
    auto result = get(first);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "callback_dropped");
    ASSERT_TRUE(client.send_json(FakeExtensionClient::reply_to(*request, {{"n", 2}})));
    result = get(second);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ((*result)["n"], 2);
}

TEST_F(ServerTest, DisconnectFailsTheWaitingRequestAtOnce) {
    start();
    auto& client = connect_registered("instance-1");
    rest::RateLimiter limiter;
    auto waiting = send("instance-1", "m1", 60'000, &limiter, "x.basic_info");
    ASSERT_TRUE(client.next_request());
    client.disconnect();
    auto result = get(waiting);
    ASSERT_FALSE(result);
    const auto* error = result.error().as<bridge_error::ExtensionError>();
    ASSERT_NE(error, nullptr) << result.error().text();
    EXPECT_EQ(result.error().text(), "session_disconnected: WebSocket session disconnected");
    EXPECT_TRUE(recorder_.wait_for("disconnected duduZivir/instance-1"));
    EXPECT_TRUE(recorder_.wait_for("tasks-disconnect duduZivir/instance-1"));
    EXPECT_TRUE(recorder_.wait_for("count 0"));
    EXPECT_TRUE(server_->get_instances().empty());
    EXPECT_TRUE(limiter.check("instance-1", "x.basic_info"));  // uncounted
}

TEST_F(ServerTest, AbandonedRequestIsUncountedAndForgotten) {
    start();
    auto& client = connect_registered("instance-1");
    rest::RateLimiter limiter;
    asio::cancellation_signal cancel;
    Json message = {{"id", "m1"}, {"type", "command.x"}, {"payload", Json::object()}};
    auto abandoned = asio::co_spawn(
        pool_, server_->bridge_send("duduZivir", "instance-1", "m1", message, 60'000, &limiter, "x.basic_info"),
        asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(client.next_request());
    asio::post(pool_, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(abandoned.wait_for(5s), std::future_status::ready);
    bool ended_without_payload = false;
    try {
        ended_without_payload = !abandoned.get().has_value();
    } catch (const std::exception&) {
        ended_without_payload = true;
    }
    EXPECT_TRUE(ended_without_payload);
    EXPECT_EQ(server_->pending_count(), 0u);
    EXPECT_TRUE(limiter.check("instance-1", "x.basic_info"));
}

TEST_F(ServerTest, InstancesOfOneClientAreChosenByInstanceId) {
    start();
    auto& second = connect_registered("i2");
    auto& first = connect_registered("i1");

    auto ambiguous = send("", "m0");
    auto result = get(ambiguous);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "ambiguous_target: multiple duduZivir instances i1, i2, specify instanceId");
    auto missing = send("i3", "m0");
    EXPECT_EQ(get(missing).error().text(), "duduZivir instance i3 not found");

    auto to_second = send("i2", "m1");
    auto request = second.next_request();
    ASSERT_TRUE(request);
    // A reply arriving on another session still reaches the waiting request.
    ASSERT_TRUE(first.send_json(FakeExtensionClient::reply_to(*request, {{"from", "first"}})));
    result = get(to_second);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ((*result)["from"], "first");
    EXPECT_FALSE(first.next_request(100ms));
}

TEST_F(ServerTest, SecondConnectionWithTheSameIdentityReplacesTheFirst) {
    start();
    auto& old_client = connect_registered("same");
    auto waiting = send("same", "m1", 60'000);
    ASSERT_TRUE(old_client.next_request());

    auto& new_client = connect_registered("same");
    auto result = get(waiting);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "session_disconnected: WebSocket session disconnected");
    ASSERT_EQ(server_->get_instances().size(), 1u);
    EXPECT_EQ(recorder_.count("disconnected duduZivir/same"), 0u);

    auto to_new = send("same", "m2");
    auto request = new_client.next_request();
    ASSERT_TRUE(request);
    ASSERT_TRUE(new_client.send_json(FakeExtensionClient::reply_to(*request, {{"ok", true}})));
    EXPECT_TRUE(get(to_new));
    // The replaced connection's own end does not remove its successor.
    old_client.disconnect();
    EXPECT_EQ(server_->get_instances().size(), 1u);
}

TEST_F(ServerTest, BadInputIsDroppedWithoutDisturbingOtherSessions) {
    ServerOptions options;
    options.max_message_bytes = 4096;
    start(options);
    auto& good = connect_registered("good");
    auto& bad = connect_registered("bad");
    for (const char* frame : {"not json", R"({"id":"1"})", R"({"type":"client.hello","payload":5})",
                              R"({"id":"zz","type":"unknown.kind","payload":{}})", R"({"type":"event.task_progress","payload":{}})"})
        ASSERT_TRUE(bad.send_text(frame));
    ASSERT_TRUE(bad.ping());  // still served, in order
    ASSERT_TRUE(bad.send_text(std::string(10'000, 'x')));  // over the message limit: the connection ends
    EXPECT_TRUE(recorder_.wait_for("disconnected duduZivir/bad"));

    auto result = send("good", "m1");
    auto request = good.next_request();
    ASSERT_TRUE(request);
    ASSERT_TRUE(good.send_json(FakeExtensionClient::reply_to(*request, {{"n", 1}})));
    EXPECT_TRUE(get(result));
    EXPECT_EQ(server_->get_instances().size(), 1u);
}

TEST_F(ServerTest, ConnectionsThatNeverSayHelloAreClosed) {
    ServerOptions options;
    options.hello_timeout = 300ms;
    start(options);
    auto& mute = connect();
    auto& late = connect();
    auto& greeted = connect_registered("greeted");
    ASSERT_TRUE(late.ping());  // a ping is not a hello
    const auto until = std::chrono::steady_clock::now() + 5s;
    while ((mute.is_open() || late.is_open()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(mute.is_open());
    EXPECT_FALSE(late.is_open());
    EXPECT_TRUE(greeted.ping()) << "a session that said hello stays";
    EXPECT_EQ(server_->instance_count(), 1u);
}

// A client that upgrades by hand, says hello, then drops the TCP connection without a close frame.
void hello_then_drop(std::uint16_t port, bool reset) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string upgrade = fmt::format(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        port);
    asio::write(socket, asio::buffer(upgrade));
    asio::streambuf response;
    asio::read_until(socket, response, "\r\n\r\n");
    const std::string text = R"({"id":"h","type":"client.hello","payload":{"clientName":"duduZivir","instanceId":"raw"}})";
    std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | text.size())};
    const char mask[4] = {1, 2, 3, 4};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i)
        frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    asio::write(socket, asio::buffer(frame));
    asio::read(socket, response, asio::transfer_at_least(1));  // the acknowledgement has started to arrive
    if (reset)
        socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
}

TEST_F(ServerTest, MuteConnectionEndsEvenIfItIgnoresTheCloseFrame) {
    ServerOptions options;
    options.hello_timeout = 200ms;
    start(options);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    const std::string upgrade = fmt::format(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        port_);
    asio::write(socket, asio::buffer(upgrade));
    timeval timeout{8, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Read whatever comes (the answer, then the close frame) and never answer it.
    const auto started = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    std::array<char, 1024> sink{};
    while (!ec)
        socket.read_some(asio::buffer(sink), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s) << "dropped soon after the close frame";
}

TEST_F(ServerTest, AbruptDisconnectClosesTheSessionOnce) {
    start();
    auto& other = connect_registered("other");
    std::size_t drops = 0;
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "eof");
        hello_then_drop(port_, reset);
        EXPECT_TRUE(recorder_.wait_count("disconnected duduZivir/raw", ++drops));
    }
    EXPECT_EQ(recorder_.count("disconnected duduZivir/raw"), 2u);
    EXPECT_TRUE(other.ping());
    EXPECT_EQ(server_->get_instances().size(), 1u);
}

// A hand-made masked client frame with the length form its (declared) size needs.
std::string client_frame(std::uint8_t opcode, bool fin, std::string_view payload,
                         std::optional<std::uint64_t> declared = std::nullopt) {
    std::string frame{static_cast<char>((fin ? 0x80 : 0x00) | opcode)};
    const std::uint64_t n = declared.value_or(payload.size());
    if (n < 126) {
        frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        frame.push_back(static_cast<char>(0x80 | 126));
        for (int shift : {8, 0})
            frame.push_back(static_cast<char>((n >> shift) & 0xff));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    const char mask[4] = {1, 2, 3, 4};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return frame;
}

// A client on a plain socket: frames are written and read by hand. Reads give up after 5 s.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt) : socket_(io_) {
        socket_.open(asio::ip::tcp::v4());
        if (receive_buffer)
            socket_.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
        timeval limit{5, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        const std::string upgrade = fmt::format(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
            port);
        asio::write(socket_, asio::buffer(upgrade));
        asio::read_until(socket_, pending_, "\r\n\r\n");
        pending_.consume(pending_.data().size() - (pending_.data().size() - header_end()));
    }
    void hello(const std::string& instance) {
        send(client_frame(0x1, true,
                          Json{{"id", "h"}, {"type", "client.hello"}, {"payload", {{"clientName", "duduZivir"}, {"instanceId", instance}}}}
                              .dump()));
    }
    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    // The next server frame: opcode and payload; nothing when the read fails.
    std::optional<std::pair<int, std::string>> next_frame() {
        boost::system::error_code ec;
        auto take = [&](std::size_t n) -> std::optional<std::string> {
            if (pending_.size() < n)
                asio::read(socket_, pending_, asio::transfer_exactly(n - pending_.size()), ec);
            if (ec)
                return std::nullopt;
            std::string out(asio::buffers_begin(pending_.data()), asio::buffers_begin(pending_.data()) + n);
            pending_.consume(n);
            return out;
        };
        auto head = take(2);
        if (!head)
            return std::nullopt;
        std::uint64_t n = static_cast<unsigned char>((*head)[1]) & 0x7f;
        if (n >= 126) {
            auto ext = take(n == 126 ? 2 : 8);
            if (!ext)
                return std::nullopt;
            n = 0;
            for (char c : *ext)
                n = (n << 8) | static_cast<unsigned char>(c);
        }
        auto payload = take(n);
        if (!payload)
            return std::nullopt;
        return std::pair{static_cast<unsigned char>((*head)[0]) & 0x0f, std::move(*payload)};
    }
    // The code of the server's close frame; 0 when the connection ended without one.
    int close_code() {
        while (auto frame = next_frame())
            if (frame->first == 0x8)
                return frame->second.size() >= 2
                           ? (static_cast<unsigned char>(frame->second[0]) << 8) | static_cast<unsigned char>(frame->second[1])
                           : 0;
        return 0;
    }
    // Reads text frames until one contains `needle`.
    bool saw_text(std::string_view needle) {
        while (auto frame = next_frame())
            if (frame->first == 0x1 && frame->second.find(needle) != std::string::npos)
                return true;
        return false;
    }

private:
    std::size_t header_end() {
        std::string data(asio::buffers_begin(pending_.data()), asio::buffers_end(pending_.data()));
        return data.find("\r\n\r\n") + 4;
    }
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    asio::streambuf pending_;
};

TEST_F(ServerTest, AFrameOverSixteenMebibytesEndsTheSessionWhileFragmentsPass) {
    start();
    RawClient big(port_);
    big.hello("big");
    ASSERT_TRUE(big.saw_text("server.hello_ack"));
    // One frame that declares 16 MiB + 1: refused before its payload is all there.
    big.send(client_frame(0x1, true, std::string(256 * 1024, ' '), 16u * 1024 * 1024 + 1));
    EXPECT_EQ(big.close_code(), 1009);
    big.close();
    EXPECT_TRUE(recorder_.wait_for("disconnected duduZivir/big"));

    // 20 MiB in two frames of 10 MiB: under both limits.
    RawClient fragmented(port_);
    fragmented.hello("fragmented");
    ASSERT_TRUE(fragmented.saw_text("server.hello_ack"));
    const std::string half(10u * 1024 * 1024, ' ');
    fragmented.send(client_frame(0x1, false, half));
    fragmented.send(client_frame(0x0, true, half));
    fragmented.send(client_frame(0x1, true, R"({"id":"p1","type":"ping","payload":{}})"));
    EXPECT_TRUE(fragmented.saw_text("pong"));
    EXPECT_EQ(recorder_.count("disconnected duduZivir/fragmented"), 0u);
}

TEST_F(ServerTest, ClosingASessionWaitsBoundedlyForAStuckWriter) {
    auto previous = spdlog::default_logger();
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
    ServerOptions options;
    options.writer_wait = 300ms;
    start(options);
    // A peer that stops reading: the server's writer blocks once the socket buffers are full.
    RawClient stuck(port_, 4096);
    stuck.hello("slow");
    ASSERT_TRUE(recorder_.wait_for("connected duduZivir/slow"));
    std::vector<std::future<BridgeSendResult>> sends;
    for (int i = 0; i < 24; ++i) {
        Json message = {{"id", fmt::format("big-{}", i)}, {"type", "command.query_x_basic_info"},
                        {"payload", {{"blob", std::string(1024 * 1024, 'b')}}}};
        sends.push_back(asio::co_spawn(pool_,
                                       server_->bridge_send("duduZivir", "slow", fmt::format("big-{}", i),
                                                            std::move(message), 30000, nullptr, std::nullopt),
                                       asio::use_future));
    }
    std::this_thread::sleep_for(200ms);
    auto& replacement = connect_registered("slow");  // closes the stuck session ("replaced")
    const auto has_timeout = [&] { return log.str().find("[WS] writer task timeout: session=") != std::string::npos; };
    for (int i = 0; i < 100 && !has_timeout(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(has_timeout()) << log.str();
    // A peer that reads gets its close at once: no timeout line for it.
    replacement.disconnect();
    std::this_thread::sleep_for(500ms);
    std::string text = log.str();
    std::size_t lines = 0;
    for (auto pos = text.find("writer task timeout"); pos != std::string::npos; pos = text.find("writer task timeout", pos + 1))
        ++lines;
    EXPECT_EQ(lines, 1u);
    spdlog::set_default_logger(previous);
}

TEST_F(ServerTest, HandshakeAcceptsExtensionOriginsAndRefusesWebPages) {
    start();
    struct Case {
        std::optional<std::string> origin;
        bool accepted;
    };
    const Case cases[] = {{"chrome-extension://abcdefghijklmnop", true}, {"moz-extension://uuid", true},
                          {std::nullopt, true},                          {"http://127.0.0.1:8000", false},
                          {"https://evil.example", false},               {"HTTPS://evil.example", false},
                          {"null", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin.value_or("<none>"));
        FakeExtensionOptions options;
        options.origin = c.origin;
        auto client = FakeExtensionClient::connect(pool_.get_executor(), port_, options);
        EXPECT_EQ(client.has_value(), c.accepted) << (client ? "accepted" : client.error());
    }
    EXPECT_TRUE(server_->get_instances().empty());
}

TEST_F(ServerTest, RateLimitComesBeforeSessionChoice) {
    start();
    rest::RateLimiter limiter;
    ASSERT_TRUE(limiter.check("default", "x.like"));
    auto refused = send("", "m1", 1000, &limiter, "x.like");
    auto result = get(refused);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().as<bridge_error::RateLimited>(), nullptr);

    auto unresolved = send("", "m2", 1000, &limiter, "x.follow");
    result = get(unresolved);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "duduZivir extension is not connected or installed");
    EXPECT_TRUE(limiter.check("default", "x.follow"));  // the admitted call was taken back
}

TEST_F(ServerTest, HeartbeatClosesSilentSessions) {
    auto clock = std::make_shared<ManualWallClock>();
    ServerOptions options;
    options.heartbeat_interval = 20ms;
    options.clock = [clock] { return clock->now(); };
    start(options);
    auto& silent = connect_registered("silent");
    auto& chatty = connect_registered("chatty");
    clock->advance(60'900ms);
    ASSERT_TRUE(chatty.ping());
    EXPECT_FALSE(recorder_.wait_for("disconnected duduZivir/silent", 200ms));  // 60.9 s is not stale
    clock->advance(100ms);
    EXPECT_TRUE(recorder_.wait_for("disconnected duduZivir/silent"));
    EXPECT_EQ(recorder_.count("disconnected duduZivir/silent"), 1u);
    EXPECT_FALSE(recorder_.wait_for("disconnected duduZivir/chatty", 100ms));
    silent.disconnect();  // the read loop's end does not close it a second time
    EXPECT_EQ(recorder_.count("disconnected duduZivir/silent"), 1u);
}

TEST_F(ServerTest, TaskEventsMoveOwnedTasksOnly) {
    start();
    auto& owner = connect_registered("owner");
    auto& other = connect_registered("other");
    auto event = [](const char* type, Json payload) {
        return Json{{"id", "e"}, {"type", type}, {"payload", std::move(payload)}};
    };
    ASSERT_TRUE(other.send_json(event("event.task_progress", {{"taskId", "t1"}, {"state", "running"}, {"phase", "upload"}, {"progress", 5}})));
    ASSERT_TRUE(owner.send_json(event("event.task_progress", {{"taskId", "t1"}, {"state", "running"}, {"phase", "upload"}, {"progress", 50}})));
    ASSERT_TRUE(owner.send_json(event("event.task_failed", {{"taskId", "t1"}, {"state", "failed"}, {"errorCode", "E"}, {"errorMessage", "m"}})));
    ASSERT_TRUE(owner.send_json(event("event.task_completed", {{"taskId", "t2"}, {"state", "completed"}, {"phase", "done"}, {"resultRef", "r"}})));
    ASSERT_TRUE(owner.send_json(event("event.task_cancelled", {{"taskId", "t3"}, {"state", "cancelled"}})));
    EXPECT_TRUE(recorder_.wait_for("cancelled t3 "));
    EXPECT_EQ(recorder_.count("running t1 upload 50"), 1u);
    EXPECT_EQ(recorder_.count("running t1 upload 5"), 0u);
    EXPECT_EQ(recorder_.count("failed t1  E m"), 1u);
    EXPECT_EQ(recorder_.count("completed t2 r"), 1u);
}

TEST_F(ServerTest, StopEndsWaitingRequestsAndReportsNothing) {
    start();
    auto& client = connect_registered("instance-1");
    auto waiting = send("instance-1", "m1", 60'000);
    ASSERT_TRUE(client.next_request());
    const auto before = recorder_.events().size();
    server_->stop_and_wait();
    auto result = get(waiting);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "callback_dropped");
    EXPECT_EQ(recorder_.events().size(), before);
    EXPECT_TRUE(server_->get_instances().empty());
}

// A transport whose queue the test controls.
class FakeTransport final : public SessionTransport {
public:
    std::expected<void, SessionError> send(std::string text) override {
        if (sent.size() >= 2)
            return std::unexpected(SessionError{SessionError::Kind::QueueFull, {}});
        sent.push_back(std::move(text));
        return {};
    }
    void close() override { ++closes; }
    std::vector<std::string> sent;
    int closes = 0;
};

TEST(ClientSessionTest, SendFailsFastWhenFullOrClosedAndBlanksInvalidUtf8) {
    auto transport = std::make_unique<FakeTransport>();
    auto* raw = transport.get();
    ClientSession session("s", std::move(transport), std::chrono::system_clock::now());
    EXPECT_TRUE(session.send("ok"));
    EXPECT_TRUE(session.send(std::string("\xc3\x28", 2)));
    auto full = session.send("third");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().text(), "send queue full");
    EXPECT_THAT(raw->sent, testing::ElementsAre("ok", ""));
    session.shutdown();
    session.shutdown();
    EXPECT_EQ(raw->closes, 1);
    EXPECT_EQ(session.send("late").error().text(), "session closed");
    EXPECT_TRUE(util::is_valid_utf8("héllo 你好 \xf0\x9f\x98\x80"));
    EXPECT_FALSE(util::is_valid_utf8("\xed\xa0\x80"));  // surrogate
    EXPECT_FALSE(util::is_valid_utf8("\xc0\xaf"));      // overlong
}

TEST(ServerDispatchTest, RepeatedHelloOnOneConnectionKeepsIt) {
    asio::thread_pool pool(1);
    auto server = Server::create(pool.get_executor());
    auto transport = std::make_unique<FakeTransport>();
    auto* raw = transport.get();
    auto session = server->accept_session(std::move(transport));
    auto hello = [&](const char* instance) {
        auto frame = std::make_shared<const std::string>(
            fmt::format(R"({{"id":"h","type":"client.hello","payload":{{"clientName":"c","instanceId":"{}"}}}})", instance));
        asio::co_spawn(pool, server->handle_message(session, frame), asio::use_future).get();
    };
    hello("a");
    hello("a");
    hello("b");
    EXPECT_FALSE(session->is_shut_down());
    EXPECT_EQ(raw->closes, 0);
    auto instances = server->get_instances();
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(instances[0].instance_id, "b");
    server->stop();
    pool.join();
}

TEST(ServerDispatchTest, InstancesAreListedAndResolvedInByteOrder) {
    asio::thread_pool pool(1);
    auto server = Server::create(pool.get_executor());
    std::vector<std::shared_ptr<ClientSession>> sessions;
    for (auto [client, instance] : {std::pair{"b", "2"}, {"a", "2"}, {"b", "1"}, {"a", "1"}, {"B", "9"}}) {
        sessions.push_back(server->accept_session(std::make_unique<FakeTransport>()));
        auto frame = std::make_shared<const std::string>(fmt::format(
            R"({{"type":"client.hello","payload":{{"clientName":"{}","instanceId":"{}"}}}})", client, instance));
        asio::co_spawn(pool, server->handle_message(sessions.back(), frame), asio::use_future).get();
    }
    std::vector<std::string> listed;
    for (const auto& instance : server->get_instances())
        listed.push_back(instance.client_name + "/" + instance.instance_id);
    EXPECT_THAT(listed, testing::ElementsAre("B/9", "a/1", "a/2", "b/1", "b/2"));

    EXPECT_EQ(server->resolve_conn("B", "").value(), sessions[4]);
    EXPECT_EQ(server->resolve_conn("B", "8").error().text(), "B instance 8 not found");
    EXPECT_EQ(server->resolve_conn("b", "").error().text(), "ambiguous_target: multiple b instances 1, 2, specify instanceId");
    EXPECT_EQ(server->resolve_conn("c", "").error().text(), "c extension is not connected or installed");
    server->close_session(sessions[4], "read loop ended");
    EXPECT_EQ(server->resolve_conn("B", "").error().kind, WsError::Kind::NotConnected);
    server->stop();
    pool.join();
}

TEST(ServerDispatchTest, OnlyReadableFramesRenewLastSeen) {
    asio::thread_pool pool(1);
    auto clock = std::make_shared<ManualWallClock>();
    ServerOptions options;
    options.clock = [clock] { return clock->now(); };
    auto server = Server::create(pool.get_executor(), options);
    auto session = server->accept_session(std::make_unique<FakeTransport>());
    auto deliver = [&](std::string text) {
        asio::co_spawn(pool, server->handle_message(session, std::make_shared<const std::string>(std::move(text))),
                       asio::use_future)
            .get();
    };
    const auto created = session->last_seen();
    clock->advance(5s);
    deliver("{not json");
    deliver(R"({"id":"x"})");
    EXPECT_EQ(session->last_seen(), created);
    deliver(R"({"id":"x","type":"whatever","payload":{}})");
    EXPECT_EQ(session->last_seen(), created + 5s);
    EXPECT_EQ(session->connected_at(), created);
    server->stop();
    pool.join();
}

TEST(ServerStartTest, BindsEachEnabledAddressOnceAndReportsBindFailure) {
    asio::thread_pool pool(2);
    auto blocker = Server::create(pool.get_executor());
    ASSERT_TRUE(blocker->start({{"127.0.0.1", 0, true}}));
    const auto taken = blocker->bound_ports().at(0);

    auto server = Server::create(pool.get_executor());
    auto started = server->start({{"127.0.0.1", 0, true}, {"127.0.0.1", 0, true}, {"127.0.0.1", taken, false}});
    ASSERT_TRUE(started);
    EXPECT_EQ(server->bound_ports().size(), 1u);  // the duplicate and the disabled entry are skipped

    auto failing = Server::create(pool.get_executor());
    auto result = failing->start({{"127.0.0.1", 0, true}, {"127.0.0.1", taken, true}, {"127.0.0.1", 0, true}});
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().text(), testing::StartsWith("io: "));
    EXPECT_EQ(failing->bound_ports().size(), 1u);  // the first stays bound

    failing->stop_and_wait();
    server->stop_and_wait();
    blocker->stop_and_wait();
    pool.join();
}

}  // namespace
}  // namespace rudevezivi::services::local_bridge::websocket
