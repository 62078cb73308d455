#include "services/ai_config.hpp"

#include "services/crypto_service.hpp"
#include "services/hosted_service.hpp"
#include "services/session_constraints.hpp"
#include "services/settings_store.hpp"
#include "util/text.hpp"

namespace rudevezivi::services::ai_config {
namespace {

struct HostedRow {
    const char* id;
    const char* english_name;
    const char* chinese_name;
    const char* model;
};

constexpr HostedRow kHostedRows[] = {
    {kManagedId, "DeepSeek V4 Pro (Managed)", "DeepSeek V4 Pro（平台托管）", "deepseek-v4-pro-ga-260813"},
    {kManagedFlashId, "DeepSeek V4.1 Flash (Managed)", "DeepSeek V4.1 Flash（平台托管）", "deepseek-v4-flash-ga"},
};

ProviderConfig hosted_entry(const HostedRow& row, bool english, const std::string& effort_level) {
    ProviderConfig entry;
    entry.id = row.id;
    entry.name = english ? row.english_name : row.chinese_name;
    entry.base_url = hosted_service::service_base_url() + "/v1";
    entry.model = row.model;
    entry.enabled = true;
    entry.protocol = "openai";
    entry.effort_level = effort_level;
    return entry;
}

}  // namespace

util::Result<AiSettings> load_config() {
    auto settings = RDZ_TRY(settings_store::load_settings());
    AiSettings ai = std::move(settings.ai);
    std::optional<CryptoService> crypto;
    for (auto& provider : ai.providers) {
        if (provider.api_key.empty())
            continue;
        if (!crypto) {
            auto created = CryptoService::create();
            if (!created)
                break;
            crypto.emplace(std::move(*created));
        }
        // A key that does not decrypt (an older plain key) is handed out as stored.
        if (auto plain = crypto->decrypt(provider.api_key))
            provider.api_key = std::move(*plain);
    }
    return ai;
}

util::Result<void> save_config(const AiSettings& settings) {
    return settings_store::update_settings([&](settings_store::Settings& all) -> util::Result<void> {
        AiSettings stored = settings;
        std::optional<CryptoService> crypto;
        for (auto& provider : stored.providers) {
            if (provider.api_key.empty())
                continue;
            if (!crypto)
                crypto.emplace(RDZ_TRY(CryptoService::create()));
            provider.api_key = RDZ_TRY(crypto->encrypt(provider.api_key));
        }
        all.ai = std::move(stored);
        return {};
    });
}

bool is_managed_id(std::string_view id) {
    return id == kManagedId || id == kManagedFlashId;
}

std::vector<ProviderConfig> managed_entries(const AiSettings& settings) {
    const bool english = session_constraints::is_english_now();
    std::vector<ProviderConfig> entries;
    for (const auto& row : kHostedRows)
        entries.push_back(hosted_entry(row, english, settings.managed_effort_level));
    return entries;
}

std::optional<ProviderConfig> managed_provider_config(std::string_view id) {
    auto token = hosted_service::hosted_service_token();
    if (!token || util::is_blank(*token))
        return std::nullopt;
    const HostedRow* row = nullptr;
    for (const auto& candidate : kHostedRows)
        if (id == candidate.id)
            row = &candidate;
    if (row == nullptr)
        return std::nullopt;
    // Only the effort level is needed, so the keys are not decrypted here.
    std::string effort = default_effort_level();
    if (auto settings = settings_store::load_settings())
        effort = settings->ai.managed_effort_level;
    ProviderConfig entry = hosted_entry(*row, session_constraints::is_english_now(), effort);
    entry.api_key = *token;
    return entry;
}

std::optional<ProviderConfig> resolve_active_provider() {
    auto config = load_config();
    if (!config)
        return std::nullopt;
    const std::string& active = config->active_provider;
    if (active.empty())
        return managed_provider_config(kManagedId);
    if (is_managed_id(active))
        return managed_provider_config(active);
    for (const auto& provider : config->providers)
        if (provider.id == active)
            return provider;
    return managed_provider_config(kManagedId);
}

}  // namespace rudevezivi::services::ai_config
