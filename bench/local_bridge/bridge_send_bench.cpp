// Round trip of a bridge request through a fake extension on loopback, throughput with many
// requests in flight, and memory per connected session. Prints only.
#include "services/local_bridge/websocket/server.hpp"
#include "support/fake_extension_client.hpp"
#include "net/http_server.hpp"
#include "net/ws_client.hpp"
#include "net/ws_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <future>
#include <unistd.h>

namespace {

using namespace rudevezivi;
using services::local_bridge::websocket::Server;
using test_support::FakeExtensionClient;
namespace asio = boost::asio;

// Io threads of the bridge (the application runs 2 to 8) and of the fake extensions.
// RDZ_BENCH_SERVER_THREADS overrides the default of 4.
const std::size_t server_threads = [] {
    const char* value = std::getenv("RDZ_BENCH_SERVER_THREADS");
    return value != nullptr && std::atoi(value) > 0 ? static_cast<std::size_t>(std::atoi(value)) : std::size_t{4};
}();
const std::size_t client_threads = 1;

// A bridge server with `count` fake extension instances that answer every request at once.
struct Bridge {
    explicit Bridge(int count) {
        spdlog::set_level(spdlog::level::warn);
        server = Server::create(server_pool.get_executor(), {.listen = {{"127.0.0.1", 0, true}}});
        if (!server->start())
            std::abort();
        const auto port = server->bound_ports().at(0);
        for (int i = 0; i < count; ++i) {
            test_support::FakeExtensionOptions options;
            options.instance_id = fmt::format("bench-{}", i);
            auto client = FakeExtensionClient::connect(client_pool.get_executor(), port, options);
            if (!client || !(*client)->hello())
                std::abort();
            (*client)->serve([](const util::Json& request) {
                return FakeExtensionClient::reply_to(request, {{"ok", true}, {"value", 42}});
            });
            clients.push_back(std::move(*client));
        }
    }
    ~Bridge() {
        clients.clear();
        server->stop_and_wait();
        server.reset();
        server_pool.join();
        client_pool.join();
    }

    asio::awaitable<bool> one_request(std::string instance, std::string id) {
        util::Json message = {{"id", id},  {"type", "command.bench"}, {"source", "ZuvorEdarazAva"},
                              {"target", "duduZivir"}, {"timestamp", 0}, {"payload", {{"n", 1}}}};
        auto reply = co_await server->bridge_send("duduZivir", std::move(instance), std::move(id), std::move(message), 5000);
        co_return reply.has_value();
    }

    asio::thread_pool server_pool{server_threads};
    asio::thread_pool client_pool{client_threads};
    std::shared_ptr<Server> server;
    std::vector<std::unique_ptr<FakeExtensionClient>> clients;
};

void BM_BridgeSendRoundTrip(benchmark::State& state) {
    const int instances = static_cast<int>(state.range(0));
    Bridge bridge(instances);
    std::vector<double> micros;
    std::uint64_t n = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        auto done = asio::co_spawn(bridge.server_pool,
                                   bridge.one_request(fmt::format("bench-{}", n % instances), fmt::format("rt-{}", n)),
                                   asio::use_future);
        if (!done.get())
            state.SkipWithError("request failed");
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
        ++n;
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_BridgeSendRoundTrip)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime();

// `in_flight` callers each send requests back to back; reports requests per second in total.
void BM_BridgeSendThroughput(benchmark::State& state) {
    const int instances = static_cast<int>(state.range(0));
    const int in_flight = 64;
    const int per_caller = 200;
    Bridge bridge(instances);
    std::atomic<std::uint64_t> ids = 0;
    std::int64_t total = 0;
    for (auto _ : state) {
        std::vector<std::future<int>> callers;
        for (int c = 0; c < in_flight; ++c) {
            callers.push_back(asio::co_spawn(
                bridge.server_pool,
                [&bridge, &ids, c, instances]() -> asio::awaitable<int> {
                    int ok = 0;
                    for (int i = 0; i < per_caller; ++i) {
                        auto id = ids.fetch_add(1);
                        ok += co_await bridge.one_request(fmt::format("bench-{}", (c + i) % instances), fmt::format("tp-{}", id));
                    }
                    co_return ok;
                },
                asio::use_future));
        }
        for (auto& caller : callers)
            total += caller.get();
    }
    state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BridgeSendThroughput)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Baseline: the same loopback hop with a bare WebSocket echo server and client, no bridge.
void BM_WebSocketEchoBaseline(benchmark::State& state) {
    asio::thread_pool server_pool(server_threads);
    asio::thread_pool client_pool(client_threads);
    {
        net::HttpServer http(server_pool.get_executor());
        net::WsHandlers handlers;
        handlers.on_message = [](const std::shared_ptr<net::WsConnection>& connection, net::WsMessage message) {
            (void)connection->send(std::move(message.data));
        };
        net::WsServer ws(std::move(handlers));
        ws.attach(http, "/*path");
        auto port = http.listen("127.0.0.1", 0);
        auto client = net::WsClient::connect_blocking(client_pool.get_executor(), fmt::format("ws://127.0.0.1:{}/", *port));
        if (!client)
            std::abort();
        std::vector<double> micros;
        for (auto _ : state) {
            const auto begin = std::chrono::steady_clock::now();
            (void)(*client)->send(R"({"id":"x","type":"echo","payload":{"n":1}})");
            if (!(*client)->wait_message(std::chrono::seconds(5)))
                state.SkipWithError("no echo");
            micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
        }
        std::sort(micros.begin(), micros.end());
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
        (*client)->close();
        (void)(*client)->wait_closed(std::chrono::seconds(2));
        http.stop(std::chrono::milliseconds(0));
    }
    server_pool.join();
    client_pool.join();
}
BENCHMARK(BM_WebSocketEchoBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Resident memory per registered session, the fake clients' side included (same process).
void BM_MemoryPerSession(benchmark::State& state) {
    const int sessions = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Bridge empty(1);
        const auto before = resident_bytes();
        Bridge full(sessions);
        const auto after = resident_bytes();
        state.counters["bytes_per_session"] = static_cast<double>(after - before) / sessions;
    }
}
BENCHMARK(BM_MemoryPerSession)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
