// Hot paths of the settings services: every bilingual message reads the settings from the cache,
// every log line is redacted, and secret readers derive the key.
#include "services/crypto_service.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "services/settings_store.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace rudevezivi;

// A temporary HOME holding a first-run settings file, shared by the benchmarks of this process.
test_support::TempHome& home() {
    static test_support::TempHome instance;
    static const bool saved = [] {
        services::settings_store::clear_cache();
        auto settings = services::settings_store::load_settings();
        return settings && services::settings_store::save_settings(*settings).has_value();
    }();
    (void)saved;
    return instance;
}

void BM_LoadSettingsCached(benchmark::State& state) {
    home();
    for (auto _ : state)
        benchmark::DoNotOptimize(services::settings_store::load_settings());
}
BENCHMARK(BM_LoadSettingsCached)->ThreadRange(1, 8);

void BM_ProcessMsg(benchmark::State& state) {
    home();
    for (auto _ : state)
        benchmark::DoNotOptimize(session_constraints::process_msg("工作区不存在", "The workspace does not exist"));
}
BENCHMARK(BM_ProcessMsg);

void BM_SanitizeLogLine(benchmark::State& state) {
    const std::string line =
        "[REST] POST /api/publish status=200 elapsed=153ms account=acc_42 headers={Authorization: Bearer eyJhbGciOi.x.y, "
        "Content-Type: application/json} query=page=2&access_token=abc123&lang=en body={\"api_key\": \"sk-123\"}";
    for (auto _ : state)
        benchmark::DoNotOptimize(services::logging::sanitize_log_text(line));
}
BENCHMARK(BM_SanitizeLogLine);

void BM_CryptoCreate(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(services::CryptoService::create_for_identity("bench-machine"));
}
BENCHMARK(BM_CryptoCreate)->Unit(benchmark::kMillisecond);

void BM_DecryptSecret(benchmark::State& state) {
    auto service = services::CryptoService::create_for_identity("bench-machine");
    const std::string stored = *service->encrypt("sk-live-0123456789abcdef");
    for (auto _ : state)
        benchmark::DoNotOptimize(service->decrypt(stored));
}
BENCHMARK(BM_DecryptSecret);

}  // namespace
