#include "chat/provider_setup.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rudevezivi;
namespace rp = radaviz_provider;

TEST(ProviderSetup, NormalisesTheOpenAiBase) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  https://h.example/v1/  ", "https://h.example"},
        {"https://h.example/v1/v1", "https://h.example"},
        {"https://h.example//v1", "https://h.example/"},
        {"https://h.example/V1", "https://h.example/V1"},
        {"https://h.example/api", "https://h.example/api"},
        {"///", ""},
        {"   ", ""},
        {"/v1", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rp::normalize_openai_base(c.in), c.out) << c.in;
}

TEST(ProviderSetup, ProtocolSelectsTheRoute) {
    struct Case {
        const char* protocol;
        std::optional<std::string> base;
        std::optional<std::string> provider_id;  // none: the Anthropic route
        const char* client_base;
        std::optional<std::string> entry_base;
    } cases[] = {
        {"openai", std::nullopt, "openai", "https://api.anthropic.com", "https://api.openai.com"},
        {"openai", "http://127.0.0.1:9/v1/", "openai", "https://api.anthropic.com", "http://127.0.0.1:9"},
        {"OpenAI", "http://127.0.0.1:9", std::nullopt, "http://127.0.0.1:9", std::nullopt},
        {" openai", std::nullopt, std::nullopt, "https://api.anthropic.com", std::nullopt},
        {"anthropic", "   ", std::nullopt, "https://api.anthropic.com", std::nullopt},
        {"anthropic", "http://127.0.0.1:9/", std::nullopt, "http://127.0.0.1:9", std::nullopt},
        {"", "http://127.0.0.1:9", std::nullopt, "http://127.0.0.1:9", std::nullopt},
        {"deepseek", "http://127.0.0.1:9/v1/", "deepseek", "https://api.anthropic.com", "http://127.0.0.1:9/v1"},
        {"alibaba", std::nullopt, "qwen", "https://api.anthropic.com", std::nullopt},
        {"minimax", "http://127.0.0.1:9/anthropic", "minimax", "https://api.anthropic.com",
         "http://127.0.0.1:9/anthropic"},
        {"azure", "https://res.openai.azure.com", "azure", "https://api.anthropic.com", "https://res.openai.azure.com"},
        {"gemini", "http://127.0.0.1:9", "google", "https://api.anthropic.com", "http://127.0.0.1:9"},
        {"cohere", "http://127.0.0.1:9/", "cohere", "https://api.anthropic.com", "http://127.0.0.1:9"},
        {"copilot", std::nullopt, "github-copilot", "https://api.anthropic.com", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("protocol '") + c.protocol + "'");
        auto setup = rp::build_radaviz_provider_setup("", c.base, c.protocol, "medium");
        ASSERT_TRUE(setup) << setup.error();
        ASSERT_TRUE(setup->client);
        EXPECT_EQ(setup->client->config().api_base, c.client_base);
        EXPECT_EQ(setup->provider_id, c.provider_id);
        if (!c.provider_id) {
            EXPECT_FALSE(setup->registry);
            EXPECT_TRUE(setup->provider_entries.empty());
            EXPECT_EQ(rp::provider_key_for_protocol(c.protocol), "anthropic");
            continue;
        }
        ASSERT_TRUE(setup->registry);
        EXPECT_EQ(setup->registry->default_id().str(), *c.provider_id);
        ASSERT_TRUE(setup->registry->default_provider());
        ASSERT_EQ(setup->provider_entries.size(), 1u);
        EXPECT_EQ(setup->provider_entries.begin()->first, *c.provider_id);
        EXPECT_EQ(setup->provider_entries.begin()->second.api_base, c.entry_base);
        EXPECT_EQ(rp::provider_key_for_protocol(c.protocol), *c.provider_id);
    }
}

TEST(ProviderSetup, UnbuildableProvidersAndEffortNames) {
    auto azure = rp::build_radaviz_provider_setup("k", std::nullopt, "azure", "medium");
    ASSERT_FALSE(azure);
    EXPECT_TRUE(azure.error().starts_with("Failed to create AI client: ")) << azure.error();
    auto minimax = rp::build_radaviz_provider_setup("k\r\nX-Evil: 1", std::nullopt, "minimax", "medium");
    ASSERT_FALSE(minimax);
    EXPECT_TRUE(minimax.error().starts_with("Failed to create AI client: ")) << minimax.error();

    using E = radaviz::core::EffortLevel;
    const std::pair<const char*, E> efforts[] = {{"", E::Medium}, {"HIGH", E::High}, {"bogus", E::Medium},
                                                 {"ultracode", E::Ultracode}, {"none", E::None}};
    for (const auto& [name, level] : efforts) {
        auto setup = rp::build_radaviz_provider_setup("", std::nullopt, "anthropic", name);
        ASSERT_TRUE(setup);
        EXPECT_EQ(setup->effort, level) << name;
    }
}

TEST(ProviderSetup, ContextWindowsAndPricesComeFromTheCatalog) {
    const auto catalog = rp::model_catalog();
    // Known pair: the shared catalog itself, the same object each time.
    auto known = rp::context_window_registry("openai", "gpt-4o-mini");
    EXPECT_EQ(known, catalog);
    EXPECT_EQ(rp::context_window_registry("openai", "gpt-4o-mini"), known);

    // A provider that does not list the model, under a longer name: the catalog entry found by name
    // alone (after cutting "-custom") is filed under the pair asked for.
    auto cloned = rp::context_window_registry("my-gateway", "gpt-4o-mini-custom#effort=high");
    ASSERT_NE(cloned, catalog);
    const auto* entry = cloned->get("my-gateway", "gpt-4o-mini-custom#effort=high");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->info.context_window, 128000u);
    EXPECT_EQ(cloned, rp::context_window_registry("my-gateway", "gpt-4o-mini-custom#effort=high"));

    // Nothing close: the shared catalog, which does not know the model.
    auto unknown = rp::context_window_registry("my-gateway", "zzqx");
    EXPECT_EQ(unknown, catalog);

    auto priced = rp::new_priced_cost_tracker("openai", "gpt-4o-mini");
    ASSERT_TRUE(priced->pricing());
    EXPECT_DOUBLE_EQ(priced->pricing()->input, 0.15);
    EXPECT_DOUBLE_EQ(priced->pricing()->output, 0.6);
    EXPECT_FALSE(priced->subscription.load());
    for (const char* id : {"codex", "openai-codex", "anthropic-oauth"})
        EXPECT_TRUE(rp::new_priced_cost_tracker(id, "gpt-5")->subscription.load()) << id;
}

}  // namespace
