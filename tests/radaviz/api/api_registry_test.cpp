// The provider registry and provider construction from the environment, the credential store and
// the configuration. Provider kinds of other libraries are stood in for by recording constructors.
#include "scoped_env.hpp"
#include "temp_home.hpp"

#include "radaviz/api/providers/minimax.hpp"
#include "radaviz/api/registry.hpp"
#include "radaviz/core/config.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace radaviz::api;
using radaviz::core::config::Config;
using radaviz::core::config::ProviderConfig;
using rudevezivi::test_support::ScopedEnv;
using rudevezivi::test_support::TempHome;

namespace {

// A provider that only knows its id and what it was built with.
class NamedProvider final : public LlmProvider {
public:
    NamedProvider(std::string id, std::string key = {}, std::string base = {})
        : id_(std::move(id)), key_(std::move(key)), base_(std::move(base)) {}
    const ProviderId& id() const override { return id_; }
    std::string_view name() const override { return id_.str(); }
    boost::asio::awaitable<ProviderResult<ProviderResponse>> create_message(ProviderRequest) const override {
        co_return ProviderResponse{};
    }
    boost::asio::awaitable<ProviderResult<ProviderStream>> create_message_stream(ProviderRequest) const override {
        co_return std::unexpected(ProviderError{id_, ProviderError::Other{}});
    }
    boost::asio::awaitable<ProviderResult<ProviderStatus>> health_check() const override { co_return ProviderStatus{}; }
    ProviderCapabilities capabilities() const override { return {}; }
    const std::string& key() const { return key_; }
    const std::string& base() const { return base_; }

private:
    ProviderId id_;
    std::string key_;
    std::string base_;
};

const NamedProvider* named(const SharedProvider& provider) { return dynamic_cast<const NamedProvider*>(provider.get()); }

// Installs stand-in constructors for one test and removes them afterwards.
struct StandInConstructors {
    ProviderConstructors previous = provider_constructors();
    StandInConstructors() {
        ProviderConstructors& make = provider_constructors();
        make.openai_compat = [](std::string_view preset, std::optional<std::string> key, std::optional<std::string> base) {
            return std::make_shared<NamedProvider>(std::string(preset), key.value_or("<env>"), base.value_or(""));
        };
        make.openai = [](std::string key, std::optional<std::string> base) {
            return std::make_shared<NamedProvider>("openai", std::move(key), base.value_or(""));
        };
        make.google = [](std::string key) { return std::make_shared<NamedProvider>("google", std::move(key)); };
        make.azure = [](std::string resource, std::string key) {
            return std::make_shared<NamedProvider>("azure", std::move(key), std::move(resource));
        };
        make.free = [](std::vector<FreeEntry> entries) {
            std::string ids;
            for (const FreeEntry& entry : entries)
                ids += std::string(entry.row.id) + ",";
            return std::make_shared<NamedProvider>("free", ids);
        };
    }
    ~StandInConstructors() { provider_constructors() = previous; }
};

// An environment without any provider variable.
struct CleanEnv {
    ScopedEnv env;
    CleanEnv() {
        for (const char* name : {"OPENAI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GENERATIVE_AI_API_KEY", "GITHUB_TOKEN",
                                 "GROQ_API_KEY", "MINIMAX_API_KEY", "MINIMAX_BASE_URL", "MISTRAL_API_KEY",
                                 "DASHSCOPE_API_KEY", "ANTHROPIC_API_KEY", "AZURE_RESOURCE_NAME", "AZURE_API_KEY",
                                 "OPENCODE_API_KEY", "RADAVIZ_HOME", "DEEPSEEK_API_KEY", "XAI_API_KEY"})
            env.unset(name);
    }
};

ClientConfig anthropic_config() {
    ClientConfig config = ClientConfig::defaults();
    config.api_key = "sk-ant";
    return config;
}

void store_credentials(const TempHome& home, std::string_view json_text) {
    ASSERT_TRUE(rudevezivi::util::write_file_atomic(home.path() / ".radaviz" / "auth.json", json_text).has_value());
}

}  // namespace

TEST(ProviderRegistry, RegistersGetsAndDefaults) {
    ProviderRegistry registry;
    EXPECT_EQ(registry.default_id().str(), "anthropic");
    EXPECT_EQ(registry.get("anthropic"), nullptr);

    auto first = std::make_shared<NamedProvider>("llama-cpp", "a");
    registry.register_provider(first);
    registry.register_provider(std::make_shared<NamedProvider>("llama-cpp", "b"));
    EXPECT_EQ(named(registry.get("llama-cpp"))->key(), "b");
    EXPECT_EQ(first.use_count(), 1);  // the replaced provider was released
    EXPECT_EQ(registry.get("llama-server"), registry.get("llama-cpp"));
    EXPECT_EQ(registry.get("llamacpp"), registry.get("llama-cpp"));
    EXPECT_EQ(registry.get("lmstudio"), nullptr);
    EXPECT_EQ(registry.get("Llama-cpp"), nullptr);
    registry.set_default("llamacpp");
    EXPECT_EQ(registry.default_id().str(), "llama-cpp");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(registry.set_default("groq"), "set_default: provider 'groq' is not registered");
}

