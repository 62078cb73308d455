// Stream decoding throughput and the latency our client adds to the first streamed delta.
#include "fake_anthropic_server.hpp"

#include "radaviz/api/client.hpp"
#include "radaviz/api/sse_parser.hpp"
#include "radaviz/api/stream_parser.hpp"
#include "radaviz/api/streaming.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>

using namespace radaviz::api;
using rudevezivi::test_support::anthropic_text_stream;
using rudevezivi::test_support::FakeAnthropicServer;
using rudevezivi::test_support::FakeReply;

namespace {

// About 1 MiB of small text deltas, as a model streams them.
const std::string& one_mib_answer() {
    static const std::string body = [] {
        std::vector<std::string> pieces;
        std::size_t size = 0;
        for (int i = 0; size < (1u << 20); ++i) {
            pieces.push_back(i % 7 == 0 ? " the" : " tok");
            size += 110;  // one delta event is about this long on the wire
        }
        return anthropic_text_stream("msg_bench", "rurevo-sonnet-4-6", pieces);
    }();
    return body;
}

// Where the time goes: 1 cutting lines, 2 + assembling frames, 3 + reading events, 4 + accumulating.
void BM_DecodeStages(benchmark::State& state) {
    const std::string& body = one_mib_answer();
    const int stage = static_cast<int>(state.range(0));
    std::size_t count = 0;
    for (auto _ : state) {
        SseByteDecoder decoder;
        SseLineParser parser;
        StreamAccumulator accumulator;
        for (std::size_t at = 0; at < body.size(); at += 16384) {
            decoder.push_lines(std::string_view(body).substr(at, 16384), [&](std::string_view line) {
                ++count;
                if (stage < 2) return;
                if (auto frame = parser.feed_line(line)) {
                    if (stage < 3) return;
                    if (auto event = frame_to_event(*frame)) {
                        if (stage < 4) return;
                        accumulator.on_event(*event);
                    }
                }
            });
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeStages)->DenseRange(1, 4)->Unit(benchmark::kMillisecond);

void BM_DecodeAndAccumulate(benchmark::State& state) {
    const std::string& body = one_mib_answer();
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        SseByteDecoder decoder;
        SseLineParser parser;
        StreamAccumulator accumulator;
        for (std::size_t at = 0; at < body.size(); at += chunk) {
            decoder.push_lines(std::string_view(body).substr(at, chunk), [&](std::string_view line) {
                while (!line.empty() && line.back() == '\r')
                    line.remove_suffix(1);
                if (auto frame = parser.feed_line(line)) {
                    if (auto event = frame_to_event(*frame))
                        accumulator.on_event(*event);
                }
            });
        }
        auto done = std::move(accumulator).finish();
        benchmark::DoNotOptimize(done);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["MiB"] = static_cast<double>(body.size()) / (1 << 20);
}
BENCHMARK(BM_DecodeAndAccumulate)->Arg(1024)->Arg(16 * 1024)->Unit(benchmark::kMillisecond);

std::string short_answer() { return anthropic_text_stream("msg_l", "rurevo-sonnet-4-6", {"first"}); }

// Time from sending the request to reading the first delta's bytes off a plain socket.
double raw_first_delta_us(std::uint16_t port, const std::string& request) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    const auto started = std::chrono::steady_clock::now();
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string seen;
    char buffer[4096];
    while (seen.find("text_delta") == std::string::npos) {
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
        if (ec)
            break;
        seen.append(buffer, n);
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Read to the end so the server's connection finishes cleanly.
    while (seen.find("\r\n0\r\n\r\n") == std::string::npos) {
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
        if (ec)
            break;
        seen.append(buffer, n);
    }
    return std::chrono::duration<double, std::micro>(elapsed).count();
}

// Time from opening a stream with our client to taking the first delta event from its queue.
double client_first_delta_us(const AnthropicClient& client) {
    CreateMessageRequest request;
    request.model = "rurevo-sonnet-4-6";
    request.max_tokens = 16;
    request.messages = {ApiMessage{"user", "Hello"}};
    const auto started = std::chrono::steady_clock::now();
    std::optional<ApiResult<AnthropicEventReceiver>> opened;
    auto task = [&]() -> boost::asio::awaitable<void> {
        opened.emplace(co_await client.create_message_stream_once(request, std::make_shared<NullStreamHandler>()));
    };
    boost::asio::co_spawn(rudevezivi::runtime::global().executor(), task(), boost::asio::use_future).get();
    double elapsed_us = 0;
    if (opened && *opened) {
        while (auto event = (*opened)->blocking_recv()) {
            if (elapsed_us == 0 && event->is<AnthropicStreamEvent::ContentBlockDelta>())
                elapsed_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
        }
    }
    return elapsed_us;
}

void BM_FirstDeltaLatency(benchmark::State& state) {
    FakeAnthropicServer server;
    ClientConfig config = ClientConfig::defaults();
    config.api_key = "sk-bench";
    config.api_base = server.base_url();
    auto client = AnthropicClient::create(config);
    const std::string body = R"({"max_tokens":16,"messages":[{"content":"Hello","role":"user"}],"model":"m","stream":true})";
    const std::string raw_request = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    double raw_total = 0;
    double client_total = 0;
    for (auto _ : state) {
        server.enqueue(FakeReply::sse(short_answer()));
        const double raw = raw_first_delta_us(server.port(), raw_request);
        server.enqueue(FakeReply::sse(short_answer()));
        const double ours = client_first_delta_us(*client);
        raw_total += raw;
        client_total += ours;
        state.SetIterationTime(ours / 1e6);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["raw_socket_us"] = raw_total / n;
    state.counters["client_us"] = client_total / n;
    state.counters["added_us"] = (client_total - raw_total) / n;
}
BENCHMARK(BM_FirstDeltaLatency)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
