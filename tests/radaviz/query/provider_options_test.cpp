// Provider-specific request options by provider and model family.
#include "radaviz/query/provider_options.hpp"

#include <gtest/gtest.h>

using radaviz::core::EffortLevel;
using radaviz::query::provider_options::build_provider_options;
using nlohmann::json;

TEST(ProviderOptions, ByProviderAndModelFamily) {
    struct Case {
        const char* provider;
        const char* model;
        std::optional<EffortLevel> effort;
        bool thinking;
        std::uint32_t budget;
        const char* expected;  // JSON text; "null" for none
    };
    const Case cases[] = {
        {"openai", "GPT-5.1", std::nullopt, false, 0, R"({"reasoningEffort":"medium","textVerbosity":"low"})"},
        {"openai", "gpt-5", std::nullopt, false, 0, R"({"reasoningEffort":"medium"})"},
        {"openai", "gpt-5.1-chat-latest", EffortLevel::High, false, 0, R"({"reasoningEffort":"high"})"},
        {"openai", "gpt-5.1-codex", EffortLevel::XHigh, false, 0, R"({"reasoningEffort":"high"})"},
        {"azure", "gpt-5.1", std::nullopt, false, 0, R"({"reasoningEffort":"medium"})"},
        {"openai-codex", "gpt-5.1-codex-max", EffortLevel::Max, false, 0,
         R"({"include":["reasoning.encrypted_content"],"reasoningEffort":"xhigh","reasoningSummary":"auto"})"},
        {"openai", "gpt-5.1-codex-max", EffortLevel::Max, false, 0, R"({"reasoningEffort":"high"})"},
        {"openai", "o3-mini", EffortLevel::Low, false, 0, R"({"reasoningEffort":"low"})"},
        {"openai", "gpt-4o", EffortLevel::High, true, 1000, "null"},
        {"google", "gemini-2.5-pro", std::nullopt, true, 8192,
         R"({"thinkingConfig":{"includeThoughts":true,"thinkingBudget":8192}})"},
        {"google", "gemini-2.5-pro", std::nullopt, false, 8192, "null"},
        {"google", "gemini-3-pro-preview", std::nullopt, false, 0,
         R"({"thinkingConfig":{"includeThoughts":true,"thinkingLevel":"high"}})"},
        {"google", "gemini-3-pro-preview", EffortLevel::None, false, 0,
         R"({"thinkingConfig":{"includeThoughts":true,"thinkingLevel":"low"}})"},
        {"github-copilot", "rurevo-sonnet-4", std::nullopt, false, 0, R"({"thinking_budget":4000})"},
        {"github-copilot", "rurevo-sonnet-4", std::nullopt, true, 9000, R"({"thinking_budget":9000})"},
        {"github-copilot", "gpt-5-pro", EffortLevel::High, false, 0, "null"},
        {"github-copilot", "gpt-5.1", EffortLevel::Minimal, false, 0,
         R"({"include":["reasoning.encrypted_content"],"reasoningEffort":"minimal","reasoningSummary":"auto","textVerbosity":"low"})"},
        {"amazon-bedrock", "anthropic.rurevo-sonnet-4-6-v1", std::nullopt, true, 64000,
         R"({"reasoningConfig":{"budgetTokens":31999,"type":"enabled"}})"},
        {"amazon-bedrock", "amazon.nova-pro", std::nullopt, true, 64000, "null"},
        {"amazon-bedrock", "amazon.nova-pro", EffortLevel::Ultracode, false, 0,
         R"({"reasoningConfig":{"maxReasoningEffort":"high","type":"enabled"}})"},
        {"minimax", "MiniMax-M3.1-Flash", EffortLevel::XHigh, false, 0, R"({"effort":"xhigh"})"},
        {"minimax", "minimax-m3.1-flash", EffortLevel::None, false, 0, R"({"effort":"low"})"},
        {"minimax", "minimax-m3.1-flash", std::nullopt, false, 0, "null"},
        {"minimax", "minimax-m3", EffortLevel::Max, true, 8000, "null"},
        {"qwen", "kimi-k2-thinking", std::nullopt, true, 0, "null"},
        {"qwen", "qwen3-max", std::nullopt, true, 0, R"({"enable_thinking":true})"},
        {"zai", "glm-4.6", std::nullopt, true, 0, R"({"thinking":{"clear_thinking":false,"type":"enabled"}})"},
        {"openrouter", "anything", std::nullopt, false, 0, R"({"usage":{"include":true}})"},
        {"openrouter", "google/gemini-3-pro", std::nullopt, false, 0,
         R"({"reasoning":{"effort":"high"},"usage":{"include":true}})"},
        {"deepseek", "gpt-5.1", EffortLevel::Max, false, 0,
         R"({"reasoningEffort":"max","textVerbosity":"low","thinking":{"type":"enabled"}})"},
        {"deepseek", "deepseek-chat", EffortLevel::Max, true, 0, "null"},
        {"cohere", "command-r-plus", EffortLevel::High, true, 0, "null"},
        {"llama-server", "gpt-5.1", EffortLevel::High, true, 0, "null"},
        {"moonshotai", "kimi-k2", EffortLevel::High, true, 0, "null"},
        {"zhipuai", "glm-4.5", EffortLevel::High, true, 0, "null"},
        {"anthropic", "rurevo-opus-4-6", EffortLevel::High, true, 8000, R"({"effort":"high"})"},
        {"anthropic", "rurevo-sonnet-4-20250514", EffortLevel::High, true, 8000, "null"},
    };
    for (const Case& c : cases) {
        json options = build_provider_options(c.provider, c.model, c.effort, c.thinking, c.budget);
        EXPECT_EQ(options.dump(), c.expected) << c.provider << " " << c.model;
    }
}
