// Lookups of the account-instance index under contention-free use, and reading reply records
// from the extension's golden payloads (a whole page of own works).
#include "services/vorizevovid/account_instance_index.hpp"
#include "services/vorizevovid/douyin_records.hpp"
#include "services/vorizevovid/x_records.hpp"
#include "support/scripted_extension.hpp"
#include "util/files.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

using namespace rudevezivi::services::vorizevovid;
using rudevezivi::util::Json;

Json golden(const std::string& platform, const std::string& type) {
    auto text = rudevezivi::util::read_file(rudevezivi::test_support::golden_folder(platform) + "/" + type + ".json");
    return text ? Json::parse(*text) : Json();
}

void IndexLookup(benchmark::State& state) {
    account_instance_index::clear();
    for (int i = 0; i < state.range(0); ++i)
        account_instance_index::set("x", fmt::format("acct-{}", i), fmt::format("inst-{}", i), "duduZivir");
    int i = 0;
    for (auto _ : state) {
        auto found = account_instance_index::get_by_account("twitter", fmt::format("acct-{}", i++ % state.range(0)));
        benchmark::DoNotOptimize(found);
    }
    account_instance_index::clear();
}
BENCHMARK(IndexLookup)->Arg(10)->Arg(10000);

void ReadOwnWorksPage(benchmark::State& state) {
    Json page = golden("dy", "command.dy_get_own_works");
    const Json work = page["works"][0];
    for (int i = 1; i < state.range(0); ++i)
        page["works"].push_back(work);
    for (auto _ : state) {
        auto read = records::read_record<DyOwnWorksResult>(page);
        benchmark::DoNotOptimize(read);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ReadOwnWorksPage)->Arg(1)->Arg(100);

void ParseSearchTimeline(benchmark::State& state) {
    const Json payload = golden("x", "request.query_search_timeline");
    for (auto _ : state) {
        auto tweets = parse_tweets_from_timeline(payload);
        benchmark::DoNotOptimize(tweets);
    }
}
BENCHMARK(ParseSearchTimeline);

}  // namespace
