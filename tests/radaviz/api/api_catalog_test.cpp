// The model catalog: entry records, the snapshot document, resolution, overrides, the cache file and
// session pricing.
#include "fake_http_server.hpp"
#include "scoped_env.hpp"
#include "temp_home.hpp"

#include "radaviz/api/catalog_snapshot.hpp"
#include "radaviz/api/model_catalog.hpp"
#include "radaviz/api/model_registry.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace radaviz::api;
using radaviz::core::CostTracker;
using radaviz::core::ModelPricing;
using radaviz::core::config::ModelOverride;
using rudevezivi::test_support::FakeHttpServer;
using rudevezivi::test_support::ScopedEnv;
using rudevezivi::test_support::TempHome;
namespace fs = std::filesystem;

namespace {

const ModelRegistry& builtin() {
    static const ModelRegistry registry;
    return registry;
}

// A small catalog document with the shapes that matter.
constexpr std::string_view small_doc = R"({
  "anthropic": {"id": "anthropic", "name": "Anthropic", "env": ["ANTHROPIC_API_KEY"], "models": {
    "rurevo-x-1": {"id": "rurevo-x-1", "name": "Rurevo X", "family": "rurevo-x", "tool_call": true,
                   "modalities": {"input": ["text", "image"], "output": ["text"]},
                   "cost": {"input": 3, "output": 15, "cache_read": 0.3, "cache_write": 3.75},
                   "limit": {"context": 200000, "output": 64000}},
    "tiny": {"id": "tiny", "name": "Tiny", "status": "deprecated", "release_date": "2024-01",
             "limit": {"context": 4096, "output": 1024}}}},
  "alibaba": {"id": "alibaba", "name": "Alibaba", "models": {
    "qwen-big": {"id": "qwen-big", "name": "Qwen Big", "limit": {"context": 131072, "output": 8192}}}},
  "openai": {"id": "openai", "name": "OpenAI", "models": {
    "gpt-9": {"id": "gpt-9", "name": "GPT-9", "cost": {"input": 5, "output": 30, "cache_read": 0.5,
              "context_over_200k": {"input": 10, "output": 45}},
              "limit": {"context": 400000, "output": 128000},
              "experimental": {"modes": {"fast": {"cost": {"input": 12.5, "output": 75},
                                                  "provider": {"body": {"service_tier": "priority"}}}}}},
    "free-model": {"id": "free-model", "name": "Free", "cost": {"input": 0, "output": 0},
                   "limit": {"context": 32000, "output": 4096}}}},
  "openrouter": {"id": "openrouter", "name": "OpenRouter", "models": {
    "openai/gpt-9": {"id": "openai/gpt-9", "name": "GPT-9 via OR", "limit": {"context": 400000, "output": 128000}}}},
  "opencode": {"id": "opencode", "name": "OpenCode Zen", "models": {
    "big-pickle": {"id": "big-pickle", "name": "Big Pickle", "limit": {"context": 200000, "output": 32000}}}},
  "minimax": {"id": "minimax", "name": "MiniMax", "api": "https://api.minimax.io/anthropic/v1", "models": {}},
  "minimaxx": {"id": "minimaxx", "name": "Other", "api": "https://x.example/v1"}
})";

ModelRegistry small_registry() {
    auto tables = parse_snapshot_bytes(small_doc);
    EXPECT_TRUE(tables.has_value());
    return ModelRegistry(std::move(*tables));
}

void write_text(const fs::path& path, std::string_view text) {
    ASSERT_TRUE(rudevezivi::util::write_file_atomic(path, text).has_value());
}

}  // namespace

