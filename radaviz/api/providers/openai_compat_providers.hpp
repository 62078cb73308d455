#pragma once

#include "radaviz/api/providers/openai_compat.hpp"

#include <optional>
#include <string_view>

// The preset OpenAI-compatible services: each builds a fresh provider with its base URL, the key of its
// environment variable, headers and quirks.
namespace radaviz::api::openai_compat_providers {

// Sent to OpenRouter as "HTTP-Referer".
inline constexpr std::string_view engine_home_page = "https://radaviz.dev";

OpenAiCompatProvider baseten();
OpenAiCompatProvider cerebras();
OpenAiCompatProvider crof();
OpenAiCompatProvider deepinfra();
OpenAiCompatProvider deepseek();
OpenAiCompatProvider fireworks();
OpenAiCompatProvider friendli();
OpenAiCompatProvider groq();
OpenAiCompatProvider huggingface();
OpenAiCompatProvider mistral();
OpenAiCompatProvider moonshot();
OpenAiCompatProvider nebius();
OpenAiCompatProvider neuralwatt();
OpenAiCompatProvider novita();
OpenAiCompatProvider nvidia();
OpenAiCompatProvider opencode_go();
OpenAiCompatProvider opencode_zen();
OpenAiCompatProvider openrouter();
OpenAiCompatProvider ovhcloud();
OpenAiCompatProvider perplexity();
OpenAiCompatProvider qwen();
OpenAiCompatProvider routing();
OpenAiCompatProvider sambanova();
OpenAiCompatProvider scaleway();
OpenAiCompatProvider siliconflow();
OpenAiCompatProvider stepfun();
OpenAiCompatProvider synthetic();
OpenAiCompatProvider together_ai();
OpenAiCompatProvider upstage();
OpenAiCompatProvider venice();
OpenAiCompatProvider vultr_ai();
OpenAiCompatProvider xai();
OpenAiCompatProvider zai();
OpenAiCompatProvider zhipu();

// The user's own endpoint ("custom-openai" in the engine settings) and the local servers.
OpenAiCompatProvider custom_openai();
OpenAiCompatProvider ollama();
OpenAiCompatProvider llama_cpp();
OpenAiCompatProvider lm_studio();

// The preset of a provider id or alias (exact text), or nothing. "custom-openai" gives nothing.
std::optional<OpenAiCompatProvider> provider_for_id(std::string_view id);

}  // namespace radaviz::api::openai_compat_providers