TEST(ProviderRegistry, FromTheEnvironment) {
    TempHome home;
    CleanEnv clean;
    ScopedEnv env("RADAVIZ_HOME", (home.path() / ".radaviz").string());

    // Without keys: Anthropic and the local servers, built by the real preset constructors.
    const auto plain = ProviderRegistry::from_environment(anthropic_config());
    EXPECT_EQ(plain.ids(), (std::vector<std::string>{"anthropic", "llama-cpp", "lm-studio", "ollama"}));
    EXPECT_EQ(plain.get("ollama")->name(), "Ollama");

    StandInConstructors stand_ins;
    EXPECT_EQ(ProviderRegistry::from_environment(anthropic_config()).ids(),
              (std::vector<std::string>{"anthropic", "llama-cpp", "lm-studio", "ollama"}));

    clean.env.set("OPENAI_API_KEY", "").set("GROQ_API_KEY", "").set("MINIMAX_API_KEY", "mm").set("MISTRAL_API_KEY", "ms");
    ProviderRegistry registry = ProviderRegistry::from_environment(anthropic_config());
    EXPECT_EQ(registry.ids(), (std::vector<std::string>{"anthropic", "llama-cpp", "lm-studio", "minimax", "mistral",
                                                        "ollama", "openai"}));
    const auto* minimax = dynamic_cast<const MinimaxProvider*>(registry.get("minimax").get());
    ASSERT_NE(minimax, nullptr);
    EXPECT_EQ(minimax->api_key(), "mm");
}

TEST(ProviderRegistry, FromTheCredentialStoreAndTheConfiguration) {
    TempHome home;
    CleanEnv clean;
    clean.env.set("RADAVIZ_HOME", (home.path() / ".radaviz").string()).set("MISTRAL_API_KEY", "env-ms")
        .set("GROQ_API_KEY", "env-groq");
    store_credentials(home, R"({"credentials":{"deepseek":{"type":"api","key":"stored-ds"},)"
                            R"("minimax":{"type":"api","key":"stored-mm"}}})");
    StandInConstructors stand_ins;

    ProviderRegistry stored = ProviderRegistry::from_environment_with_auth_store(anthropic_config());
    EXPECT_EQ(named(stored.get("deepseek"))->key(), "stored-ds");
    EXPECT_NE(dynamic_cast<const MinimaxProvider*>(stored.get("minimax").get()), nullptr);

    Config config = Config::make_default();
    config.provider = "minimax";
    config.request_timeout_secs = 0;
    ProviderConfig minimax_entry;
    minimax_entry.api_key = "cfg-mm";
    minimax_entry.api_base = "http://127.0.0.1:9/mm/";
    minimax_entry.options["service_tier"] = "priority";
    config.provider_configs["minimax"] = minimax_entry;
    ProviderConfig mistral_entry;
    mistral_entry.api_key = "cfg-ms";
    mistral_entry.api_base = "https://mistral.example";
    config.provider_configs["mistral"] = mistral_entry;
    ProviderConfig groq_entry;
    groq_entry.enabled = false;
    config.provider_configs["groq"] = groq_entry;

    ProviderRegistry registry = ProviderRegistry::from_config(config, anthropic_config());
    EXPECT_EQ(request_timeout_secs(), 600U);
    EXPECT_EQ(registry.default_id().str(), "minimax");
    const auto* minimax = dynamic_cast<const MinimaxProvider*>(registry.get("minimax").get());
    ASSERT_NE(minimax, nullptr);
    EXPECT_EQ(minimax->api_key(), "cfg-mm");
    EXPECT_EQ(minimax->base_url(), "http://127.0.0.1:9/mm/");
    EXPECT_EQ(minimax->service_tier(), "priority");
    // A configured key replaces the environment's; a base URL reaches only the presets that take one.
    EXPECT_EQ(named(registry.get("mistral"))->key(), "cfg-ms");
    EXPECT_EQ(named(registry.get("mistral"))->base(), "");
    EXPECT_EQ(named(registry.get("groq"))->key(), "<env>");  // disabled entry: the environment's stays

    // A selected provider that cannot be built keeps the Anthropic default; so does an alias id.
    for (const char* selected : {"google", "alibaba"}) {
        Config other = Config::make_default();
        other.provider = selected;
        if (std::string_view(selected) == "alibaba")
            other.api_key = "qwen-key";
        ProviderRegistry built = ProviderRegistry::from_config(other, anthropic_config());
        EXPECT_EQ(built.default_id().str(), "anthropic") << selected;
        if (std::string_view(selected) == "alibaba") {
            EXPECT_EQ(named(built.get("qwen"))->key(), "qwen-key");
        }
    }
}