TEST(ModelEntryJson, DefaultsAndRoundTrip) {
    auto entry = catalog_json::parse_entry(
        R"({"info":{"id":"m","provider_id":"p","name":"M","context_window":4096,"max_output_tokens":10},"description":"x"})");
    ASSERT_TRUE(entry.has_value()) << entry.error();
    EXPECT_TRUE(entry->temperature);
    EXPECT_FALSE(entry->tool_calling);
    EXPECT_EQ(entry->status, ModelStatus::Active);
    EXPECT_EQ(catalog_json::entry_text(*entry),
              R"({"info":{"id":"m","provider_id":"p","name":"M","context_window":4096,"max_output_tokens":10},)"
              R"("status":"active","open_weights":false,"tool_calling":false,"reasoning":false,)"
              R"("structured_output":false,"temperature":true,"attachment":false,"modalities_input":[],)"
              R"("modalities_output":[],"cost":{}})");

    // A full record survives writing and reading back.
    auto full = catalog_json::parse_entry(
        R"({"info":{"id":"m","provider_id":"p","name":"M","context_window":1,"max_output_tokens":2},)"
        R"("family":"f","status":"beta","interleaved":{"field":"reasoning_content","extra":1},)"
        R"("modalities_input":["text","image","image"],"cost_input":3,)"
        R"("cost":{"input":3,"tiers":[{"input":1,"tier":{"type":"context","size":128000}}],)"
        R"("context_over_200k":{"input":6,"context_over_200k":{"input":9}}},)"
        R"("provider_override":{"npm":"x","shape":"y"},"experimental_modes":{"fast":{"cost":{"input":1}}},)"
        R"("options":{"a":1},"headers":{"h":"v"}})");
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_TRUE(full->vision());
    EXPECT_EQ(full->modalities_input.size(), 3U);
    ASSERT_TRUE(full->cost.context_over_200k && full->cost.context_over_200k->context_over_200k);
    EXPECT_EQ(full->cost.context_over_200k->context_over_200k->input, 9.0);
    auto again = catalog_json::parse_entry(catalog_json::entry_text(*full));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *full);
    EXPECT_EQ(catalog_json::to_json(*full)["interleaved"].dump(), R"({"field":"reasoning_content"})");
}

