#include "radaviz/core/auth_store.hpp"
#include "radaviz/core/config.hpp"
#include "scoped_env.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include <fstream>

namespace radaviz::core::config {
namespace {

namespace fs = std::filesystem;
using testing_env::ScopedEnv;

constexpr const char* provider_variables[] = {
    "ANTHROPIC_API_KEY", "OPENAI_API_KEY",  "GROQ_API_KEY",   "OPENROUTER_API_KEY", "GOOGLE_API_KEY",
    "GOOGLE_GENERATIVE_AI_API_KEY", "GITHUB_TOKEN", "DASHSCOPE_API_KEY", "ANTHROPIC_BASE_URL", "OPENAI_BASE_URL",
    "MINIMAX_BASE_URL", "OLLAMA_HOST", "LM_STUDIO_HOST", "LLAMA_CPP_HOST", "XDG_CONFIG_HOME", "RDZ_TEST_A",
    "RDZ_TEST_B", "RDZ_TEST_C"};

// A temporary engine home and an environment without any provider variable.
class ResolutionTest : public testing::Test {
protected:
    ResolutionTest() {
        for (const char* name : provider_variables)
            env_.unset(name);
        env_.set("RADAVIZ_HOME", (home_.path() / "engine").string());
        fs::create_directories(home_.path() / "engine");
    }
    void write_auth(const std::string& text) { std::ofstream(home_.path() / "engine" / "auth.json") << text; }
    // One table case's surroundings: its variables set in `env`, and its credential file (none
    // when `auth_json` is empty).
    void arrange(ScopedEnv& env, const std::vector<std::pair<std::string, std::string>>& variables,
                 const std::string& auth_json) {
        for (const auto& [name, value] : variables)
            env.set(name, value);
        fs::remove(home_.path() / "engine" / "auth.json");
        if (!auth_json.empty())
            write_auth(auth_json);
    }

