// The video metadata of a 1 GB MP4 whose movie header sits at the end (ours against ffprobe), and
// a 200 MiB publish upload through the bridge to an extension stand-in that reads every part.
#include "platform_ops/platform_ops.hpp"
#include "publish/chunked_upload.hpp"
#include "publish/video_metadata.hpp"
#include "runtime/runtime.hpp"
#include "services/local_bridge/bridge.hpp"
#include "services/local_bridge/config.hpp"
#include "support/fake_extension_client.hpp"
#include "support/temp_home.hpp"
#include "net/http_client.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {

using namespace rudevezivi;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using util::Json;

template <class T>
T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime::Runtime::global().executor(), std::move(task), asio::use_future).get();
}

test_support::TempHome& home() {
    static test_support::TempHome h;
    return h;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// ftyp, a sparse mdat of 1 GiB, then the moov of a ten-minute clip made by ffmpeg.
fs::path big_mp4() {
    static fs::path path;
    if (!path.empty())
        return path;
    const auto small = home().path() / "small.mp4";
    const auto cmd = fmt::format("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=64x64:rate=30:duration=600 -c:v "
                                 "libx264 -preset ultrafast '{}'",
                                 small.string());
    if (std::system(cmd.c_str()) != 0)
        return {};
    std::ifstream in(small, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::string ftyp, moov;
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
        const auto size = be32(bytes, at);
        const auto type = bytes.substr(at + 4, 4);
        if (type == "ftyp")
            ftyp = bytes.substr(at, size);
        if (type == "moov")
            moov = bytes.substr(at, size);
        if (size < 8)
            break;
        at += size;
    }
    path = home().path() / "big.mp4";
    std::ofstream out(path, std::ios::binary);
    out << ftyp;
    const std::uint64_t mdat = std::uint64_t{1} << 30;
    const char header[16] = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0x40, 0, 0, 0x10};  // 2^30 + 16
    out.write(header, 16);
    // The mdat box holds its 16-byte header and 1 GiB of (unwritten, sparse) media.
    out.seekp(static_cast<std::streamoff>(ftyp.size() + 16 + mdat));
    out << moov;
    out.close();
    return path;
}

void BM_VideoMetadataOurReader(benchmark::State& state) {
    const auto path = big_mp4();
    if (path.empty()) {
        state.SkipWithError("ffmpeg failed");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(publish_to_platform::extract_video_metadata(path));
    state.counters["file_GiB"] = static_cast<double>(fs::file_size(path)) / (1 << 30);
    state.counters["durationMs"] = (*publish_to_platform::read_mp4_metadata(path))["durationMs"].get<double>();
}
BENCHMARK(BM_VideoMetadataOurReader)->Unit(benchmark::kMillisecond);

void BM_VideoMetadataFfprobe(benchmark::State& state) {
    const auto path = big_mp4();
    for (auto _ : state)
        benchmark::DoNotOptimize(publish_to_platform::try_ffprobe_metadata(path));
}
BENCHMARK(BM_VideoMetadataFfprobe)->Unit(benchmark::kMillisecond);

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return 0;
}