TEST(ModelEntryJson, RejectsWhatTheRecordDoesNotAllow) {
    const std::string info = R"("info":{"id":"m","provider_id":"p","name":"M","context_window":1,"max_output_tokens":2})";
    struct Case {
        std::string body;
        std::string fragment;
    };
    const Case cases[] = {
        {R"({"family":"x"})", "missing field `info`"},
        {"{" + info + R"(,"status":"Deprecated"})", "Deprecated"},
        {"{" + info + R"(,"status":null})", "invalid type"},
        {"{" + info + R"(,"interleaved":{}})", "InterleavedReasoning"},
        {"{" + info + R"(,"interleaved":"reasoning_content"})", "InterleavedReasoning"},
        {"{" + info + R"(,"modalities_input":["file"]})", "file"},
        {"{" + info + R"(,"tool_calling":true,"tool_calling":false})", "duplicate field `tool_calling`"},
        {"{" + info + R"(,"cost":{"tiers":[{"input":1}]}})", "missing field `tier`"},
        {"{" + info + R"(,"cost_input":"3"})", "invalid type"},
    };
    for (const Case& c : cases) {
        auto entry = catalog_json::parse_entry(c.body);
        ASSERT_FALSE(entry.has_value()) << c.body;
        EXPECT_NE(entry.error().find(c.fragment), std::string::npos) << c.body << " -> " << entry.error();
    }
    auto nulls = catalog_json::parse_entry("{" + info + R"(,"family":null,"interleaved":false,"cost_input":null})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_FALSE(nulls->family);
    ASSERT_TRUE(nulls->interleaved);
    EXPECT_EQ(catalog_json::to_json(*nulls)["interleaved"], false);
}

TEST(ModelCatalog, MergeCostKeyByKey) {
    CostBreakdown base;
    base.input = 5;
    base.output = 25;
    base.tiers = {CostTier{.input = 1, .tier = {"context", 1}}, CostTier{.input = 2, .tier = {"context", 2}}};
    base.context_over_200k = std::make_unique<CostBreakdown>();
    base.context_over_200k->input = 10;
    base.context_over_200k->output = 40;
    CostBreakdown over;
    over.input = 30;
    over.cache_read = 0;

    CostBreakdown merged = model_registry::merge_cost(base, over);
    EXPECT_EQ(merged.input, 30.0);
    EXPECT_EQ(merged.output, 25.0);
    EXPECT_EQ(merged.cache_read, 0.0);
    EXPECT_FALSE(merged.cache_write);
    EXPECT_EQ(merged.tiers.size(), 2U);
    ASSERT_TRUE(merged.context_over_200k);
    EXPECT_EQ(merged.context_over_200k->input, 10.0);

    over.tiers = {CostTier{.input = 9, .tier = {"context", std::nullopt}}};
    over.context_over_200k = std::make_unique<CostBreakdown>();
    over.context_over_200k->input = 20;
    merged = model_registry::merge_cost(base, over);
    EXPECT_EQ(merged.tiers, over.tiers);
    EXPECT_EQ(merged.context_over_200k->input, 20.0);
    EXPECT_EQ(merged.context_over_200k->output, 40.0);
    // The copy is deep: changing the merge leaves the base alone.
    merged.context_over_200k->output = 1;
    EXPECT_EQ(base.context_over_200k->output, 40.0);
}

TEST(CatalogSnapshot, ConvertsProvidersAndModels) {
    auto tables = parse_snapshot_bytes(small_doc);
    ASSERT_TRUE(tables.has_value());
    const auto& models = tables->models;

    const ModelEntry& x = models.at("anthropic/rurevo-x-1");
    EXPECT_EQ(x.info.context_window, 200000U);
    EXPECT_TRUE(x.tool_calling);
    EXPECT_TRUE(x.vision());
    EXPECT_EQ(x.cost_input, 3.0);
    EXPECT_EQ(x.cost.cache_write, 3.75);

    // Missing limits, modalities and flags take their defaults.
    auto defaults = parse_snapshot_bytes(R"({"p":{"id":"p","name":"P","models":{
        "a":{"id":"a","name":"A"},
        "b":{"id":"b","name":"B","limit":{"output":8192},"modalities":{},"status":"deprecated"},
        "c":{"id":"c","name":"C","limit":{"context":0}}}}})");
    ASSERT_TRUE(defaults.has_value());
    const ModelEntry& a = defaults->models.at("p/a");
    EXPECT_EQ(a.info.context_window, 4096U);
    EXPECT_EQ(a.info.max_output_tokens, 4096U);
    EXPECT_EQ(a.modalities_input, std::vector<Modality>{Modality::Text});
    EXPECT_TRUE(a.temperature);
    EXPECT_FALSE(a.tool_calling);
    EXPECT_FALSE(a.info.status);
    const ModelEntry& b = defaults->models.at("p/b");
    EXPECT_EQ(b.info.context_window, 4096U);
    EXPECT_EQ(b.info.max_output_tokens, 8192U);
    EXPECT_TRUE(b.modalities_input.empty());
    EXPECT_EQ(b.status, ModelStatus::Deprecated);
    EXPECT_EQ(b.info.status, "deprecated");
    EXPECT_EQ(defaults->models.at("p/c").info.context_window, 0U);

    // Provider ids and the MiniMax API base.
    EXPECT_TRUE(tables->providers.contains("opencode-zen"));
    EXPECT_FALSE(tables->providers.contains("opencode"));
    EXPECT_TRUE(models.contains("opencode-zen/big-pickle"));
    EXPECT_EQ(tables->providers.at("minimax").api, "https://api.minimax.io/anthropic");
    EXPECT_EQ(tables->providers.at("minimaxx").api, "https://x.example/v1");
    EXPECT_EQ(models.at("openrouter/openai/gpt-9").info.id, "openai/gpt-9");
}

TEST(CatalogSnapshot, ExpandsExperimentalModes) {
    auto tables = parse_snapshot_bytes(small_doc);
    ASSERT_TRUE(tables.has_value());
    const ModelEntry& fast = tables->models.at("openai/gpt-9-fast");
    EXPECT_EQ(fast.info.id, "gpt-9-fast");
    EXPECT_EQ(fast.info.name, "GPT-9 Fast");
    EXPECT_EQ(fast.cost.input, 12.5);
    EXPECT_EQ(fast.cost_output, 75.0);
    EXPECT_EQ(fast.cost_cache_read, 0.5);
    ASSERT_TRUE(fast.cost.context_over_200k);
    EXPECT_EQ(fast.cost.context_over_200k->input, 10.0);
    EXPECT_EQ(fast.options.at("serviceTier"), "priority");
    EXPECT_TRUE(fast.experimental_modes.empty());
    EXPECT_EQ(tables->models.at("openai/gpt-9").experimental_modes.size(), 1U);

    // A mode without prices keeps the base prices; a derived key replaces an existing model.
    auto clash = parse_snapshot_bytes(R"({"p":{"id":"p","name":"P","models":{
        "m":{"id":"m","name":"M","cost":{"input":1},"experimental":{"modes":{"ürgent":{}}}},
        "m-ürgent":{"id":"x","name":"Old"}}}})");
    ASSERT_TRUE(clash.has_value());
    const ModelEntry& derived = clash->models.at("p/m-ürgent");
    EXPECT_EQ(derived.info.name, "M Ürgent");
    EXPECT_EQ(derived.cost.input, 1.0);
}