TEST(ProviderConstruction, ByIdKeyAndBaseUrl) {
    TempHome home;
    CleanEnv clean;
    clean.env.set("RADAVIZ_HOME", (home.path() / ".radaviz").string());
    StandInConstructors stand_ins;
    Config config = Config::make_default();
    auto entry = [&](const char* id, std::optional<std::string> key, std::optional<std::string> base) {
        ProviderConfig provider;
        provider.api_key = std::move(key);
        provider.api_base = std::move(base);
        config.provider_configs[id] = provider;
    };
    entry("groq", "g", "https://groq.example");
    entry("openai", std::nullopt, "https://oa.example/v1/v1/");
    entry("ollama", std::nullopt, "http://127.0.0.1:11434///");
    entry("llama-server", std::nullopt, std::nullopt);
    entry("deepseek", "d", "https://ds.example/v1///");

    struct Case {
        const char* id;
        const char* built_id;  // nullptr: nothing is built
        const char* key;
        const char* base;
    };
    const Case cases[] = {
        {"groq", "groq", "g", "https://groq.example/v1"},
        {"openai", "openai", "", "https://oa.example"},
        {"ollama", "ollama", "<env>", "http://127.0.0.1:11434/v1"},
        {"llama-server", "llama-cpp", "<env>", "http://127.0.0.1:8080/v1"},
        {"deepseek", "deepseek", "d", "https://ds.example/v1"},
        {"google", nullptr, nullptr, nullptr},
        {"anthropic", nullptr, nullptr, nullptr},
        {"Groq", nullptr, nullptr, nullptr},
        {"codex", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SharedProvider provider = registry::provider_from_config(config, c.id);
        if (c.built_id == nullptr) {
            EXPECT_EQ(provider, nullptr) << c.id;
            continue;
        }
        ASSERT_NE(named(provider), nullptr) << c.id;
        EXPECT_EQ(provider->id().str(), c.built_id) << c.id;
        EXPECT_EQ(named(provider)->key(), c.key) << c.id;
        EXPECT_EQ(named(provider)->base(), c.base) << c.id;
    }

    // Keys alone.
    EXPECT_EQ(registry::provider_from_key("azure", "k"), nullptr);
    EXPECT_EQ(registry::provider_from_key("amazon-bedrock", "k"), nullptr);
    EXPECT_EQ(named(registry::provider_from_key("zhipu", "z"))->id().str(), "zhipuai");
    EXPECT_EQ(named(registry::provider_from_key("vultr-ai", ""))->key(), "");
    EXPECT_EQ(registry::provider_from_key("anthropic", "sk")->id().str(), "anthropic");
    EXPECT_EQ(registry::provider_from_key("minimax", "k")->id().str(), "minimax");
    EXPECT_EQ(registry::provider_from_key("minimax", "k\r\nX-Injected: 1"), nullptr);

    // Azure needs a resource name from its entry or the environment.
    entry("azure", "az", std::nullopt);
    EXPECT_EQ(registry::provider_from_config(config, "azure"), nullptr);
    clean.env.set("AZURE_RESOURCE_NAME", "res");
    EXPECT_EQ(named(registry::provider_from_config(config, "azure"))->base(), "res");

    const std::pair<const char*, bool> known[] = {
        {"groq", true}, {"alibaba", true}, {"llama-server", true}, {"azure", true}, {"amazon-bedrock", true},
        {"openai-codex", true}, {"custom-openai", true}, {"Groq", false}, {"anthropic-oauth", false}, {"", false},
    };
    for (const auto& [id, expected] : known)
        EXPECT_EQ(registry::is_known_provider_id(id), expected) << id;
}

TEST(ProviderConstruction, FreeAndRuntimeProvidersFromStoredKeys) {
    TempHome home;
    CleanEnv clean;
    clean.env.set("RADAVIZ_HOME", (home.path() / ".radaviz").string());
    StandInConstructors stand_ins;

    EXPECT_EQ(registry::build_free_provider(), nullptr);
    store_credentials(home, R"({"credentials":{"opencode-go":{"type":"api","key":"oc"},"groq":{"type":"api","key":"   "},)"
                            R"("google":{"type":"api","key":"gk"},"mistral":{"type":"api","key":""}}})");
    SharedProvider free = registry::build_free_provider();
    ASSERT_NE(named(free), nullptr);
    EXPECT_EQ(named(free)->key(), "google,opencode-zen,");

    EXPECT_EQ(named(registry::runtime_provider_for("google"))->key(), "gk");
    EXPECT_EQ(registry::runtime_provider_for("mistral"), nullptr);
    EXPECT_EQ(registry::runtime_provider_for("lmstudio")->id().str(), "lm-studio");
    EXPECT_EQ(registry::runtime_provider_for("cohere"), nullptr);
}
