// The model catalog's hot paths: building it from the built-in snapshot, and resolving model ids.
#include "radaviz/api/catalog_snapshot.hpp"
#include "radaviz/api/model_registry.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

using namespace radaviz::api;

namespace {

// The whole snapshot read and converted (what every new registry does); target under 50 ms.
void BM_SnapshotLoad(benchmark::State& state) {
    std::size_t models = 0;
    for (auto _ : state) {
        ModelRegistry registry;
        models = registry.entries().size();
        benchmark::DoNotOptimize(models);
    }
    state.counters["models"] = static_cast<double>(models);
    state.counters["bytes"] = static_cast<double>(builtin_snapshot_bytes().size());
}
BENCHMARK(BM_SnapshotLoad)->Unit(benchmark::kMillisecond);

const ModelRegistry& catalog() {
    static const ModelRegistry registry;
    return registry;
}

// One model reference resolved, by the route a user's text takes; target under 2 µs.
void BM_ResolveEntry(benchmark::State& state) {
    struct Ref {
        const char* provider;
        const char* model;
    };
    static constexpr Ref refs[] = {
        {"anthropic", "rurevo-opus-4-6"},          // first candidate
        {"anthropic", "anthropic/rurevo-opus-4-6"},  // provider prefix stripped
        {"qwen", "qwen3-max"},                       // catalog alias
        {"someone", "openai/gpt-4o"},                // third candidate
        {"anthropic", "no-such-model"},              // every candidate missed
    };
    const Ref& ref = refs[state.range(0)];
    for (auto _ : state)
        benchmark::DoNotOptimize(catalog().resolve_entry(ref.provider, ref.model));
    state.SetLabel(std::string(ref.provider) + " " + ref.model);
}
BENCHMARK(BM_ResolveEntry)->DenseRange(0, 4)->Unit(benchmark::kNanosecond);

void BM_FindProviderForModel(benchmark::State& state) {
    const char* model = state.range(0) == 0 ? "gpt-4o" : "llama-3.3-70b-versatile";
    for (auto _ : state)
        benchmark::DoNotOptimize(catalog().find_provider_for_model(model));
    state.SetLabel(model);
}
BENCHMARK(BM_FindProviderForModel)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

// Session pricing as the application applies it to every new cost tracker.
void BM_SessionCostPricing(benchmark::State& state) {
    radaviz::core::CostTracker tracker;
    for (auto _ : state)
        model_registry::apply_session_cost_pricing(tracker, &catalog(), "anthropic", "rurevo-sonnet-4-6", false);
}
BENCHMARK(BM_SessionCostPricing)->Unit(benchmark::kNanosecond);

}  // namespace