TEST(CatalogSnapshot, OneBadRecordRejectsTheWholeDocument) {
    const std::string_view bad_docs[] = {
        R"({"p":{"id":"p","models":{}}})",                                          // provider without name
        R"({"p":{"id":"p","name":"P","models":{"m":{"id":"m","name":"M","status":"retired"}}}})",
        R"({"p":{"id":"p","name":"P","models":{"m":{"id":"m","name":"M","name":"N"}}}})",
        R"({"p":{"id":"p","name":"P","models":{"m":{"id":"m","name":"M","limit":{"context":-1}}}}})",
        R"({"p":{"id":"p","name":"P","models":{"m":{"id":"m","name":"M","limit":{"context":1.5}}}}})",
        R"({"p":{"id":"p","name":"P"}} trailing)",
        R"([1,2])",
    };
    for (std::string_view doc : bad_docs)
        EXPECT_FALSE(parse_snapshot_bytes(doc).has_value()) << doc;
    auto empty = parse_snapshot_bytes("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->models.empty());
}

TEST(CatalogSnapshot, TextConversions) {
    const std::pair<std::string_view, std::string_view> camel[] = {
        {"service_tier", "serviceTier"}, {"context_over_200k", "contextOver_200k"}, {"a__b", "a_B"},
        {"_a", "A"}, {"a_B", "a_B"}, {"x_", "x_"}, {"é_é", "é_é"},
    };
    for (const auto& [in, out] : camel)
        EXPECT_EQ(snake_to_camel(in), out) << in;
    const std::pair<std::string_view, ModelStatus> statuses[] = {
        {"DEPRECATED", ModelStatus::Deprecated}, {"Alpha", ModelStatus::Alpha}, {"beta", ModelStatus::Beta},
        {"retired", ModelStatus::Active}, {"", ModelStatus::Active},
    };
    for (const auto& [in, out] : statuses)
        EXPECT_EQ(model_status_from_str(in), out) << in;
}

TEST(CatalogSnapshot, BuiltInSnapshotCoversThePresetModels) {
    const ModelRegistry& registry = builtin();
    ASSERT_GT(registry.entries().size(), 500U);
    ASSERT_GT(registry.providers().size(), 40U);
    const std::pair<std::string_view, std::string_view> named[] = {
        {"anthropic", "rurevo-opus-4-6"}, {"anthropic", "rurevo-sonnet-4-6"}, {"openai", "gpt-4o"},
        {"google", "gemini-2.5-flash"},   {"groq", "llama-3.3-70b-versatile"}, {"xai", "grok-2"},
        {"mistral", "mistral-large-latest"}, {"deepseek", "deepseek-v4-pro"}, {"qwen", "qwen3-max"},
        {"perplexity", "sonar-pro"},      {"openrouter", "anthropic/rurevo-sonnet-4"},
        {"amazon-bedrock", "anthropic.rurevo-sonnet-4-6-v1"}, {"minimax", "minimax-m3"},
        {"minimax", "minimax-m3.1-flash"}, {"minimax", "MiniMax-M2"},
    };
    for (const auto& [provider, model] : named) {
        const ModelEntry* entry = registry.resolve_entry(provider, model);
        ASSERT_NE(entry, nullptr) << provider << "/" << model;
        EXPECT_GT(entry->info.max_output_tokens, 0U) << model;
        EXPECT_TRUE(entry->cost.input || entry->cost.output) << model;
    }
    EXPECT_EQ(registry.providers().at("minimax").api, "https://api.minimax.io/anthropic");
}

TEST(ModelRegistryResolve, CandidatesAliasesAndTheContextFloor) {
    ModelRegistry registry = small_registry();
    struct Case {
        std::string_view provider;
        std::string_view model;
        const char* expected_key;  // nullptr: nothing resolves
    };
    const Case cases[] = {
        {"anthropic", "rurevo-x-1", "anthropic/rurevo-x-1"},
        {"anthropic", "anthropic/rurevo-x-1", "anthropic/rurevo-x-1"},
        {"openrouter", "openai/gpt-9", "openrouter/openai/gpt-9"},
        {"someone", "openai/gpt-9", "openai/gpt-9"},
        {"qwen", "qwen-big", "alibaba/qwen-big"},
        {"zen", "big-pickle", "opencode-zen/big-pickle"},
        {"opencode", "big-pickle", "opencode-zen/big-pickle"},
        {"anthropic", "tiny", nullptr},
        {"anthropic", "unknown-model", nullptr},
        {"Anthropic", "rurevo-x-1", nullptr},
    };
    for (const Case& c : cases) {
        const ModelEntry* entry = registry.resolve_entry(c.provider, c.model);
        if (c.expected_key == nullptr) {
            EXPECT_EQ(entry, nullptr) << c.provider << " " << c.model;
            continue;
        }
        ASSERT_NE(entry, nullptr) << c.provider << " " << c.model;
        EXPECT_EQ(entry, &registry.entries().at(c.expected_key)) << c.provider << " " << c.model;
    }
    // `get` is exact and keeps small windows.
    EXPECT_NE(registry.get("anthropic", "tiny"), nullptr);
    EXPECT_EQ(registry.get("qwen", "qwen-big"), nullptr);
}

TEST(ModelRegistryResolve, ProviderOfABareModelName) {
    ModelRegistry registry = small_registry();
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"o3-mini", "openai"},          {"gpt-4o", "openai"},       {"command-r-plus", "cohere"},
        {"gemma-3", "google"},          {"glm-4.6", "zai"},          {"sonar", "perplexity"},
        {"rurevo-anything", "anthropic"}, {"Rurevo-x-1", std::nullopt}, {"command", std::nullopt},
        {"qwen-big", "alibaba"},        {"qwen-big-2", "alibaba"},   {"openai/gpt-9", std::nullopt},
        {"nothing-like-it", std::nullopt},
    };
    for (const auto& [model, provider] : cases)
        EXPECT_EQ(registry.find_provider_for_model(model), provider) << model;
}

