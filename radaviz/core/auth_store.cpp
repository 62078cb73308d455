#include "radaviz/core/auth_store.hpp"

#include "radaviz/core/config.hpp"
#include "radaviz/core/env.hpp"
#include "radaviz/core/json_reader.hpp"
#include "radaviz/core/json_writer.hpp"
#include "radaviz/core/record_json.hpp"

#include "util/files.hpp"

#include <spdlog/spdlog.h>

namespace radaviz::core {
namespace {

struct VarRow {
    std::string_view id;
    std::string_view var;
};

constexpr VarRow auth_vars[] = {
    {"anthropic", "ANTHROPIC_API_KEY"},   {"openai", "OPENAI_API_KEY"},
    {"google", "GOOGLE_API_KEY"},         {"groq", "GROQ_API_KEY"},
    {"mistral", "MISTRAL_API_KEY"},       {"xai", "XAI_API_KEY"},
    {"openrouter", "OPENROUTER_API_KEY"}, {"togetherai", "TOGETHER_API_KEY"},
    {"together-ai", "TOGETHER_API_KEY"},  {"perplexity", "PERPLEXITY_API_KEY"},
    {"cohere", "COHERE_API_KEY"},         {"deepinfra", "DEEPINFRA_API_KEY"},
    {"cerebras", "CEREBRAS_API_KEY"},     {"deepseek", "DEEPSEEK_API_KEY"},
    {"github-copilot", "GITHUB_TOKEN"},   {"venice", "VENICE_API_KEY"},
    {"azure", "AZURE_API_KEY"},           {"huggingface", "HF_TOKEN"},
    {"nvidia", "NVIDIA_API_KEY"},         {"zai", "ZAI_API_KEY"},
    {"opencode-zen", "OPENCODE_API_KEY"}, {"opencode-go", "OPENCODE_API_KEY"},
    {"crof", "CROF_API_KEY"},             {"sambanova", "SAMBANOVA_API_KEY"},
    {"qwen", "DASHSCOPE_API_KEY"},        {"alibaba", "DASHSCOPE_API_KEY"},
    {"moonshot", "MOONSHOT_API_KEY"},     {"moonshotai", "MOONSHOT_API_KEY"},
    {"zhipu", "ZHIPU_API_KEY"},           {"zhipuai", "ZHIPU_API_KEY"},
    {"siliconflow", "SILICONFLOW_API_KEY"}, {"nebius", "NEBIUS_API_KEY"},
    {"novita", "NOVITA_API_KEY"},         {"ovhcloud", "OVHCLOUD_API_KEY"},
    {"scaleway", "SCALEWAY_API_KEY"},     {"vultr", "VULTR_API_KEY"},
    {"vultr-ai", "VULTR_API_KEY"},        {"baseten", "BASETEN_API_KEY"},
    {"friendli", "FRIENDLI_TOKEN"},       {"upstage", "UPSTAGE_API_KEY"},
    {"stepfun", "STEPFUN_API_KEY"},       {"fireworks", "FIREWORKS_API_KEY"},
    {"minimax", "MINIMAX_API_KEY"},       {"synthetic", "SYNTHETIC_API_KEY"},
    {"routing", "ROUTING_API_KEY"},       {"neuralwatt", "NEURALWATT_API_KEY"},
    {"custom-openai", "CUSTOM_OPENAI_API_KEY"},
};

Read<StoredCredential> read_credential(const Node& node) {
    static constexpr std::string_view tags[] = {"api", "oauth"};
    auto tag = json::find_type_tag(node, "internally tagged enum StoredCredential", json::TagForm::Object);
    if (!tag)
        return std::unexpected(std::move(tag).error());
    auto index = json::read_variant_index(**tag, tags, json::VariantForm::Name);
    if (!index)
        return std::unexpected(std::move(index).error());
    if (*index == 0) {
        using K = StoredCredential::ApiKey;
        static constexpr Field<K> fields[] = {{"key", "", true, &assign<&K::key, K, json::read_string>}};
        K key;
        if (auto done = json::read_record_keyed<K>(node, key, fields); !done)
            return std::unexpected(std::move(done).error());
        return StoredCredential{std::move(key)};
    }
    using O = StoredCredential::OAuthToken;
    static constexpr Field<O> fields[] = {
        {"access", "", true, &assign<&O::access, O, json::read_string>},
        {"refresh", "", true, &assign<&O::refresh, O, json::read_string>},
        {"expires", "", true, &assign<&O::expires, O, json::read_u64>},
    };
    O token;
    if (auto done = json::read_record_keyed<O>(node, token, fields); !done)
        return std::unexpected(std::move(done).error());
    return StoredCredential{std::move(token)};
}

Read<std::map<std::string, StoredCredential>> read_credentials(const Node& node) {
    return json::read_map<StoredCredential>(node, read_credential);
}

// The reader's message without the texts it quotes from the file: a malformed credential file
// must not put a token into the log.
std::string without_quoted_values(std::string_view message) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t string_at = message.find("string \"", pos);
        std::size_t variant_at = message.find("unknown variant `", pos);
        std::size_t at = std::min(string_at, variant_at);
        if (at == std::string_view::npos)
            break;
        bool quoted = at == string_at;
        std::size_t open = at + (quoted ? 7 : 16);
        std::size_t close = open + 1;
        while (close < message.size() && message[close] != (quoted ? '"' : '`')) {
            if (quoted && message[close] == '\\')
                ++close;
            ++close;
        }
        out.append(message.substr(pos, open + 1 - pos));
        out.append("<redacted>");
        pos = std::min(close, message.size());
    }
    out.append(message.substr(pos));
    return out;
}

}  // namespace