    rudevezivi::test_support::TempHome home_;
    ScopedEnv env_;
};

TEST_F(ResolutionTest, ProviderAndModel) {
    struct Case {
        std::optional<std::string> provider;
        std::optional<std::string> model;
        std::string selected;
        std::string effective;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "anthropic", "rurevo-opus-4-6"},
        {std::nullopt, "openrouter/meta/llama", "openrouter", "openrouter/meta/llama"},
        {std::nullopt, "/odd", "", "/odd"},
        {std::nullopt, "plain-model", "anthropic", "plain-model"},
        {"openai", std::nullopt, "openai", "gpt-4o"},
        {"OpenAI", std::nullopt, "OpenAI", "rurevo-opus-4-6"},
        {"lm-studio", std::nullopt, "lm-studio", "rurevo-opus-4-6"},
        {"lmstudio", std::nullopt, "lmstudio", "default"},
        {"together-ai", std::nullopt, "together-ai", "meta-llama/Llama-3.3-70B-Instruct-Turbo"},
        {"groq", "openrouter/x", "groq", "openrouter/x"},
        {"", std::nullopt, "", "rurevo-opus-4-6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.provider.value_or("<none>") << " " << c.model.value_or("<none>"));
        Config config;
        config.provider = c.provider;
        config.model = c.model;
        EXPECT_EQ(config.selected_provider_id(), c.selected);
        EXPECT_EQ(config.effective_model(), c.effective);
    }
}

TEST_F(ResolutionTest, ApiKeyPrecedence) {
    struct Case {
        const char* name;
        std::function<void(Config&)> configure;
        std::vector<std::pair<std::string, std::string>> env;
        std::string auth_json;  // empty: no file
        std::string provider;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"NothingAnywhere", [](Config&) {}, {}, "", "anthropic", std::nullopt},
        {"EnvironmentVariable", [](Config&) {}, {{"ANTHROPIC_API_KEY", "env-key"}}, "", "anthropic", "env-key"},
        {"EmptyVariableIsUnset", [](Config&) {}, {{"ANTHROPIC_API_KEY", ""}}, "", "anthropic", std::nullopt},
        {"CredentialStoreLast", [](Config&) {}, {},
         R"({"credentials":{"anthropic":{"type":"api","key":"stored"}}})", "anthropic", "stored"},
        {"VariableBeforeStore", [](Config&) {}, {{"ANTHROPIC_API_KEY", "env-key"}},
         R"({"credentials":{"anthropic":{"type":"api","key":"stored"}}})", "anthropic", "env-key"},
        {"ConfigKeyWinsForSelected",
         [](Config& c) {
             c.provider = "openai";
             c.api_key = "config-key";
             c.provider_configs["openai"].api_key = "entry-key";
         },
         {{"OPENAI_API_KEY", "env-key"}}, "", "openai", "config-key"},
        {"ConfigKeyNotForOthers", [](Config& c) { c.api_key = "config-key"; }, {{"OPENAI_API_KEY", "env-key"}}, "",
         "openai", "env-key"},
        {"EntryBeforeVariable", [](Config& c) { c.provider_configs["groq"].api_key = "entry-key"; },
         {{"GROQ_API_KEY", "env-key"}}, "", "groq", "entry-key"},
        {"DisabledEntryStopsEverything",
         [](Config& c) {
             c.provider_configs["groq"].enabled = false;
             c.provider_configs["groq"].api_key = "entry-key";
         },
         {{"GROQ_API_KEY", "env-key"}}, R"({"credentials":{"groq":{"type":"api","key":"stored"}}})", "groq",
         std::nullopt},
        {"SecondGoogleVariable", [](Config&) {}, {{"GOOGLE_GENERATIVE_AI_API_KEY", "g2"}}, "", "google", "g2"},
        {"ReferenceToUnsetVariableIsEmpty", [](Config& c) { c.api_key = "{env:RDZ_TEST_A}"; },
         {{"ANTHROPIC_API_KEY", "env-key"}}, "", "anthropic", ""},
        {"ReferenceSubstituted", [](Config& c) { c.provider_configs["openai"].api_key = "sk-{env:RDZ_TEST_A}"; },
         {{"RDZ_TEST_A", "123"}}, "", "openai", "sk-123"},
        {"CaseMattersForIds", [](Config&) {}, {{"OPENAI_API_KEY", "env-key"}}, "", "OpenAI", std::nullopt},
        {"CorruptStoreIsEmpty", [](Config&) {}, {}, R"({"credentials":{"anthropic":{"type":"api"}}})", "anthropic",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        arrange(env, c.env, c.auth_json);
        Config config;
        c.configure(config);
        EXPECT_EQ(config.resolve_provider_api_key(c.provider), c.want);
    }
}

TEST_F(ResolutionTest, AnthropicKeyForSubAgents) {
    Config config;
    config.provider = "openai";
    config.provider_configs["anthropic"].enabled = false;
    config.provider_configs["anthropic"].api_key = "entry-key";
    EXPECT_EQ(config.resolve_anthropic_api_key(), "entry-key");  // the switch is not consulted
    config.api_key = "config-key";
    EXPECT_EQ(config.resolve_anthropic_api_key(), "config-key");

    Config bare;
    write_auth(R"({"credentials":{"anthropic":{"type":"api","key":"stored"}}})");
    EXPECT_EQ(bare.resolve_anthropic_api_key(), std::nullopt);  // the store is not consulted
    env_.set("ANTHROPIC_API_KEY", "env-key");
    EXPECT_EQ(bare.resolve_anthropic_api_key(), "env-key");
}

TEST_F(ResolutionTest, BaseUrlPrecedence) {
    struct Case {
        const char* name;
        std::function<void(Config&)> configure;
        std::vector<std::pair<std::string, std::string>> env;
        std::string provider;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"BuiltIn", [](Config&) {}, {}, "anthropic", "https://api.anthropic.com"},
        {"Variable", [](Config&) {}, {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}}, "anthropic", "http://127.0.0.1:9"},
        {"EntryFirst", [](Config& c) { c.provider_configs["ollama"].api_base = "http://gpu:11434"; },
         {{"OLLAMA_HOST", "http://other"}}, "ollama", "http://gpu:11434"},
        {"LocalServer", [](Config&) {}, {}, "lm-studio", "http://127.0.0.1:1234"},
        {"LocalServerVariable", [](Config&) {}, {{"LM_STUDIO_HOST", "http://box:1"}}, "lmstudio", "http://box:1"},
        {"DisabledEntry", [](Config& c) { c.provider_configs["ollama"].enabled = false; },
         {{"OLLAMA_HOST", "http://other"}}, "ollama", std::nullopt},
        {"NoBase", [](Config&) {}, {}, "groq", std::nullopt},
        {"Substituted", [](Config& c) { c.provider_configs["x"].api_base = "http://{env:RDZ_TEST_A}/v1"; },
         {{"RDZ_TEST_A", "host"}}, "x", "http://host/v1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        for (const auto& [name, value] : c.env)
            env.set(name, value);
        Config config;
        c.configure(config);
        EXPECT_EQ(config.resolve_provider_api_base(c.provider), c.want);
    }