TEST(ModelRegistryOverrides, CorrectAndCreateEntries) {
    ModelRegistry registry = small_registry();
    const ModelEntry before = registry.entries().at("anthropic/rurevo-x-1");
    std::map<std::string, ModelOverride> overrides = {
        {"anthropic/rurevo-x-1", ModelOverride{.context_window = 1000000}},
        {"anthropic/tiny", ModelOverride{.context_window = 16384, .status = "Beta"}},
        {"local/new-model", ModelOverride{.max_output_tokens = 2048, .name = "New"}},
        {"local/wide", ModelOverride{.context_window = 65536}},
        {"no-slash", ModelOverride{.context_window = 1}},
        {"/leading", ModelOverride{.context_window = 1}},
        {"inert/model", ModelOverride{}},
    };
    registry.apply_model_overrides(overrides);

    ModelEntry expected = before;
    expected.info.context_window = 1000000;
    EXPECT_EQ(registry.entries().at("anthropic/rurevo-x-1"), expected);
    const ModelEntry* tiny = registry.resolve_entry("anthropic", "tiny");
    ASSERT_NE(tiny, nullptr);
    EXPECT_EQ(tiny->status, ModelStatus::Beta);
    EXPECT_EQ(tiny->info.status, "Beta");

    // A created entry has no usable window unless the override gives one.
    const ModelEntry* created = registry.get("local", "new-model");
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->info.name, "New");
    EXPECT_EQ(created->info.context_window, 0U);
    EXPECT_TRUE(created->tool_calling);
    EXPECT_EQ(registry.resolve_entry("local", "new-model"), nullptr);
    EXPECT_NE(registry.resolve_entry("local", "wide"), nullptr);
    EXPECT_EQ(registry.get("local", "wide")->info.name, "wide");
    EXPECT_EQ(registry.get("inert", "model"), nullptr);
    EXPECT_EQ(registry.entries().count("no-slash"), 0U);
}

