#include "util/json.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace {
namespace util = rudevezivi::util;
using util::Json;

Json make_message(int i) {
    return Json{
        {"id", fmt::format("msg-{:08}", i)},
        {"role", i % 2 == 0 ? "user" : "assistant"},
        {"createdAt", 1797534184123 + i},
        {"text", fmt::format("Message {} with some ordinary prose, a quote \" and a tab \t, plus 中文 text.", i)},
        {"score", 0.25 * i},
        {"pinned", i % 7 == 0},
        {"tags", Json::array({"alpha", "beta", i})},
        {"meta", Json{{"tokens", i * 3}, {"model", "m-1"}, {"tool", nullptr}}},
    };
}

// A conversation-like document of at least `target_bytes` in compact form.
std::string make_document(std::size_t target_bytes) {
    Json messages = Json::array();
    std::size_t size = 0;
    for (int i = 0; size < target_bytes; ++i) {
        messages.push_back(make_message(i));
        size += util::to_compact_json(messages.back()).size() + 1;
    }
    return util::to_pretty_json(Json{{"conversationId", "c-1"}, {"messages", std::move(messages)}});
}

const std::string& large_document() {
    static const std::string text = make_document(640 << 10);  // about 1 MiB once pretty-printed
    return text;
}

const std::vector<std::string>& small_messages() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (int i = 0; i < 1000; ++i)
            out.push_back(util::to_compact_json(make_message(i)));
        return out;
    }();
    return texts;
}

void BM_ParseLarge(benchmark::State& state) {
    const auto& text = large_document();
    for (auto _ : state) {
        auto parsed = util::parse_json(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["document_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseLarge)->Unit(benchmark::kMillisecond);

void BM_PrettyLarge(benchmark::State& state) {
    const auto parsed = util::parse_json(large_document()).value();  // generated here: cannot fail
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = util::to_pretty_json(parsed);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PrettyLarge)->Unit(benchmark::kMillisecond);

// 1000 small messages per iteration, as a stream of wire messages.
void BM_ParseSmallMessages(benchmark::State& state) {
    const auto& texts = small_messages();
    std::size_t bytes = 0;
    for (const auto& t : texts)
        bytes += t.size();
    for (auto _ : state) {
        for (const auto& t : texts) {
            auto parsed = util::parse_json(t);
            benchmark::DoNotOptimize(parsed);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseSmallMessages)->Unit(benchmark::kMicrosecond);

void BM_PrettySmallMessages(benchmark::State& state) {
    std::vector<Json> values;
    for (const auto& t : small_messages())
        values.push_back(util::parse_json(t).value());  // generated here: cannot fail
    for (auto _ : state) {
        for (const auto& v : values) {
            auto text = util::to_pretty_json(v);
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_PrettySmallMessages)->Unit(benchmark::kMicrosecond);

// The failure path: a truncated large document, where the error position is computed.
void BM_ParseLargeTruncated(benchmark::State& state) {
    const std::string text = large_document().substr(0, large_document().size() - 10);
    for (auto _ : state) {
        auto parsed = util::parse_json(text);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ParseLargeTruncated)->Unit(benchmark::kMillisecond);

}  // namespace
