#include "radaviz/api/providers/openai_compat_providers.hpp"

#include "radaviz/core/config.hpp"
#include "radaviz/core/env.hpp"

#include <string>

namespace radaviz::api::openai_compat_providers {

namespace {

struct Hosted {
    std::string_view id;
    std::string_view name;
    std::string_view key_var;
    std::string_view base_url;
};

OpenAiCompatProvider hosted(const Hosted& row) {
    OpenAiCompatProvider provider{std::string(row.id), std::string(row.name), std::string(row.base_url)};
    if (auto key = core::env_nonempty(std::string(row.key_var)))
        provider = std::move(provider).with_api_key(std::move(*key));
    return provider;
}

core::config::Settings engine_settings() {
    auto loaded = core::config::Settings::load_sync();
    return loaded ? std::move(*loaded) : core::config::Settings::make_default();
}

// The `api_base` of a provider_configs entry when it is not blank.
std::optional<std::string> configured_base(const core::config::Settings& settings, const std::string& id) {
    const auto& configs = settings.config.provider_configs;
    auto it = configs.find(id);
    if (it == configs.end() || !it->second.api_base)
        return std::nullopt;
    const std::string& base = *it->second.api_base;
    if (base.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
        return std::nullopt;
    return base;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

OpenAiCompatProvider baseten() { return hosted({"baseten", "Baseten", "BASETEN_API_KEY", "https://inference.baseten.co/v1"}); }

OpenAiCompatProvider cerebras() {
    auto p = hosted({"cerebras", "Cerebras", "CEREBRAS_API_KEY", "https://api.cerebras.ai/v1"});
    p.quirks.stream_usage = true;
    return p;
}

OpenAiCompatProvider crof() {
    auto p = hosted({"crof", "crof.ai", "CROF_API_KEY", "https://crof.ai/v1"});
    p.quirks.stream_usage = true;
    return p;
}

OpenAiCompatProvider deepinfra() {
    return hosted({"deepinfra", "DeepInfra", "DEEPINFRA_API_KEY", "https://api.deepinfra.com/v1/openai"});
}

OpenAiCompatProvider deepseek() {
    auto p = hosted({"deepseek", "DeepSeek", "DEEPSEEK_API_KEY", "https://api.deepseek.com/v1"});
    p.quirks.reasoning_field = "reasoning_content";
    p.quirks.stream_usage = true;
    p.quirks.reasoning_in_tool_turns = true;
    p.quirks.force_dsml = true;
    p.quirks.context_overflow_phrases = {"maximum context length is"};
    return p;
}

OpenAiCompatProvider fireworks() {
    return hosted({"fireworks", "Fireworks AI", "FIREWORKS_API_KEY", "https://api.fireworks.ai/inference/v1"});
}

OpenAiCompatProvider friendli() {
    return hosted({"friendli", "Friendli", "FRIENDLI_TOKEN", "https://api.friendli.ai/serverless/v1"});
}

OpenAiCompatProvider groq() {
    auto p = hosted({"groq", "Groq", "GROQ_API_KEY", "https://api.groq.com/openai/v1"});
    p.quirks.stream_usage = true;
    p.quirks.context_overflow_phrases = {"reduce the length of the messages"};
    return p;
}

OpenAiCompatProvider huggingface() {
    return hosted({"huggingface", "Hugging Face", "HF_TOKEN", "https://router.huggingface.co/v1"});
}

OpenAiCompatProvider mistral() {
    auto p = hosted({"mistral", "Mistral AI", "MISTRAL_API_KEY", "https://api.mistral.ai/v1"});
    p.quirks.tool_id_length = 9;
    p.quirks.alphanumeric_tool_ids = true;
    p.quirks.stream_usage = true;
    p.quirks.assistant_after_tool = true;
    p.quirks.context_overflow_phrases = {"too large for model with"};
    return p;
}

OpenAiCompatProvider moonshot() {
    return hosted({"moonshotai", "Moonshot AI", "MOONSHOT_API_KEY", "https://api.moonshot.ai/v1"});
}

OpenAiCompatProvider nebius() { return hosted({"nebius", "Nebius", "NEBIUS_API_KEY", "https://api.studio.nebius.com/v1"}); }

OpenAiCompatProvider neuralwatt() {
    auto p = hosted({"neuralwatt", "NeuralWatt", "NEURALWATT_API_KEY", "https://api.neuralwatt.com/v1"});
    p.quirks.stream_usage = true;
    return p;
}

OpenAiCompatProvider novita() { return hosted({"novita", "Novita", "NOVITA_API_KEY", "https://api.novita.ai/v3/openai"}); }

OpenAiCompatProvider nvidia() {
    return hosted({"nvidia", "Nvidia", "NVIDIA_API_KEY", "https://integrate.api.nvidia.com/v1"});
}

OpenAiCompatProvider opencode_go() {
    auto p = hosted({"opencode-go", "OpenCode Go", "OPENCODE_API_KEY", "https://opencode.ai/zen/go/v1"});
    p.quirks.stream_usage = true;
    return p;
}

OpenAiCompatProvider opencode_zen() {
    auto p = hosted({"opencode-zen", "OpenCode Zen", "OPENCODE_API_KEY", "https://opencode.ai/zen/v1"});
    p.quirks.stream_usage = true;
    return p;
}

OpenAiCompatProvider openrouter() {
    auto p = hosted({"openrouter", "OpenRouter", "OPENROUTER_API_KEY", "https://openrouter.ai/api/v1"})
                 .with_header("HTTP-Referer", std::string(engine_home_page))
                 .with_header("X-Title", "Radaviz");
    p.quirks.stream_usage = true;
    return p;
}

OpenAiCompatProvider ovhcloud() {
    return hosted({"ovhcloud", "OVHcloud", "OVHCLOUD_API_KEY", "https://oai.endpoints.kepler.ai.cloud.ovh.net/v1"});
}

OpenAiCompatProvider perplexity() {
    auto p = hosted({"perplexity", "Perplexity", "PERPLEXITY_API_KEY", "https://api.perplexity.ai"});
    p.quirks.stream_usage = true;
    return p;
}

OpenAiCompatProvider qwen() {
    auto p = hosted({"qwen", "Qwen (Alibaba)", "DASHSCOPE_API_KEY", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1"});
    p.quirks.default_temperature = 0.55;
    return p;
}

OpenAiCompatProvider routing() {
    auto p = hosted({"routing", "routing.run", "ROUTING_API_KEY", "https://api.routing.run/v1"});
    p.quirks.stream_usage = true;
    return p;
}

OpenAiCompatProvider sambanova() {
    return hosted({"sambanova", "SambaNova", "SAMBANOVA_API_KEY", "https://api.sambanova.ai/v1"});
}

OpenAiCompatProvider scaleway() { return hosted({"scaleway", "Scaleway", "SCALEWAY_API_KEY", "https://api.scaleway.ai/v1"}); }

OpenAiCompatProvider siliconflow() {
    return hosted({"siliconflow", "SiliconFlow", "SILICONFLOW_API_KEY", "https://api.siliconflow.com/v1"});
}

OpenAiCompatProvider stepfun() { return hosted({"stepfun", "StepFun", "STEPFUN_API_KEY", "https://api.stepfun.com/v1"}); }

OpenAiCompatProvider synthetic() {
    auto p = hosted({"synthetic", "synthetic.new", "SYNTHETIC_API_KEY", "https://api.synthetic.new/openai/v1"});
    p.quirks.stream_usage = true;
    return p;
}

OpenAiCompatProvider together_ai() {
    auto p = hosted({"together-ai", "Together AI", "TOGETHER_API_KEY", "https://api.together.xyz/v1"});
    p.quirks.stream_usage = true;
    return p;
}

OpenAiCompatProvider upstage() { return hosted({"upstage", "Upstage", "UPSTAGE_API_KEY", "https://api.upstage.ai/v1/solar"}); }

OpenAiCompatProvider venice() { return hosted({"venice", "Venice AI", "VENICE_API_KEY", "https://api.venice.ai/api/v1"}); }

OpenAiCompatProvider vultr_ai() { return hosted({"vultr", "Vultr", "VULTR_API_KEY", "https://api.vultrinference.com/v1"}); }

OpenAiCompatProvider xai() {
    auto p = hosted({"xai", "xAI (Grok)", "XAI_API_KEY", "https://api.x.ai/v1"});
    p.quirks.context_overflow_phrases = {"maximum prompt length is"};
    return p;
}

OpenAiCompatProvider zai() { return hosted({"zai", "z.ai", "ZAI_API_KEY", "https://api.z.ai/api/coding/paas/v4"}); }

OpenAiCompatProvider zhipu() { return hosted({"zhipuai", "Zhipu AI", "ZHIPU_API_KEY", "https://open.bigmodel.cn/api/paas/v4"}); }

OpenAiCompatProvider custom_openai() {
    const auto settings = engine_settings();
    const std::string base = configured_base(settings, "custom-openai").value_or("http://localhost:11434/v1");
    return hosted({"custom-openai", "Custom OpenAI-Compatible", "CUSTOM_OPENAI_API_KEY", base});
}

OpenAiCompatProvider ollama() {
    const auto settings = engine_settings();
    std::string host = "http://localhost:11434";
    if (auto configured = configured_base(settings, "ollama"))
        host = trimmed(*configured);
    else if (auto env = core::env_value("OLLAMA_HOST"); env && !trimmed(*env).empty())
        host = *env;
    const std::string root = server_root(host);
    OpenAiCompatProvider p{"ollama", "Ollama", root + "/v1"};
    p.quirks.local_server = true;
    p.quirks.ollama_native_root = root;
    p.quirks.context_overflow_phrases = {"prompt too long", "exceeded.*context length"};
    return p;
}

OpenAiCompatProvider lm_studio() {
    const std::string host = core::env_value("LM_STUDIO_HOST").value_or("http://localhost:1234");
    const std::string root = server_root(host);
    OpenAiCompatProvider p{"lm-studio", "LM Studio", root + "/v1"};
    p.quirks.stream_usage = true;
    p.quirks.local_server = true;
    p.quirks.lm_studio_native_root = root;
    p.quirks.context_overflow_phrases = {"greater than the context length"};
    return p;
}

OpenAiCompatProvider llama_cpp() {
    std::string host = core::env_value("LLAMA_CPP_HOST").value_or("http://localhost:8080");
    while (host.ends_with('/'))
        host.pop_back();
    OpenAiCompatProvider p{"llama-cpp", "llama.cpp", host + "/v1"};
    p.quirks.local_server = true;
    p.quirks.context_overflow_phrases = {"exceeds the available context size"};
    return p;
}

std::optional<OpenAiCompatProvider> provider_for_id(std::string_view id) {
    struct Row {
        std::string_view id;
        OpenAiCompatProvider (*make)();
    };
    static constexpr Row rows[] = {
        {"xai", xai},
        {"zai", zai},
        {"groq", groq},
        {"qwen", qwen},
        {"alibaba", qwen},
        {"crof", crof},
        {"zhipu", zhipu},
        {"zhipuai", zhipu},
        {"vultr", vultr_ai},
        {"vultr-ai", vultr_ai},
        {"ollama", ollama},
        {"venice", venice},
        {"nvidia", nvidia},
        {"nebius", nebius},
        {"novita", novita},
        {"mistral", mistral},
        {"baseten", baseten},
        {"upstage", upstage},
        {"stepfun", stepfun},
        {"routing", routing},
        {"lmstudio", lm_studio},
        {"lm-studio", lm_studio},
        {"llamacpp", llama_cpp},
        {"llama-cpp", llama_cpp},
        {"llama-server", llama_cpp},
        {"deepseek", deepseek},
        {"cerebras", cerebras},
        {"moonshot", moonshot},
        {"moonshotai", moonshot},
        {"ovhcloud", ovhcloud},
        {"scaleway", scaleway},
        {"friendli", friendli},
        {"deepinfra", deepinfra},
        {"sambanova", sambanova},
        {"fireworks", fireworks},
        {"synthetic", synthetic},
        {"togetherai", together_ai},
        {"together-ai", together_ai},
        {"perplexity", perplexity},
        {"openrouter", openrouter},
        {"neuralwatt", neuralwatt},
        {"huggingface", huggingface},
        {"siliconflow", siliconflow},
        {"opencode-go", opencode_go},
        {"opencode-zen", opencode_zen},
    };
    for (const auto& row : rows)
        if (row.id == id)
            return row.make();
    return std::nullopt;
}

}  // namespace radaviz::api::openai_compat_providers
