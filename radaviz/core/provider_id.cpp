#include "radaviz/core/provider_id.hpp"

#include <initializer_list>
#include <utility>

namespace radaviz::core::config {
namespace {

bool one_of(std::string_view id, std::initializer_list<std::string_view> ids) {
    for (std::string_view candidate : ids) {
        if (candidate == id)
            return true;
    }
    return false;
}

struct KeyVars {
    std::initializer_list<std::string_view> ids;
    std::initializer_list<std::string_view> vars;
};

const KeyVars key_vars[] = {
    {{"anthropic"}, {"ANTHROPIC_API_KEY"}},
    {{"openai"}, {"OPENAI_API_KEY"}},
    {{"google", "google-vertex"}, {"GOOGLE_API_KEY", "GOOGLE_GENERATIVE_AI_API_KEY"}},
    {{"github-copilot"}, {"GITHUB_TOKEN"}},
    {{"xai"}, {"XAI_API_KEY"}},
    {{"groq"}, {"GROQ_API_KEY"}},
    {{"cerebras"}, {"CEREBRAS_API_KEY"}},
    {{"sambanova"}, {"SAMBANOVA_API_KEY"}},
    {{"deepseek"}, {"DEEPSEEK_API_KEY"}},
    {{"mistral"}, {"MISTRAL_API_KEY"}},
    {{"openrouter"}, {"OPENROUTER_API_KEY"}},
    {{"togetherai", "together-ai"}, {"TOGETHER_API_KEY"}},
    {{"perplexity"}, {"PERPLEXITY_API_KEY"}},
    {{"cohere"}, {"COHERE_API_KEY"}},
    {{"deepinfra"}, {"DEEPINFRA_API_KEY"}},
    {{"azure"}, {"AZURE_API_KEY"}},
    {{"gitlab"}, {"GITLAB_TOKEN"}},
    {{"huggingface"}, {"HF_TOKEN"}},
    {{"nvidia"}, {"NVIDIA_API_KEY"}},
    {{"qwen", "alibaba"}, {"DASHSCOPE_API_KEY"}},
    {{"venice"}, {"VENICE_API_KEY"}},
    {{"moonshot", "moonshotai"}, {"MOONSHOT_API_KEY"}},
    {{"zhipu", "zhipuai"}, {"ZHIPU_API_KEY"}},
    {{"zai"}, {"ZAI_API_KEY"}},
    {{"siliconflow"}, {"SILICONFLOW_API_KEY"}},
    {{"nebius"}, {"NEBIUS_API_KEY"}},
    {{"novita"}, {"NOVITA_API_KEY"}},
    {{"minimax"}, {"MINIMAX_API_KEY"}},
    {{"ovhcloud"}, {"OVHCLOUD_API_KEY"}},
    {{"scaleway"}, {"SCALEWAY_API_KEY"}},
    {{"vultr", "vultr-ai"}, {"VULTR_API_KEY"}},
    {{"baseten"}, {"BASETEN_API_KEY"}},
    {{"friendli"}, {"FRIENDLI_TOKEN"}},
    {{"upstage"}, {"UPSTAGE_API_KEY"}},
    {{"stepfun"}, {"STEPFUN_API_KEY"}},
    {{"fireworks"}, {"FIREWORKS_API_KEY"}},
    {{"cloudflare", "cloudflare-ai-gateway", "cloudflare-workers-ai"}, {"CLOUDFLARE_API_TOKEN"}},
    {{"vercel"}, {"AI_GATEWAY_API_KEY"}},
    {{"helicone"}, {"HELICONE_API_KEY"}},
    {{"sap", "sap-ai-core"}, {"AICORE_SERVICE_KEY"}},
};

}  // namespace

std::string_view default_model_for_provider(std::optional<std::string_view> provider) {
    if (!provider)
        return default_model_id;
    std::string_view id = *provider;
    if (id == "xai")
        return "grok-2";
    if (id == "groq")
        return "llama-3.3-70b-versatile";
    if (one_of(id, {"qwen", "alibaba"}))
        return "qwen3-max";
    if (one_of(id, {"openai", "azure", "github-copilot"}))
        return "gpt-4o";
    if (id == "google")
        return "gemini-2.5-flash";
    if (id == "cohere")
        return "command-r-plus";
    if (id == "ollama")
        return "llama3.2";
    if (one_of(id, {"venice", "cerebras"}))
        return "llama-3.3-70b";
    if (id == "mistral")
        return "mistral-large-latest";
    if (id == "deepseek")
        return "deepseek-v4-pro";
    if (one_of(id, {"lmstudio", "llamacpp", "custom-openai"}))
        return "default";
    if (id == "deepinfra")
        return "meta-llama/Llama-3.3-70B-Instruct";
    if (id == "openrouter")
        return "anthropic/rurevo-sonnet-4";
    if (one_of(id, {"togetherai", "together-ai"}))
        return "meta-llama/Llama-3.3-70B-Instruct-Turbo";
    if (id == "perplexity")
        return "sonar-pro";
    if (id == "amazon-bedrock")
        return "anthropic.rurevo-sonnet-4-6-v1";
    return default_model_id;
}

std::vector<std::string_view> api_key_env_vars_for_provider(std::string_view provider) {
    for (const KeyVars& row : key_vars) {
        if (one_of(provider, row.ids))
            return std::vector<std::string_view>(row.vars);
    }
    return {};
}

std::optional<std::string_view> api_base_env_var_for_provider(std::string_view provider) {
    if (provider == "anthropic")
        return "ANTHROPIC_BASE_URL";
    if (provider == "openai")
        return "OPENAI_BASE_URL";
    if (provider == "minimax")
        return "MINIMAX_BASE_URL";
    if (provider == "ollama")
        return "OLLAMA_HOST";
    if (one_of(provider, {"lmstudio", "lm-studio"}))
        return "LM_STUDIO_HOST";
    if (one_of(provider, {"llamacpp", "llama-cpp", "llama-server"}))
        return "LLAMA_CPP_HOST";
    return std::nullopt;
}

std::optional<std::string_view> default_api_base_for_provider(std::string_view provider) {
    if (provider == "anthropic")
        return anthropic_public_api_base;
    if (provider == "openai")
        return "https://api.openai.com";
    if (provider == "minimax")
        return "https://api.minimax.io/anthropic";
    if (provider == "ollama")
        return "http://127.0.0.1:11434";
    if (one_of(provider, {"lmstudio", "lm-studio"}))
        return "http://127.0.0.1:1234";
    if (one_of(provider, {"llamacpp", "llama-cpp", "llama-server"}))
        return "http://127.0.0.1:8080";
    return std::nullopt;
}

}  // namespace radaviz::core::config