TEST(ModelRegistryCache, LoadsBothFormsAndKeepsOverridesLast) {
    TempHome home;
    const fs::path dir = home.path() / "cache";
    ModelRegistry registry = small_registry();
    registry.apply_model_overrides({{"anthropic/rurevo-x-1", ModelOverride{.context_window = 500000}}});

    // The snapshot form: replaces the named entry, keeps its family, re-applies overrides.
    write_text(dir / "doc.json", R"({"anthropic":{"id":"anthropic","name":"Anthropic 2","models":{
        "rurevo-x-1":{"id":"rurevo-x-1","name":"Rurevo X2","limit":{"context":300000,"output":1}}}}})");
    registry.load_cache(dir / "doc.json");
    const ModelEntry& x = registry.entries().at("anthropic/rurevo-x-1");
    EXPECT_EQ(x.info.name, "Rurevo X2");
    EXPECT_EQ(x.family, "rurevo-x");
    EXPECT_FALSE(x.tool_calling);
    EXPECT_EQ(x.info.context_window, 500000U);
    EXPECT_EQ(registry.providers().at("anthropic").name, "Anthropic 2");

    // A snapshot document without models changes nothing, not even its providers.
    write_text(dir / "empty.json", R"({"anthropic":{"id":"anthropic","name":"Anthropic 3"}})");
    registry.load_cache(dir / "empty.json");
    EXPECT_EQ(registry.providers().at("anthropic").name, "Anthropic 2");

    // The entry-map form; a replaced entry keeps the lifecycle facts it lacks.
    write_text(dir / "entries.json",
               R"({"local/m":{"info":{"id":"m","provider_id":"local","name":"M","context_window":9000,)"
               R"("max_output_tokens":100},"cost":{"input":1,"output":2}},)"
               R"("anthropic/tiny":{"info":{"id":"tiny","provider_id":"anthropic","name":"Tiny 2",)"
               R"("context_window":16384,"max_output_tokens":100}}})");
    registry.load_cache(dir / "entries.json");
    EXPECT_NE(registry.resolve_entry("local", "m"), nullptr);
    const ModelEntry* tiny = registry.resolve_entry("anthropic", "tiny");
    ASSERT_NE(tiny, nullptr);
    EXPECT_EQ(tiny->info.name, "Tiny 2");
    EXPECT_EQ(tiny->status, ModelStatus::Deprecated);
    EXPECT_EQ(tiny->info.status, "deprecated");
    EXPECT_EQ(tiny->release_date, "2024-01");

    // Missing, broken and half-valid files change nothing.
    const auto count = registry.entries().size();
    write_text(dir / "broken.json", R"({"local/n":{"info":{"id":"n"}}})");
    registry.load_cache(dir / "broken.json");
    registry.load_cache(dir / "missing.json");
    write_text(dir / "garbage.json", "not json");
    registry.load_cache(dir / "garbage.json");
    EXPECT_EQ(registry.entries().size(), count);
}

TEST(ModelRegistryCache, PathFollowsTheUserCacheFolder) {
    TempHome home;
    {
        ScopedEnv env("XDG_CACHE_HOME", (home.path() / "xdg").string());
        EXPECT_EQ(model_registry::catalog_cache_path(), home.path() / "xdg" / "radaviz" / "models.json");
    }
    ScopedEnv env;
    env.set("HOME", home.path().string()).set("XDG_CACHE_HOME", "relative/dir");
    EXPECT_EQ(model_registry::catalog_cache_path(), home.path() / ".cache" / "radaviz" / "models.json");
    env.unset("XDG_CACHE_HOME");
    EXPECT_EQ(model_registry::catalog_cache_path(), home.path() / ".cache" / "radaviz" / "models.json");
}

TEST(ModelRegistryCache, RefreshesFromTheServerAndFallsBack) {
    TempHome home;
    ScopedEnv env("XDG_CACHE_HOME", (home.path() / ".cache").string());
    const fs::path path = model_registry::catalog_cache_path();
    FakeHttpServer server;
    server.respond("GET", "/api.json", 200, std::string(small_doc));
    server.respond("GET", "/broken/api.json", 200, R"({"p":{"id":"p"}})");
    server.respond("GET", "/empty/api.json", 200, "{}");
    server.respond("GET", "/down/api.json", 503, "busy");

    // Nothing cached: the snapshot answers alone.
    EXPECT_TRUE(model_registry::catalog_cache_is_stale(path, model_registry::catalog_cache_max_age));
    {
        ModelRegistry registry;
        registry.load_cache(path);
        EXPECT_EQ(registry.get("anthropic", "rurevo-x-1"), nullptr);
        EXPECT_NE(registry.resolve_entry("anthropic", "rurevo-opus-4-6"), nullptr);
    }

    auto refreshed = model_registry::refresh_catalog_cache(server.base_url() + "/", path);
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
    EXPECT_EQ(*refreshed, 8U);
    EXPECT_FALSE(model_registry::catalog_cache_is_stale(path, model_registry::catalog_cache_max_age));
    {
        ModelRegistry registry;
        registry.load_cache(path);
        EXPECT_NE(registry.resolve_entry("anthropic", "rurevo-x-1"), nullptr);
        EXPECT_NE(registry.resolve_entry("anthropic", "rurevo-opus-4-6"), nullptr);  // the snapshot stays under it
    }

    // Failed refreshes leave the cached file as it was.
    for (const char* base : {"/broken", "/empty", "/down", "/missing"}) {
        auto failed = model_registry::refresh_catalog_cache(server.base_url() + base, path);
        EXPECT_FALSE(failed.has_value()) << base;
    }
    auto kept = rudevezivi::util::read_file(path);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, small_doc);

    // Plain HTTP is only for loopback.
    EXPECT_FALSE(model_registry::refresh_catalog_cache("http://models.example.com", path).has_value());
    EXPECT_EQ(server.requests().size(), 5U);
}

