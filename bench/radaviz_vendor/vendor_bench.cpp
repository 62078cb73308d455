// Stream decoding throughput of the Gemini, Cohere, Bedrock (binary frames with CRC checks) and Codex
// readers, and the cost of one Signature Version 4 signature.
#include "fake_vendor_wire.hpp"

#include "radaviz/api/protocol/aws_sigv4.hpp"
#include "radaviz/api/providers/bedrock.hpp"
#include "radaviz/api/providers/codex.hpp"
#include "radaviz/api/providers/cohere.hpp"
#include "radaviz/api/providers/google.hpp"

#include <benchmark/benchmark.h>

using namespace radaviz::api;
using nlohmann::json;
namespace fake = rudevezivi::test_support;

namespace {

std::vector<std::string> pieces(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(i % 7 == 0 ? " the" : " tok");
    return out;
}

const std::string& gemini_body() {
    static const std::string body = [] {
        std::vector<json> chunks;
        for (const auto& piece : pieces(5000))
            chunks.push_back(fake::gemini_chunk(json::array({fake::gemini_text_part(piece)})));
        chunks.push_back(fake::gemini_chunk(json::array({fake::gemini_call_part("read", {{"path", "a"}})}), "STOP", std::pair{9, 9}));
        return fake::gemini_sse(chunks);
    }();
    return body;
}

const std::string& cohere_body() {
    static const std::string body =
        fake::cohere_stream("m", pieces(5000), {{"c", "read", std::vector<std::string>(200, "\"ab\",")}}, "TOOL_CALL", 9, 9);
    return body;
}

const std::string& bedrock_body() {
    static const std::string body = fake::bedrock_stream(pieces(5000), {{"t", "read", std::vector<std::string>(200, "\"ab\",")}},
                                                         "tool_use", 9, 9);
    return body;
}

const std::string& codex_body() {
    static const std::string body = [] {
        std::string text;
        for (const auto& piece : pieces(5000))
            text += piece;
        // One long text streamed as deltas of about 20 bytes.
        std::vector<json> events = {json{{"type", "response.created"}, {"response", {{"id", "r"}, {"model", "gpt-5.4"}}}}};
        for (std::size_t at = 0; at < text.size(); at += 20)
            events.push_back({{"type", "response.output_text.delta"}, {"output_index", 0}, {"delta", text.substr(at, 20)}});
        events.push_back({{"type", "response.completed"}, {"response", {{"id", "r"}, {"output", json::array()}}}});
        return fake::codex_sse(events);
    }();
    return body;
}

template <class MakeDecoder>
void decode(benchmark::State& state, const std::string& body, MakeDecoder make) {
    for (auto _ : state) {
        auto decoder = make();
        BodyDecoder::Items items;
        for (std::size_t at = 0; at < body.size(); at += 4096)
            if (decoder->feed(std::string_view(body).substr(at, 4096), items))
                break;
        decoder->finish(items);
        benchmark::DoNotOptimize(items.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}

void BM_GeminiStream(benchmark::State& state) {
    decode(state, gemini_body(), [] { return std::make_unique<gemini::StreamDecoder>(ProviderId{"google"}, "m", "id"); });
}
void BM_CohereStream(benchmark::State& state) {
    decode(state, cohere_body(), [] { return std::make_unique<cohere::StreamDecoder>(ProviderId{"cohere"}, "m"); });
}
void BM_BedrockFrames(benchmark::State& state) {
    decode(state, bedrock_body(), [] { return std::make_unique<bedrock::StreamDecoder>(ProviderId{"amazon-bedrock"}); });
}
void BM_CodexStream(benchmark::State& state) {
    decode(state, codex_body(), [] { return std::make_unique<codex::SseDecoder>(ProviderId{"codex"}, std::nullopt); });
}

void BM_SigV4Sign(benchmark::State& state) {
    const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
    const sigv4::Credentials credentials{"AKIDEXAMPLE", "secret", std::string("token")};
    const auto time = std::chrono::system_clock::now();
    for (auto _ : state) {
        auto signature = sigv4::sign({"POST", "https://bedrock-runtime.us-east-1.amazonaws.com/model/us.x%3A0/converse-stream",
                                      body, time},
                                     credentials, "us-east-1", "bedrock", "");
        benchmark::DoNotOptimize(signature.signature);
    }
}

}  // namespace

BENCHMARK(BM_GeminiStream);
BENCHMARK(BM_CohereStream);
BENCHMARK(BM_BedrockFrames);
BENCHMARK(BM_CodexStream);
BENCHMARK(BM_SigV4Sign)->Arg(2 * 1024)->Arg(256 * 1024);
BENCHMARK_MAIN();