    Config groq;
    groq.provider = "groq";  // no base of its own: the Anthropic base serves
    EXPECT_EQ(groq.resolve_api_base(), "https://api.anthropic.com");
    groq.provider_configs["anthropic"].enabled = false;
    EXPECT_EQ(groq.resolve_api_base(), "https://api.anthropic.com");
    EXPECT_EQ(groq.resolve_anthropic_api_base(), "https://api.anthropic.com");
}

TEST_F(ResolutionTest, RequestTimeout) {
    struct Case {
        std::optional<std::uint64_t> entry;
        std::optional<std::uint64_t> global;
        bool entry_enabled;
        std::uint64_t want;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, 600}, {0, 90, true, 90}, {0, 0, true, 600},
        {30, 90, true, 30},                      {30, 90, false, 30}, {std::nullopt, 45, true, 45},
    };
    for (const auto& c : cases) {
        Config config;
        config.request_timeout_secs = c.global;
        config.provider_configs["ollama"].request_timeout_secs = c.entry;
        config.provider_configs["ollama"].enabled = c.entry_enabled;
        EXPECT_EQ(config.resolve_request_timeout_secs("ollama"), c.want);
    }
}

TEST_F(ResolutionTest, EnvironmentReferences) {
    env_.set("RDZ_TEST_A", "alpha").set("RDZ_TEST_B", "{env:RDZ_TEST_C}").set("RDZ_TEST_C", "gamma");
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"{env:RDZ_TEST_A}x{env:RDZ_UNSET_VAR}", "alphax"},
        {"{env:RDZ_TEST_B}/{env:RDZ_TEST_C}", "gamma/gamma"},
        {"key-{env:RDZ_TEST_A", "key-{env:RDZ_TEST_A"},
        {"{env:RDZ_TEST_A {env:RDZ_TEST_C}}", "}"},
        {"no references", "no references"},
        {"{env:}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(substitute_env_vars(c.text), c.want);
    }
    env_.set("RDZ_TEST_A", "x{env:RDZ_TEST_A}");  // refers to itself: must stop
    EXPECT_FALSE(substitute_env_vars("{env:RDZ_TEST_A}").empty());
}

TEST_F(ResolutionTest, EffortAndOutputStyle) {
    Config config;
    EXPECT_EQ(config.effective_effort_level(), std::nullopt);
    EXPECT_EQ(config.effective_output_style(), OutputStyle::Default);
    EXPECT_EQ(config.resolve_output_style_prompt(), std::nullopt);  // "default" has an empty prompt

    config.effort = "extra-high";
    EXPECT_EQ(config.effective_effort_level(), EffortLevel::XHigh);
    config.effort = "bogus";
    EXPECT_EQ(config.effective_effort_level(), std::nullopt);

    config.output_style = "Concise";
    EXPECT_EQ(config.effective_output_style(), OutputStyle::Concise);
    EXPECT_EQ(config.resolve_output_style_prompt(), std::nullopt);
    fs::create_directories(home_.path() / "engine" / "output-styles");
    std::ofstream(home_.path() / "engine" / "output-styles" / "Concise.md") << "# Mine\nShort.\n\n  Be brief.  \n";
    EXPECT_EQ(config.resolve_output_style_prompt(), "Be brief.");
    config.output_style = "concise";
    EXPECT_EQ(config.resolve_output_style_prompt(),
              "Be maximally concise. Skip preamble, summaries, and filler. Lead with the answer.");
}

