// The hints a turn without a usable credential ends with.
#include "radaviz/api/client.hpp"
#include "radaviz/query/credentials.hpp"

#include <gtest/gtest.h>

namespace {

using radaviz::query::credentials::missing_provider_message;

TEST(Credentials, ProviderAndModelHints) {
    const std::string generic = "Set the appropriate API key environment variable or use `radaviz auth login`.";
    const std::vector<std::pair<std::string, std::string>> providers = {
        {"openai", "Set OPENAI_API_KEY or run `radaviz auth login --provider openai`."},
        {"google", "Set GOOGLE_API_KEY or run `radaviz auth login --provider google`."},
        {"github-copilot", "Reconnect GitHub Copilot via /connect, or set GITHUB_TOKEN."},
        {"deepseek", "Set DEEPSEEK_API_KEY."},
        {"OpenAI", generic},
        {"azure", generic},
    };
    for (const auto& [id, hint] : providers)
        EXPECT_EQ(missing_provider_message(id, "gpt-4o"), "No API key for provider '" + id + "' (model 'gpt-4o'). " + hint);

    const std::string anthropic = "Set ANTHROPIC_API_KEY, run `radaviz auth login`, or use --provider to select a "
                                  "different provider (e.g. --provider openai).";
    const std::vector<std::pair<std::string, std::string>> models = {
        {"o1-mini", "Model 'o1-mini' is an OpenAI model. Use `--provider openai` or set OPENAI_API_KEY."},
        {"o2", anthropic},
        {"gpt4", anthropic},
        {"Gemini-Pro", anthropic},
        {"codestral-latest", "Model 'codestral-latest' is a Mistral model. Use `--provider mistral` or set MISTRAL_API_KEY."},
        {"llama3.1", "Model 'llama3.1' looks like a Llama model. Use `--provider groq` or `--provider ollama` for local."},
    };
    for (const auto& [model, hint] : models)
        EXPECT_EQ(radaviz::api::missing_key_message(model, false), "No API key for the selected model. " + hint);
}

}  // namespace
