#include "fake_http_server.hpp"
#include "scoped_env.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/sse_parser.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace rudevezivi::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::FakeStream;
using test_support::IoThreads;
using test_support::RecordedRequest;
using testing::HasSubstr;

constexpr std::size_t mib = 1024 * 1024;

using test_support::ScopedEnv;

// Sends raw bytes and returns the status line of the answer (or "" when none came within 5 s).
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval timeout{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
    std::string answer;
    std::array<char, 4096> buffer{};
    while (answer.find("\r\n") == std::string::npos) {
        const auto n = socket.read_some(asio::buffer(buffer), ec);
        if (ec)
            break;
        answer.append(buffer.data(), n);
    }
    return answer.substr(0, answer.find("\r\n"));
}

class HttpServerTest : public testing::Test {
protected:
    void start(HttpServerOptions options = {}) {
        server_ = std::make_unique<HttpServer>(io_.executor(), options);
        server_->use(cors_middleware(CorsOptions{[](std::string_view origin) { return origin == "http://allowed.test"; }}));
        for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
            server_->add(method, "/api/v1/tasks/:id/parts/:n", [](HttpServerRequest& request) {
                return json_response(200, util::Json{{"method", request.method},
                                                     {"id", request.param("id")},
                                                     {"n", request.param("n")},
                                                     {"q", request.query_param("q").value_or("")},
                                                     {"header", std::string(request.header("X-Test").value_or(""))},
                                                     {"body", request.body}});
            });
        }
        server_->add("GET", "/throws", [](HttpServerRequest&) -> HttpServerResponse {
            throw std::runtime_error("handler bug");
        });
        server_->add("POST", "/upload", [](HttpServerRequest& request) {
            return text_response(200, std::to_string(request.body.size()));
        });
        server_->add("POST", "/big", [](HttpServerRequest& request) {
            return text_response(200, std::to_string(request.body.size()));
        }, RouteOptions{4 * mib});
        server_->add_async("GET", "/slow", [this](HttpServerRequest&) -> asio::awaitable<HttpServerResponse> {
            entered_.set_value();
            auto gate = gate_;
            co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
            co_return text_response(200, "done");
        });
        auto port = server_->listen("127.0.0.1", 0);
        ASSERT_TRUE(port) << port.error();
        port_ = *port;
    }
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
    void open_gate() {
        asio::post(io_.executor(), [gate = gate_] { gate->cancel(); });
    }

    IoThreads io_{4};
    std::shared_ptr<asio::steady_timer> gate_ =
        std::make_shared<asio::steady_timer>(io_.executor(), asio::steady_timer::time_point::max());
    std::promise<void> entered_;
    std::unique_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;
    HttpClient client_;
};

TEST_F(HttpServerTest, RoutesMethodsWithParamsHeadersQueryAndBody) {
    start();
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
        SCOPED_TRACE(method);
        HttpRequest request;
        request.method = method;
        request.url = url("/api/v1/tasks/t%201/parts/7?q=a%26b");
        request.headers.add("X-Test", "yes");
        request.body = std::string(method) == "GET" ? "" : "payload";
        auto response = client_.send(request);
        ASSERT_TRUE(response) << response.error();
        ASSERT_EQ(response->status, 200);
        EXPECT_EQ(response->headers.get("content-type"), "application/json");
        const auto body = util::Json::parse(response->body);
        EXPECT_EQ(body["method"], method);
        EXPECT_EQ(body["id"], "t 1");
        EXPECT_EQ(body["n"], "7");
        EXPECT_EQ(body["q"], "a&b");
        EXPECT_EQ(body["header"], "yes");
        EXPECT_EQ(body["body"], request.body);
    }
}

TEST_F(HttpServerTest, ErrorAnswersForUnknownPathOtherMethodAndFailingHandler) {
    start();
    auto missing = client_.send({.url = url("/api/v1/nothing")});
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, 404);
    auto wrong_method = client_.send({.method = "GET", .url = url("/upload")});
    ASSERT_TRUE(wrong_method) << wrong_method.error();
    EXPECT_EQ(wrong_method->status, 405);
    EXPECT_EQ(wrong_method->headers.get("Allow"), "POST");
    auto failing = client_.send({.url = url("/throws")});
    ASSERT_TRUE(failing) << failing.error();
    EXPECT_EQ(failing->status, 500);
    // The connection survives a failing handler.
    auto after = client_.send({.url = url("/api/v1/tasks/1/parts/2")});
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->status, 200);
}