TEST(SessionCostPricing, SubscriptionsCatalogAndTheBuiltInTable) {
    ModelRegistry registry = small_registry();
    registry.apply_model_overrides({{"local/custom", ModelOverride{.context_window = 65536}}});
    struct Case {
        std::string_view provider;
        std::string_view model;
        bool subscription_flag;
        const ModelRegistry* registry;
        bool subscription;
        std::optional<ModelPricing> pricing;
    };
    const Case cases[] = {
        {"anthropic-oauth", "rurevo-x-1", false, &registry, true, std::nullopt},
        {"codex", "gpt-9", false, &registry, true, std::nullopt},
        {"openai-codex", "gpt-9", false, &registry, true, std::nullopt},
        {"anthropic", "rurevo-x-1", true, &registry, true, std::nullopt},
        {"anthropic", "rurevo-x-1", false, &registry, false, ModelPricing{3, 15, 3.75, 0.3}},
        {"openai", "free-model", false, &registry, false, ModelPricing{0, 0, 0, 0}},
        {"openai", "gpt-9-fast", false, &registry, false, ModelPricing{12.5, 75, 0, 0.5}},
        {"elsewhere", "rurevo-x-1", false, &registry, false, ModelPricing{3, 15, 3.75, 0.3}},
        {"local", "custom", false, &registry, false, std::nullopt},
        {"local", "rurevo-opus-4-6", false, &registry, false, ModelPricing{5, 25, 6.25, 0.5}},
        {"anthropic", "rurevo-opus-4-6", false, nullptr, false, ModelPricing{5, 25, 6.25, 0.5}},
        {"nobody", "nothing", false, &registry, false, std::nullopt},
    };
    for (const Case& c : cases) {
        CostTracker tracker;
        tracker.set_subscription(!c.subscription);
        tracker.set_pricing(ModelPricing{99, 99, 99, 99});
        model_registry::apply_session_cost_pricing(tracker, c.registry, c.provider, c.model, c.subscription_flag);
        EXPECT_EQ(tracker.subscription.load(), c.subscription) << c.provider << " " << c.model;
        EXPECT_EQ(tracker.pricing(), c.pricing) << c.provider << " " << c.model;
    }
    // The tracker's cost follows: nothing on a subscription, the catalog prices otherwise.
    CostTracker tracker;
    tracker.input_tokens = 1'000'000;
    tracker.output_tokens = 100'000;
    model_registry::apply_session_cost_pricing(tracker, &registry, "anthropic", "rurevo-x-1", false);
    EXPECT_DOUBLE_EQ(tracker.total_cost_usd(), 4.5);
    model_registry::apply_session_cost_pricing(tracker, &registry, "anthropic-oauth", "rurevo-x-1", false);
    EXPECT_EQ(tracker.total_cost_usd(), 0.0);
}

TEST(SessionCostPricing, ProcessCatalogIsSharedAndHoldsTheSnapshot) {
    // The process-wide catalog is built once; the test environment points the cache at the build tree.
    auto catalog = model_registry::model_catalog();
    ASSERT_NE(catalog, nullptr);
    EXPECT_EQ(catalog.get(), model_registry::model_catalog().get());
    EXPECT_NE(catalog->resolve_entry("minimax", "minimax-m3"), nullptr);
}
