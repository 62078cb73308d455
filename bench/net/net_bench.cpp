// Loopback round trips of the WebSocket and HTTP stacks, and SSE parsing throughput.
#include "fake_http_server.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/sse_parser.hpp"
#include "net/ws_client.hpp"
#include "net/ws_server.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using namespace rudevezivi;
using namespace std::chrono_literals;

// One echo server for the whole run: HTTP routes and a WebSocket endpoint on one port.
struct EchoServer {
    test_support::IoThreads io{2};
    net::HttpServer http{io.executor()};
    net::WsServer ws{net::WsHandlers{
        .on_message = [](const std::shared_ptr<net::WsConnection>& connection, net::WsMessage message) {
            (void)connection->send(std::move(message.data));
        }}};
    std::uint16_t port = 0;

    EchoServer() {
        http.add("POST", "/echo", [](net::HttpServerRequest& request) {
            return net::text_response(200, std::move(request.body));
        });
        ws.attach(http, "/ws");
        port = http.listen("127.0.0.1", 0).value();
    }
    static EchoServer& get() {
        static EchoServer server;
        return server;
    }
};

void BM_WsRoundTrip(benchmark::State& state) {
    auto& server = EchoServer::get();
    auto client = net::WsClient::connect_blocking(server.io.executor(),
                                                  "ws://127.0.0.1:" + std::to_string(server.port) + "/ws");
    if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
    }
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        (void)(*client)->send(payload);
        auto reply = (*client)->wait_message(5s);
        if (!reply) {
            state.SkipWithError("no echo");
            return;
        }
        benchmark::DoNotOptimize(reply->data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WsRoundTrip)->Arg(32)->Arg(64 * 1024)->UseRealTime();

void BM_HttpRoundTrip(benchmark::State& state) {
    auto& server = EchoServer::get();
    net::HttpClient client;
    net::HttpRequest request{.method = "POST",
                             .url = "http://127.0.0.1:" + std::to_string(server.port) + "/echo",
                             .body = std::string(static_cast<std::size_t>(state.range(0)), 'x')};
    for (auto _ : state) {
        auto response = client.send(request);
        if (!response || response->status != 200) {
            state.SkipWithError("request failed");
            return;
        }
        benchmark::DoNotOptimize(response->body.data());
    }
}
BENCHMARK(BM_HttpRoundTrip)->Arg(32)->Arg(64 * 1024)->UseRealTime();

void BM_SseParse(benchmark::State& state) {
    std::string stream;
    for (int i = 0; i < 1000; ++i)
        stream += net::format_sse_event(R"({"type":"content_block_delta","delta":{"text":"hello world"}})",
                                        "content_block_delta");
    for (auto _ : state) {
        net::SseParser parser;
        std::size_t events = 0;
        for (std::size_t offset = 0; offset < stream.size(); offset += 1400)
            events += parser.feed(std::string_view(stream).substr(offset, 1400)).size();
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_SseParse);

}  // namespace
