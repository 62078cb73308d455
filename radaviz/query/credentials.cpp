#include "radaviz/query/credentials.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace radaviz::query::credentials {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> provider_hints = {{
    {"xai", "Set XAI_API_KEY."},
    {"groq", "Set GROQ_API_KEY."},
    {"google", "Set GOOGLE_API_KEY or run `radaviz auth login --provider google`."},
    {"openai", "Set OPENAI_API_KEY or run `radaviz auth login --provider openai`."},
    {"cohere", "Set COHERE_API_KEY."},
    {"mistral", "Set MISTRAL_API_KEY."},
    {"deepseek", "Set DEEPSEEK_API_KEY."},
    {"github-copilot", "Reconnect GitHub Copilot via /connect, or set GITHUB_TOKEN."},
}};

}  // namespace

std::string_view provider_hint(std::string_view provider_id) {
    for (const auto& [id, hint] : provider_hints)
        if (id == provider_id)
            return hint;
    return "Set the appropriate API key environment variable or use `radaviz auth login`.";
}

std::string missing_provider_message(std::string_view provider_id, std::string_view model) {
    return fmt::format("No API key for provider '{}' (model '{}'). {}", provider_id, model, provider_hint(provider_id));
}

}  // namespace radaviz::query::credentials