TEST_F(ResolutionTest, CredentialStore) {
    struct Case {
        const char* name;
        std::string auth_json;
        std::vector<std::pair<std::string, std::string>> env;
        std::string provider;
        std::optional<std::string> want;
    };
    const std::string copilot = R"({"credentials":{"github-copilot":{"expires":1,"type":"oauth","access":"A","refresh":"R"}}})";
    const Case cases[] = {
        {"ApiKeyKeptWithSpaces", R"({"credentials":{"openai":{"type":"api","key":" k "}}})", {}, "openai", " k "},
        {"EmptyKeyFallsBack", R"({"credentials":{"groq":{"type":"api","key":""}}})", {{"GROQ_API_KEY", "g"}}, "groq",
         "g"},
        {"OAuthOnlyForCopilot", R"({"credentials":{"anthropic":{"type":"oauth","access":"a","refresh":"r","expires":0}}})",
         {}, "anthropic", std::nullopt},
        {"CopilotRefreshFirst", copilot, {}, "github-copilot", "R"},
        {"CopilotAccessNext",
         R"({"credentials":{"github-copilot":{"type":"oauth","access":"A","refresh":"","expires":0}}})", {},
         "github-copilot", "A"},
        {"CopilotVariableLast",
         R"({"credentials":{"github-copilot":{"type":"oauth","access":"","refresh":"","expires":0}}})",
         {{"GITHUB_TOKEN", "T"}}, "github-copilot", "T"},
        {"OllamaNeedsStoredKey", "", {{"OLLAMA_HOST", "x"}}, "ollama", std::nullopt},
        {"OllamaStoredKey", R"({"credentials":{"ollama":{"type":"api","key":"o"}}})", {}, "ollama", "o"},
        {"OneBadEntryEmptiesStore",
         R"({"credentials":{"openai":{"type":"api","key":"k"},"x":{"type":"bearer"}}})", {}, "openai", std::nullopt},
        {"NegativeExpiresIsCorrupt",
         R"({"credentials":{"github-copilot":{"type":"oauth","access":"A","refresh":"R","expires":-1}}})", {},
         "github-copilot", std::nullopt},
        {"MissingCredentials", "{}", {}, "openai", std::nullopt},
        {"QwenAndAlibabaShareAVariable", "", {{"DASHSCOPE_API_KEY", "d"}}, "alibaba", "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        arrange(env, c.env, c.auth_json);
        EXPECT_EQ(AuthStore::load().api_key_for(c.provider), c.want);
    }
    auto missing = AuthStore::parse("{}");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("missing field `credentials`"), std::string::npos);
}

TEST_F(ResolutionTest, CorruptCredentialFileWarningQuotesNoValues) {
    std::ostringstream log;
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
    write_auth(R"({"credentials":{"openai":{"type":"api","key":"sk-live-1"},"copilot":{"type":"oauth","access":"a","refresh":"r","expires":"ghu_SECRET"},"x":{"type":"tok_SECRET2"}}})");
    EXPECT_TRUE(AuthStore::load().credentials.empty());
    write_auth(R"({"credentials":{"x":{"type":"tok_SECRET3"}}})");
    EXPECT_TRUE(AuthStore::load().credentials.empty());
    spdlog::set_default_logger(previous);
    EXPECT_NE(log.str().find("is corrupt (invalid type: string \"<redacted>\", expected u64"), std::string::npos)
        << log.str();
    EXPECT_NE(log.str().find("unknown variant `<redacted>`, expected `api` or `oauth`"), std::string::npos);
    EXPECT_EQ(log.str().find("SECRET"), std::string::npos);
    EXPECT_EQ(log.str().find("sk-live"), std::string::npos);
}

TEST(ProviderIdTest, FormatsTheTextAlone) {
    EXPECT_EQ(fmt::format("[{:>12}]", ProviderId("openai")), "[openai]");
    EXPECT_EQ(fmt::format("{:*<3}", ProviderId("anthropic")), "anthropic");
}

}  // namespace
}  // namespace radaviz::core::config
