#include "radaviz/query/provider_options.hpp"

#include "radaviz/api/effort_support.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace radaviz::query::provider_options {

namespace {

using core::EffortLevel;
using nlohmann::json;

constexpr std::array<std::string_view, 40> openai_compatible = {
    "xai",        "zai",        "groq",      "qwen",     "azure",     "zhipu",       "vultr",       "codex",
    "openai",     "venice",     "nvidia",    "nebius",   "novita",    "ollama",      "mistral",     "alibaba",
    "baseten",    "upstage",    "stepfun",   "deepseek", "cerebras",  "moonshot",    "ovhcloud",    "scaleway",
    "vultr-ai",   "friendli",   "lmstudio",  "llamacpp", "deepinfra", "sambanova",   "fireworks",   "lm-studio",
    "llama-cpp",  "openrouter", "togetherai", "perplexity", "together-ai", "huggingface", "siliconflow",
    "openai-codex"};

// Effort texts by level, the first column for an unset level; empty: no option.
using Row = std::array<std::string_view, 9>;
constexpr Row reasoning_effort = {"medium", "none", "minimal", "low", "medium", "high", "high", "high", "high"};
constexpr Row codex_reasoning_effort = {"medium", "none", "minimal", "low", "medium", "high", "xhigh", "xhigh", "xhigh"};
constexpr Row bedrock_effort = {"", "none", "minimal", "low", "medium", "high", "high", "high", "high"};
constexpr Row gemini3_level = {"high", "low", "minimal", "low", "medium", "high", "high", "high", "high"};
constexpr Row minimax_effort = {"", "low", "low", "low", "medium", "high", "xhigh", "max", "max"};

std::string_view text_of(const Row& row, std::optional<EffortLevel> effort) {
    return row[effort ? static_cast<std::size_t>(effort->value()) + 1 : 0];
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_codex(std::string_view provider) { return provider == "codex" || provider == "openai-codex"; }

}  // namespace

json build_provider_options(std::string_view provider, std::string_view model_id,
                            std::optional<EffortLevel> effort, bool thinking, std::uint32_t thinking_budget) {
    std::string model(model_id);
    std::transform(model.begin(), model.end(), model.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    json out = json::object();

    if (provider == "anthropic") {
        auto reasoning = api::effort_support::anthropic_reasoning(model, effort, thinking, thinking_budget);
        if (reasoning.effort)
            out["effort"] = *reasoning.effort;
    } else if (provider == "google") {
        if (contains(model, "gemini") && contains(model, "2.5")) {
            if (thinking)
                out["thinkingConfig"] = {{"includeThoughts", true}, {"thinkingBudget", thinking_budget}};
        } else if (contains(model, "gemini") && (contains(model, "3.") || contains(model, "gemini-3"))) {
            out["thinkingConfig"] = {{"includeThoughts", true},
                                     {"thinkingLevel", std::string(text_of(gemini3_level, effort))}};
        }
    } else if (provider == "github-copilot") {
        if (contains(model, "rurevo")) {
            out["thinking_budget"] = thinking ? thinking_budget : 4000U;
        } else if (model.starts_with("gpt-5") && !contains(model, "gpt-5-pro")) {
            out["reasoningEffort"] = std::string(text_of(reasoning_effort, effort));
            out["reasoningSummary"] = "auto";
            out["include"] = json::array({"reasoning.encrypted_content"});
            if (contains(model, "gpt-5.") && !contains(model, "codex") && !contains(model, "-chat"))
                out["textVerbosity"] = "low";
        }
    } else if (provider == "amazon-bedrock") {
        if (contains(model, "anthropic") || contains(model, "rurevo")) {
            if (thinking)
                out["reasoningConfig"] = {{"type", "enabled"}, {"budgetTokens", std::min<std::uint32_t>(thinking_budget, 31999)}};
        } else if (effort) {
            out["reasoningConfig"] = {{"type", "enabled"},
                                      {"maxReasoningEffort", std::string(text_of(bedrock_effort, effort))}};
        }
    } else if (provider == "minimax") {
        if (model == "minimax-m3.1-flash" && effort)
            out["effort"] = std::string(text_of(minimax_effort, effort));
    } else if (std::find(openai_compatible.begin(), openai_compatible.end(), provider) != openai_compatible.end()) {
        const bool reasoning_model =
            model.starts_with("gpt-5") || model.starts_with("o1") || model.starts_with("o3") || model.starts_with("o4");
        bool verbosity_added = false;
        if (reasoning_model) {
            out["reasoningEffort"] =
                std::string(text_of(is_codex(provider) ? codex_reasoning_effort : reasoning_effort, effort));
            if (is_codex(provider)) {
                out["reasoningSummary"] = "auto";
                out["include"] = json::array({"reasoning.encrypted_content"});
            }
            if (model.starts_with("gpt-5") && contains(model, "gpt-5.") && !contains(model, "codex") &&
                !contains(model, "-chat") && provider != "azure") {
                out["textVerbosity"] = "low";
                verbosity_added = true;
            }
        }
        if (provider == "deepseek" && verbosity_added) {
            const bool off = effort && (*effort == EffortLevel::None || *effort == EffortLevel::Low);
            const bool highest = effort && (*effort == EffortLevel::XHigh || *effort == EffortLevel::Max ||
                                            *effort == EffortLevel::Ultracode);
            if (off) {
                out["thinking"] = {{"type", "disabled"}};
                out.erase("reasoningEffort");
            } else {
                out["thinking"] = {{"type", "enabled"}};
                out["reasoningEffort"] = highest ? "max" : "high";
            }
        }
        if ((provider == "zai" || provider == "zhipu") && thinking)
            out["thinking"] = {{"type", "enabled"}, {"clear_thinking", false}};
        if (provider == "qwen" && thinking && !contains(model, "kimi-k2-thinking"))
            out["enable_thinking"] = true;
        if (provider == "openrouter") {
            out["usage"] = {{"include", true}};
            if (contains(model, "gemini-3"))
                out["reasoning"] = {{"effort", "high"}};
        }
    }
    if (out.empty())
        return nullptr;
    return out;
}

}  // namespace radaviz::query::provider_options
