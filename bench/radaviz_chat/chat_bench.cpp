// Chat-completion stream decoding throughput: the OpenAI decoder, the compatible decoder with and
// without DSML recovery, and the DSML parser on text without markup.
#include "fake_openai_server.hpp"

#include "radaviz/api/protocol/dsml.hpp"
#include "radaviz/api/protocol/openai_chat.hpp"
#include "radaviz/api/providers/openai.hpp"
#include "radaviz/api/stream_parser.hpp"

#include <benchmark/benchmark.h>

using namespace radaviz::api;
using rudevezivi::test_support::chat_answer_chunks;
using rudevezivi::test_support::chat_sse;
using rudevezivi::test_support::ChatToolCall;

namespace {

// About 1 MiB of small text deltas and one tool call in 200 argument fragments.
const std::string& one_mib_stream() {
    static const std::string body = [] {
        std::vector<std::string> pieces;
        for (int i = 0; i < 5000; ++i)
            pieces.push_back(i % 7 == 0 ? " the" : " tok");
        std::vector<std::string> fragments(200, "\"abcdefgh\",");
        fragments.front() = "{\"items\":[";
        fragments.back() = "\"end\"]}";
        return chat_sse(chat_answer_chunks("chatcmpl-bench", "gpt-4o", pieces, {ChatToolCall{"call_1", "read", fragments}}));
    }();
    return body;
}

template <class MakeDecoder>
void decode(benchmark::State& state, MakeDecoder make) {
    const std::string& body = one_mib_stream();
    for (auto _ : state) {
        auto decoder = make();
        SseByteDecoder lines;
        std::vector<StreamEvent> events;
        for (std::size_t at = 0; at < body.size(); at += 4096)
            lines.push_lines(std::string_view(body).substr(at, 4096),
                             [&](std::string_view line) { decoder->feed_line(line, events); });
        benchmark::DoNotOptimize(events.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_OpenAiStreamDecoder(benchmark::State& state) {
    decode(state, [] { return std::make_unique<OpenAiStreamDecoder>("OpenAI"); });
}
void BM_CompatibleDecoder(benchmark::State& state) {
    decode(state, [] { return std::make_unique<protocol::OpenAiChatDecoder>(std::nullopt, false); });
}
void BM_CompatibleDecoderWithDsml(benchmark::State& state) {
    decode(state, [] { return std::make_unique<protocol::OpenAiChatDecoder>(std::nullopt, true); });
}

void BM_DsmlParserPlainText(benchmark::State& state) {
    const std::string piece = "some answer text with a < sign and <b>tags</b> but no markup at all. ";
    for (auto _ : state) {
        dsml::DsmlStreamParser parser;
        std::vector<dsml::DsmlSegment> out;
        for (int i = 0; i < 10000; ++i)
            parser.push(piece, out);
        parser.finish(out);
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece.size() * 10000));
}

BENCHMARK(BM_OpenAiStreamDecoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompatibleDecoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompatibleDecoderWithDsml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DsmlParserPlainText)->Unit(benchmark::kMillisecond);

}  // namespace
