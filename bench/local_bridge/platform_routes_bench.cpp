// A real platform route end to end: HTTP client -> REST router -> rate gate -> route handler ->
// bridge -> fake extension -> reply mapping -> HTTP answer, from 32 connections spread over four
// extension sessions.
// The handler of GET /api/v1/x/timeline is mounted a second time at a path without a rate rule,
// so the gate runs its lookup but never refuses. Prints requests per second and latency
// percentiles; asserts nothing.
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "services/local_bridge/bridge.hpp"
#include "services/local_bridge/rest/platform_routes.hpp"
#include "services/local_bridge/restapi/handler.hpp"
#include "services/local_bridge/restapi/server.hpp"
#include "support/fake_extension_client.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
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

struct Bench {
    Bench() {
        spdlog::set_level(spdlog::level::warn);
        root = std::filesystem::temp_directory_path() / fmt::format("rdz-platform-bench-{}", ::getpid());
        restapi::clear_route_groups();
        auto timeline = rest::find_platform_route("GET", "/api/v1/x/timeline");
        if (!timeline)
            std::abort();
        restapi::register_route_group("/api/v1/x", [handler = *timeline](restapi::RouteGroup& group) {
            group.add("GET", "/bench_timeline", handler);
        });
        config::Config cfg;
        cfg.ws.listen = {{"127.0.0.1", 0, true}};
        cfg.rest.listen = {{"127.0.0.1", 0, true}};
        if (!run(bridge::start_with_cfg(nullptr, cfg, root)))
            std::abort();
        handle = bridge::current();
        // Several browser instances, as with several signed-in profiles: one fake extension
        // session answers at most about 13k requests per second on its own.
        for (int i = 0; i < instances; ++i) {
            test_support::FakeExtensionOptions options;
            options.instance_id = fmt::format("instance-{}", i);
            auto client = FakeExtensionClient::connect(runtime::Runtime::global().executor(), handle->ws_port(), options);
            if (!client || !(*client)->hello())
                std::abort();
            (*client)->serve([](const util::Json& request) {
                return FakeExtensionClient::reply_to(request,
                                                     {{"tweets", util::Json::array({1, 2, 3})}, {"cursor", "c2"}});
            });
            extensions.push_back(std::move(*client));
        }
        base = fmt::format("http://127.0.0.1:{}", handle->rest_port());
    }
    ~Bench() {
        extensions.clear();
        handle.reset();
        run(bridge::stop());
        restapi::clear_route_groups();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path root;
    std::shared_ptr<bridge::BridgeHandle> handle;
    static constexpr int instances = 4;
    std::vector<std::unique_ptr<FakeExtensionClient>> extensions;
    std::string base;
};

Bench& bench() {
    static Bench instance;
    return instance;
}

double percentile(std::vector<double>& values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// `path` may hold "{}", filled with the connection's browser instance.
void run_load(benchmark::State& state, const std::string& path, const char* label) {
    auto& b = bench();
    const int connections = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<std::int64_t> failures{0};
        std::mutex merge;
        std::vector<double> all;
        std::vector<std::thread> threads;
        for (int i = 0; i < connections; ++i)
            threads.emplace_back([&, i] {
                net::HttpClient client;
                std::vector<double> own;
                own.reserve(1 << 16);
                net::HttpRequest request;
                request.method = "GET";
                request.url = b.base + fmt::format(fmt::runtime(path), i % Bench::instances);
                while (!stop.load(std::memory_order_relaxed)) {
                    const auto start = std::chrono::steady_clock::now();
                    auto response = client.send(request);
                    const auto end = std::chrono::steady_clock::now();
                    if (!response || response->status != 200) {
                        ++failures;
                        continue;
                    }
                    own.push_back(std::chrono::duration<double, std::micro>(end - start).count());
                }
                std::lock_guard lock(merge);
                all.insert(all.end(), own.begin(), own.end());
            });
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        stop = true;
        for (auto& t : threads)
            t.join();
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["req_per_s"] = static_cast<double>(all.size()) / seconds;
        state.counters["failures"] = static_cast<double>(failures.load());
        state.counters["p50_us"] = percentile(all, 0.50);
        state.counters["p99_us"] = percentile(all, 0.99);
        state.counters["p999_us"] = percentile(all, 0.999);
        fmt::print("{}, {} connections: {:.0f} req/s, p50 {:.0f} us, p99 {:.0f} us "
                   "(targets: >= 10000 req/s, p99 < 2000 us)\n",
                   label, connections, state.counters["req_per_s"].value, state.counters["p50_us"].value,
                   state.counters["p99_us"].value);
    }
}
void BM_PlatformRouteRoundTrip(benchmark::State& state) {
    run_load(state, "/api/v1/x/bench_timeline?screen_name=someone&count=20&instanceId=instance-{}",
             "platform route round trip");
}
BENCHMARK(BM_PlatformRouteRoundTrip)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// All 32 connections on one extension session: bounded by the fake extension's single connection.
void BM_PlatformRouteOneSession(benchmark::State& state) {
    run_load(state, "/api/v1/x/bench_timeline?count=20&instanceId=instance-0&c={}", "platform route, one session");
}
BENCHMARK(BM_PlatformRouteOneSession)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same load on a route that answers without the extension: the HTTP server and client alone.
void BM_HttpOnlyBaseline(benchmark::State& state) {
    run_load(state, "/api/v1/instances?n={}", "HTTP only (no extension)");
}
BENCHMARK(BM_HttpOnlyBaseline)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
