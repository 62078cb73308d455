#pragma once

#include "net/http_headers.hpp"
#include "net/http_server.hpp"
#include "util/json.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudevezivi::test_support {

// An io_context running on its own threads for the lifetime of the object.
class IoThreads {
public:
    explicit IoThreads(int count = 2);
    ~IoThreads();
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;
    [[nodiscard]] boost::asio::any_io_executor executor() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A request the fake server received.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;
    net::HttpHeaders headers;
    std::string body;
    std::vector<std::pair<std::string, std::string>> params;

    [[nodiscard]] std::string header(std::string_view name) const;  // "" when absent
    [[nodiscard]] std::string param(std::string_view name) const;
    [[nodiscard]] util::Json json() const;  // the body parsed; a parse failure throws (fails the test)
};

// The body of a streamed fake response, written from the producer's own thread.
class FakeStream {
public:
    // Blocks until the chunk has been written to the socket; false once the client has gone.
    bool send(std::string chunk);
    // Sends one server-sent event.
    bool send_event(std::string_view data, std::string_view event = {});

    struct State;
    explicit FakeStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// Writes a streamed response on a thread of its own; the response ends when it returns.
using FakeStreamProducer = std::function<void(const RecordedRequest&, FakeStream&)>;

// A loopback HTTP server on an ephemeral port with scripted routes, recording every request.
// Routes may be added at any time; patterns are those of net::HttpServer (":id", "*rest").
// Unknown paths answer 404, other methods 405.
class FakeHttpServer {
public:
    FakeHttpServer();
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string base_url() const;
    [[nodiscard]] std::string url(std::string_view path) const { return base_url() + std::string(path); }

    // A fixed answer.
    void respond(std::string method, std::string pattern, int status, std::string body,
                 std::string content_type = "application/json", net::HttpHeaders headers = {});
    void respond_json(std::string method, std::string pattern, int status, const util::Json& body);
    // Answers in turn; the last one repeats (e.g. a 429 then a 200).
    void respond_sequence(std::string method, std::string pattern, std::vector<net::HttpServerResponse> responses);
    // Any handler; it runs on an io thread, so it must not block.
    void on(std::string method, std::string pattern, net::HttpHandler handler);
    // A text/event-stream of these events (each `data`, with an optional `event` name), then the end.
    void respond_sse(std::string method, std::string pattern, std::vector<std::pair<std::string, std::string>> events);
    // A chunked response written by `producer` on a thread of its own.
    void on_stream(std::string method, std::string pattern, FakeStreamProducer producer,
                   std::string content_type = "text/event-stream");

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    // Waits until `count` requests have arrived and returns the last of them; nullopt on time-out.
    [[nodiscard]] std::optional<RecordedRequest> wait_for_requests(std::size_t count,
                                                                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    void clear_requests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rudevezivi::test_support