// An extension instance that answers upload tasks by reading every part and discarding it.
struct DiscardingExtension {
    std::unique_ptr<test_support::FakeExtensionClient> client;
    std::uint16_t rest_port = 0;
    std::atomic<std::uint64_t> bytes_read{0};
    std::vector<std::thread> workers;
    ~DiscardingExtension() {
        for (auto& w : workers)
            w.join();
    }
    void run_task(Json request) {
        const auto payload = request["payload"];
        const std::string id = payload["taskId"];
        const auto parts = payload["params"].value("totalParts", std::int64_t{0});
        const auto base = fmt::format("http://127.0.0.1:{}/api/v1/tasks/{}", rest_port, id);
        const std::string owner = "clientName=duduZivir&instanceId=bench";
        net::HttpClient http;
        for (std::int64_t i = 0; i < parts; ++i) {
            net::HttpRequest get;
            get.url = fmt::format("{}/input/{}?{}", base, i, owner);
            get.proxy = "";
            auto got = http.send(get);
            if (got)
                bytes_read += got->body.size();
        }
        net::HttpRequest post;
        post.method = "POST";
        post.url = fmt::format("{}/result?{}", base, owner);
        post.proxy = "";
        post.headers.set("Content-Type", "application/json");
        post.body = R"({"posted":true})";
        auto stored = http.send(post);
        auto ref = stored ? Json::parse(stored->body, nullptr, false).value("resultRef", "") : std::string();
        (void)client->send_json(Json{{"id", "evt-" + id},
                                     {"type", "event.task_completed"},
                                     {"source", "duduZivir"},
                                     {"target", "ZuvorEdarazAva"},
                                     {"timestamp", 0},
                                     {"payload", {{"taskId", id}, {"state", "completed"}, {"phase", "done"}, {"resultRef", ref}}}});
    }
};

void BM_PublishUpload200MiB(benchmark::State& state) {
    services::local_bridge::config::Config cfg;
    cfg.ws.listen = {{"127.0.0.1", 0, true}};
    cfg.rest.listen = {{"127.0.0.1", 0, true}};
    if (!run(services::local_bridge::bridge::start_with_cfg(nullptr, cfg, home().path() / "tasks"))) {
        state.SkipWithError("bridge did not start");
        return;
    }
    auto handle = services::local_bridge::bridge::current();
    DiscardingExtension ext;
    ext.rest_port = handle->rest_port();
    test_support::FakeExtensionOptions options;
    options.instance_id = "bench";
    auto client = test_support::FakeExtensionClient::connect(runtime::Runtime::global().executor(), handle->ws_port(),
                                                             options);
    if (!client || !(*client)->hello()) {
        state.SkipWithError("extension stand-in did not connect");
        return;
    }
    ext.client = std::move(*client);
    ext.client->serve([&ext](const Json& request) -> std::optional<Json> {
        if (request.value("type", "") == "request.start_task")
            ext.workers.emplace_back([&ext, request] { ext.run_task(request); });
        return std::nullopt;
    });
    const std::uint64_t size = 200ull << 20;
    const auto video = home().path() / "upload.mp4";
    {
        std::ofstream out(video, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 131);
        for (std::uint64_t i = 0; i < size / block.size(); ++i)
            out << block;
    }
    publish_to_platform::set_task_poll_interval(std::chrono::milliseconds(20));
    const auto input = *publish_to_platform::read_publish_input(Json::parse(
        fmt::format(R"({{"targets": [], "douyin_payload": {{"title": "t", "desc": "d", "file_path": {}}}}})",
                    Json(video.string()).dump())));
    long peak_growth = 0;
    for (auto _ : state) {
        const long before = resident_kib();
        std::atomic<bool> done{false};
        std::atomic<long> peak{before};
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak.load(), resident_kib());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        platform_ops::PublishRequest request;
        request.payload = platform_ops::payload_ref(input, task_database::PostSyncPlatform::Douyin);
        request.instance_id = "bench";
        request.session_id = "bench";
        request.timeout_ms = 600000;
        request.kind = platform_ops::PublishKind::Video;
        const platform_ops::VorizEvovidClient vclient(600000);
        auto job = [&]() -> asio::awaitable<bool> {
            auto outcome = co_await platform_ops::platform_ops_for(task_database::PostSyncPlatform::Douyin)
                               .publish(vclient, request);
            co_return outcome.has_value();
        };
        if (!run(job()))
            state.SkipWithError("publish failed");
        done = true;
        sampler.join();
        peak_growth = std::max(peak_growth, peak.load() - before);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["rss_growth_MiB"] = static_cast<double>(peak_growth) / 1024.0;
    state.counters["extension_read_MiB"] = static_cast<double>(ext.bytes_read.load()) / (1 << 20) / state.iterations();
    ext.client->disconnect();
    run(services::local_bridge::bridge::stop());
}
BENCHMARK(BM_PublishUpload200MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