std::optional<std::string_view> auth_store_env_var(std::string_view provider) {
    for (const VarRow& row : auth_vars) {
        if (row.id == provider)
            return row.var;
    }
    return std::nullopt;
}

std::expected<AuthStore, std::string> AuthStore::parse(std::string_view text) {
    auto tree = json::parse(text);
    if (!tree)
        return std::unexpected(std::move(tree).error());
    static constexpr Field<AuthStore> fields[] = {
        {"credentials", "", true, &assign<&AuthStore::credentials, AuthStore, read_credentials>},
    };
    AuthStore store;
    if (auto done = json::read_record<AuthStore>(*tree, store, fields, {"struct AuthStore", 1}); !done)
        return std::unexpected(json::with_position(done.error(), text));
    return store;
}

AuthStore AuthStore::load() {
    auto path = config::Settings::config_dir() / "auth.json";
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec)
        return {};
    auto text = rudevezivi::util::read_file(path);
    if (text && !json::is_valid_utf8(*text))
        text = rudevezivi::util::fail("stream did not contain valid UTF-8");
    if (!text) {
        spdlog::warn("failed to read auth store at {}: {}", path.string(), text.error());
        return {};
    }
    auto store = parse(*text);
    if (!store) {
        spdlog::warn(
            "auth store at {} is corrupt ({}); starting with an empty store. The corrupt file is left in place "
            "until the next save.",
            path.string(), without_quoted_values(store.error()));
        return {};
    }
    return std::move(*store);
}

std::optional<std::string> AuthStore::api_key_for(std::string_view provider) const {
    if (auto it = credentials.find(std::string(provider)); it != credentials.end()) {
        if (const auto* key = std::get_if<StoredCredential::ApiKey>(&it->second.value)) {
            if (!key->key.empty())
                return key->key;
        } else if (const auto* token = std::get_if<StoredCredential::OAuthToken>(&it->second.value);
                   token != nullptr && provider == "github-copilot") {
            if (!token->refresh.empty())
                return token->refresh;
            if (!token->access.empty())
                return token->access;
        }
    }
    auto var = auth_store_env_var(provider);
    if (!var)
        return std::nullopt;
    return env_nonempty(std::string(*var));
}

}  // namespace radaviz::core