TEST_F(HttpServerTest, BodyLimitsPerServerAndRoute) {
    start(HttpServerOptions{.max_body_bytes = 1 * mib});
    struct Case {
        const char* path;
        std::size_t bytes;
        int want;
    };
    for (const auto& c : {Case{"/upload", mib / 2, 200}, Case{"/upload", 50 * mib, 413}, Case{"/big", 2 * mib, 200},
                          Case{"/big", 50 * mib, 413}, Case{"/upload", 1 * mib + 1, 413}}) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.bytes));
        auto response = client_.send({.method = "POST", .url = url(c.path), .body = std::string(c.bytes, 'x')});
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, c.want);
        if (c.want == 200) {
            EXPECT_EQ(response->body, std::to_string(c.bytes));
        }
    }
}

TEST_F(HttpServerTest, OversizedBodyIsRefusedBeforeItArrives) {
    start(HttpServerOptions{.max_body_bytes = 1 * mib});
    // Only the header is sent: the answer must not wait for 50 MiB that never come.
    EXPECT_EQ(raw_exchange(port_, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n"),
              "HTTP/1.1 413 Payload Too Large");
    // A chunked body has no declared length: it is cut off at the limit.
    std::string chunked = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::size_t chunk = mib + mib / 2;
    chunked += fmt::format("{:x}\r\n", chunk) + std::string(chunk, 'y') + "\r\n";
    EXPECT_EQ(raw_exchange(port_, chunked), "HTTP/1.1 413 Payload Too Large");
}

TEST_F(HttpServerTest, CorsPreflightAndResponseHeaders) {
    start();
    struct Case {
        const char* name;
        const char* method;
        const char* origin;  // nullptr: none
        bool preflight;
        int want_status;
        bool want_allow_origin;
    };
    const Case cases[] = {
        {"PreflightAllowed", "OPTIONS", "http://allowed.test", true, 204, true},
        {"PreflightRefused", "OPTIONS", "http://evil.test", true, 403, false},
        {"SimpleAllowed", "GET", "http://allowed.test", false, 200, true},
        {"SimpleRefusedGetsNoCorsHeaders", "GET", "http://evil.test", false, 200, false},
        {"NoOrigin", "GET", nullptr, false, 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request{.method = c.method, .url = url("/api/v1/tasks/1/parts/2")};
        if (c.origin)
            request.headers.add("Origin", c.origin);
        if (c.preflight) {
            request.headers.add("Access-Control-Request-Method", "POST");
            request.headers.add("Access-Control-Request-Headers", "x-test, content-type");
        }
        auto response = client_.send(request);
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, c.want_status);
        EXPECT_EQ(response->headers.contains("Access-Control-Allow-Origin"), c.want_allow_origin);
        if (c.want_allow_origin) {
            EXPECT_EQ(response->headers.get("Access-Control-Allow-Origin"), c.origin);
        }
        if (c.origin) {
            EXPECT_EQ(response->headers.get("Vary"), "Origin");
        }
        if (c.preflight && c.want_allow_origin) {
            EXPECT_EQ(response->headers.get("Access-Control-Allow-Headers"), "x-test, content-type");
        }
    }
}

TEST_F(HttpServerTest, MiddlewareAnswersEarlyAndAfterHooksStillRun) {
    server_ = std::make_unique<HttpServer>(io_.executor());
    int handled = 0;
    server_->use(Middleware{.before = [](HttpServerRequest& request) -> std::optional<HttpServerResponse> {
        if (!request.header("Host")->starts_with("127.0.0.1:"))
            return json_error(403, "bad host");
        return std::nullopt;
    }});
    server_->use(Middleware{.after = [](const HttpServerRequest&, HttpServerResponse& response) {
        response.headers.set("X-Seen", "1");
    }});
    server_->add("GET", "/x", [&](HttpServerRequest&) {
        ++handled;
        return text_response(200, "ok");
    });
    port_ = server_->listen("127.0.0.1", 0).value();
    HttpRequest evil{.url = url("/x")};
    evil.headers.add("Host", "evil.test");
    auto refused = client_.send(evil);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->headers.get("X-Seen"), "1");
    auto allowed = client_.send({.url = url("/x")});
    ASSERT_TRUE(allowed) << allowed.error();
    EXPECT_EQ(allowed->status, 200);
    EXPECT_EQ(handled, 1);
}

