// REST calls forwarded through the bridge to a fake extension (latency percentiles and
// requests per second from several connections), and upload throughput of a large payload
// sent in input parts. Prints only.
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "services/local_bridge/bridge.hpp"
#include "services/local_bridge/restapi/handler.hpp"
#include "services/local_bridge/restapi/server.hpp"
#include "support/fake_extension_client.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <thread>

namespace {

using namespace rudevezivi;
using namespace services::local_bridge;
using test_support::FakeExtensionClient;
namespace asio = boost::asio;

template <class T>
T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime::Runtime::global().executor(), std::move(task), asio::use_future).get();
}

// One running bridge with one connected fake extension that answers at once.
struct Bench {
    Bench() {
        spdlog::set_level(spdlog::level::warn);
        root = std::filesystem::temp_directory_path() / fmt::format("rdz-bridge-bench-{}", ::getpid());
        restapi::clear_route_groups();
        restapi::register_route_group("/api/v1/x", [](restapi::RouteGroup& group) {
            group.add("GET", "/probe", [](restapi::AppState state, restapi::Request& request) -> asio::awaitable<restapi::Response> {
                auto query = restapi::handler::parse_query(request.query).value();
                co_return co_await restapi::handler::bridge_get(state, "duduZivir", "request.query_probe", query, request,
                                                                state.timeout_ms);
            });
        });
        config::Config cfg;
        cfg.ws.listen = {{"127.0.0.1", 0, true}};
        cfg.rest.listen = {{"127.0.0.1", 0, true}};
        if (!run(bridge::start_with_cfg(nullptr, cfg, root)))
            std::abort();
        handle = bridge::current();
        auto client = FakeExtensionClient::connect(runtime::Runtime::global().executor(), handle->ws_port());
        if (!client || !(*client)->hello())
            std::abort();
        extension = std::move(*client);
        extension->serve([](const util::Json& request) {
            return FakeExtensionClient::reply_to(request, {{"ok", true}, {"value", 42}});
        });
        base = fmt::format("http://127.0.0.1:{}", handle->rest_port());
    }
    ~Bench() {
        extension.reset();
        handle.reset();
        run(bridge::stop());
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path root;
    std::shared_ptr<bridge::BridgeHandle> handle;
    std::unique_ptr<FakeExtensionClient> extension;
    std::string base;
};

Bench& bench() {
    static Bench instance;
    return instance;
}

net::HttpResponse send(const net::HttpClient& client, std::string method, std::string url, std::string body = {},
                       std::string content_type = {}) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.body = std::move(body);
    request.headers.set("Expect", "");
    if (!content_type.empty())
        request.headers.set("Content-Type", std::move(content_type));
    auto response = client.send(request);
    if (!response)
        std::abort();
    return *response;
}

double percentile(std::vector<double>& values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// One connection, one call at a time: latency of REST -> bridge -> extension -> REST.
void BM_RestForwardLatency(benchmark::State& state) {
    auto& b = bench();
    net::HttpClient client;
    const auto url = b.base + "/api/v1/x/probe?count=20";
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto response = send(client, "GET", url);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (response.status != 200)
            state.SkipWithError("non-200 answer");
    }
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_RestForwardLatency)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// Several connections in parallel for a fixed time: requests per second.
void BM_RestForwardThroughput(benchmark::State& state) {
    auto& b = bench();
    const int connections = static_cast<int>(state.range(0));
    const auto url = b.base + "/api/v1/x/probe?count=20";
    for (auto _ : state) {
        std::atomic<std::int64_t> done{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < connections; ++i)
            threads.emplace_back([&] {
                net::HttpClient client;
                while (!stop.load()) {
                    if (send(client, "GET", url).status == 200)
                        ++done;
                }
            });
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        stop = true;
        for (auto& t : threads)
            t.join();
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["req_per_s"] = static_cast<double>(done.load()) / seconds;
    }
}
BENCHMARK(BM_RestForwardThroughput)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same load from a second process when `wrk` is installed; prints wrk's own report.
void BM_RestForwardWrk(benchmark::State& state) {
    auto& b = bench();
    if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
        state.SkipWithError("wrk is not installed");
        for (auto _ : state) {
        }
        return;
    }
    for (auto _ : state) {
        const auto command = fmt::format("wrk -t2 -c{} -d3s --latency '{}/api/v1/x/probe?count=20' 2>&1", state.range(0), b.base);
        std::string report;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, pipe))
                report += line;
            ::pclose(pipe);
        }
        std::fputs(report.c_str(), stdout);
    }
}
BENCHMARK(BM_RestForwardWrk)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 MiB in 5 MiB parts over `range(0)` parallel connections, then sealed.
void BM_Upload200MiB(benchmark::State& state) {
    auto& b = bench();
    constexpr std::size_t part_size = 5 * 1024 * 1024;
    constexpr std::size_t parts = 40;
    const int connections = static_cast<int>(state.range(0));
    const std::string part(part_size, 'p');
    net::HttpClient client;
    for (auto _ : state) {
        auto created = util::parse_json(
            send(client, "POST", b.base + "/api/v1/tasks", R"({"clientName":"duduZivir","instanceId":"x"})",
                 "application/json")
                .body);
        const auto id = (*created)["taskId"].get<std::string>();
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < connections; ++i)
            threads.emplace_back([&] {
                net::HttpClient own;
                for (std::size_t index; (index = next++) < parts;)
                    if (send(own, "PUT", fmt::format("{}/api/v1/tasks/{}/input/{}", b.base, id, index), part).status != 200)
                        std::abort();
            });
        for (auto& t : threads)
            t.join();
        send(client, "POST", fmt::format("{}/api/v1/tasks/{}/seal", b.base, id),
             fmt::format(R"({{"totalParts":{},"totalBytes":{}}})", parts, parts * part_size), "application/json");
        state.PauseTiming();
        std::filesystem::remove_all(b.root / id);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * parts * part_size));
}
BENCHMARK(BM_Upload200MiB)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