TEST_F(HttpServerTest, GracefulStopLetsTheRequestInFlightFinish) {
    start();
    auto in_flight = std::async(std::launch::async, [&] { return client_.send({.url = url("/slow")}); });
    ASSERT_EQ(entered_.get_future().wait_for(5s), std::future_status::ready);
    std::promise<void> stopped;
    server_->request_stop(10s, [&] { stopped.set_value(); });
    auto stopped_future = stopped.get_future();

    auto refused = client_.send({.url = url("/api/v1/tasks/1/parts/1"), .connect_timeout = 2s, .total_timeout = 5s});
    EXPECT_FALSE(refused) << "new requests must not be served after stop";
    EXPECT_EQ(stopped_future.wait_for(0s), std::future_status::timeout);

    open_gate();
    auto response = in_flight.get();
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "done");
    EXPECT_EQ(response->headers.get("Connection"), "close");
    EXPECT_EQ(stopped_future.wait_for(5s), std::future_status::ready);
}

TEST_F(HttpServerTest, StopClosesWhatOutlastsTheGrace) {
    start();
    auto in_flight = std::async(std::launch::async, [&] { return client_.send({.url = url("/slow")}); });
    ASSERT_EQ(entered_.get_future().wait_for(5s), std::future_status::ready);
    server_->stop(50ms);
    EXPECT_FALSE(in_flight.get());
    open_gate();
}

TEST_F(HttpServerTest, TakenPortIsReportedAsAddressInUse) {
    start();
    HttpServer second(io_.executor());
    auto bound = second.listen("127.0.0.1", port_);
    ASSERT_FALSE(bound);
    EXPECT_TRUE(is_address_in_use(bound.error())) << bound.error();
    EXPECT_THAT(bound.error(), HasSubstr(std::to_string(port_)));
    auto invalid = second.listen("not-an-ip", 0);
    ASSERT_FALSE(invalid);
    EXPECT_FALSE(is_address_in_use(invalid.error()));
}

class HttpClientTest : public testing::Test {
protected:
    FakeHttpServer fake_;
    HttpClient client_;
};

TEST_F(HttpClientTest, StreamsChunksAsTheyArrive) {
    std::promise<void> first_seen;
    auto first_seen_future = first_seen.get_future().share();
    fake_.on_stream("POST", "/v1/stream", [first_seen_future](const RecordedRequest&, FakeStream& stream) {
        stream.send_event("one", "delta");
        // The second event exists only once the client has parsed the first.
        if (first_seen_future.wait_for(5s) != std::future_status::ready)
            return;
        stream.send_event("two", "delta");
    });
    SseParser parser;
    std::vector<std::string> data;
    std::optional<int> head_status;
    bool first_signalled = false;
    auto response = client_.stream(
        {.method = "POST", .url = fake_.url("/v1/stream"), .body = "{}"},
        [&](std::string_view chunk) {
            EXPECT_TRUE(head_status.has_value()) << "the head comes before the body";
            for (const auto& event : parser.feed(chunk))
                data.push_back(event.event + ":" + event.data);
            if (!data.empty() && !first_signalled) {
                first_signalled = true;
                first_seen.set_value();
            }
            return true;
        },
        {}, [&](int status, const HttpHeaders& headers) {
            head_status = status;
            EXPECT_EQ(headers.get("Content-Type"), "text/event-stream");
        });
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body.empty());
    EXPECT_EQ(data, (std::vector<std::string>{"delta:one", "delta:two"}));
    EXPECT_EQ(fake_.requests().at(0).body, "{}");
}

TEST_F(HttpClientTest, ErrorStatusBodyIsBufferedNotStreamed) {
    fake_.respond("POST", "/v1/stream", 429, R"({"error":"slow down"})");
    int chunks = 0;
    auto response = client_.stream({.method = "POST", .url = fake_.url("/v1/stream")}, [&](std::string_view) {
        ++chunks;
        return true;
    });
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 429);
    EXPECT_EQ(response->body, R"({"error":"slow down"})");
    EXPECT_EQ(chunks, 0);
}

TEST_F(HttpClientTest, CancellingALongStreamEndsItAndTheServerNotices) {
    std::promise<bool> server_saw_disconnect;
    fake_.on_stream("GET", "/events", [&](const RecordedRequest&, FakeStream& stream) {
        bool gone = false;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!gone && std::chrono::steady_clock::now() < deadline)
            gone = !stream.send_event("tick");
        server_saw_disconnect.set_value(gone);
    });
    std::atomic<bool> cancel{false};
    int chunks = 0;
    auto response = client_.stream(
        {.url = fake_.url("/events")},
        [&](std::string_view) {
            if (++chunks == 3)
                cancel = true;
            return true;
        },
        [&] { return cancel.load(); });
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), http_cancelled_error);
    auto saw = server_saw_disconnect.get_future();
    ASSERT_EQ(saw.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(saw.get());
}

TEST_F(HttpClientTest, ReceiverCanStopAStreamEarly) {
    fake_.respond_sse("GET", "/events", {{"a", ""}, {"b", ""}, {"c", ""}});
    std::string seen;
    auto response = client_.stream({.url = fake_.url("/events")}, [&](std::string_view chunk) {
        seen.append(chunk);
        return false;
    });
    ASSERT_TRUE(response) << response.error();
    EXPECT_THAT(seen, HasSubstr("data: a"));
}

TEST_F(HttpClientTest, TotalTimeoutEndsAStalledStream) {
    std::promise<void> done;
    auto done_future = done.get_future().share();
    fake_.on_stream("GET", "/stall", [done_future](const RecordedRequest&, FakeStream& stream) {
        stream.send("partial");
        (void)done_future.wait_for(10s);
    });
    auto response = client_.stream({.url = fake_.url("/stall"), .total_timeout = 300ms},
                                   [](std::string_view) { return true; });
    done.set_value();
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error(), HasSubstr("timed out"));
}

TEST_F(HttpClientTest, LoopbackIsNeverProxied) {
    ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:9");
    ScopedEnv https_proxy("HTTPS_PROXY", "http://127.0.0.1:9");
    ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
    ScopedEnv no_proxy("no_proxy", "corp.example");
    EXPECT_EQ(effective_no_proxy(), "corp.example,localhost,127.0.0.1,::1");
    fake_.respond("GET", "/ping", 200, "pong", "text/plain");
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto response = client_.send({.url = "http://" + host + ":" + std::to_string(fake_.port()) + "/ping"});
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->body, "pong");
    }
}

TEST_F(HttpClientTest, ConnectionErrorNamesTheHostButNoSecrets) {
    HttpRequest request{.url = "http://127.0.0.1:1/v1/messages?key=query-secret"};
    request.headers.add("Authorization", "Bearer header-secret");
    auto response = client_.send(request);
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error(), HasSubstr("127.0.0.1:1"));
    EXPECT_THAT(response.error(), testing::Not(HasSubstr("secret")));
}

TEST_F(HttpClientTest, FakeServerRecordsRequestsAndPlaysSequences) {
    fake_.respond_sequence("POST", "/v1/items/:id",
                           {json_error(429, "busy"), json_response(201, util::Json{{"ok", true}})});
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) {
        HttpRequest request{.method = "POST", .url = fake_.url("/v1/items/42"), .body = R"({"n":1})"};
        request.headers.add("Content-Type", "application/json");
        auto response = client_.send(request);
        ASSERT_TRUE(response) << response.error();
        statuses.push_back(response->status);
    }
    EXPECT_EQ(statuses, (std::vector<int>{429, 201, 201}));
    auto last = fake_.wait_for_requests(3);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->param("id"), "42");
    EXPECT_EQ(last->json()["n"], 1);
    EXPECT_EQ(last->header("content-type"), "application/json");
}

}  // namespace
}  // namespace rudevezivi::net
