#include "services/media_config.hpp"

#include "services/crypto_service.hpp"
#include "services/hosted_service.hpp"
#include "services/session_constraints.hpp"
#include "services/settings_store.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace rudevezivi::services::media_config {
namespace {

constexpr const char* kVideoTierIds[] = {kManagedVideoId, "rudevezivi-managed-video-2-0",
                                         "rudevezivi-managed-video-2-0-fast", "rudevezivi-managed-video-2-0-mini"};

std::string hosted_base_url() {
    return hosted_service::service_base_url() + "/v1";
}

template <class Entry>
void for_each_key(std::vector<Entry>& entries, auto&& apply) {
    for (auto& entry : entries)
        apply(entry.api_key);
}

MediaProviderConfig video_entry(const ManagedVideoTier& tier) {
    MediaProviderConfig entry;
    entry.id = std::string(tier.id);
    entry.name = localized_tier_name(tier.display_name);
    entry.model = std::string(tier.model);
    entry.base_url = hosted_base_url();
    entry.enabled = true;
    entry.protocol = ImageProviderProtocol::OpenaiImages;
    return entry;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

}  // namespace

std::string_view to_string(VideoPromptTimeline value) {
    return value == VideoPromptTimeline::Shot ? "Shot" : "Second";
}

util::Result<MediaSettings> load_config() {
    auto settings = RDZ_TRY(settings_store::load_settings());
    MediaSettings media = std::move(settings.media);
    std::optional<CryptoService> crypto;
    bool crypto_failed = false;
    auto decrypt = [&](std::string& key) {
        if (key.empty() || crypto_failed)
            return;
        if (!crypto) {
            auto created = CryptoService::create();
            if (!created) {
                crypto_failed = true;
                return;
            }
            crypto.emplace(std::move(*created));
        }
        // A key that does not decrypt (an older plain key) is handed out as stored.
        if (auto plain = crypto->decrypt(key))
            key = std::move(*plain);
    };
    for_each_key(media.image_providers, decrypt);
    for_each_key(media.video_providers, decrypt);
    for_each_key(media.tts_providers, decrypt);
    return media;
}

util::Result<void> save_config(const MediaSettings& settings) {
    return settings_store::update_settings([&](settings_store::Settings& all) -> util::Result<void> {
        MediaSettings stored = settings;
        std::optional<CryptoService> crypto;
        util::Result<void> outcome;
        auto encrypt = [&](std::string& key) {
            if (key.empty() || !outcome)
                return;
            if (!crypto) {
                auto created = CryptoService::create();
                if (!created) {
                    outcome = util::fail(created.error());
                    return;
                }
                crypto.emplace(std::move(*created));
            }
            auto sealed = crypto->encrypt(key);
            if (!sealed) {
                outcome = util::fail(sealed.error());
                return;
            }
            key = std::move(*sealed);
        };
        for_each_key(stored.image_providers, encrypt);
        for_each_key(stored.video_providers, encrypt);
        for_each_key(stored.tts_providers, encrypt);
        RDZ_TRY_VOID(outcome);
        all.media = std::move(stored);
        return {};
    });
}

std::filesystem::path resolve_animation_output_root(const std::filesystem::path& workspace_root) {
    auto config = load_config();
    return config ? config->get_animation_output_root(workspace_root) : MediaSettings{}.get_animation_output_root(workspace_root);
}

const std::vector<ManagedVideoTier>& managed_video_tiers() {
    static const std::vector<ManagedVideoTier> tiers = {
        {kVideoTierIds[0], "Seedance 2.5（平台托管）", "doubao-seedance-2-5",
         {{"480p", "720p", "1080p"}, 9, 10, 30.0, 4, 30, VideoPromptTimeline::Second}},
        {kVideoTierIds[1], "Seedance 2.0（平台托管）", "doubao-seedance-2-0",
         {{"480p", "720p", "1080p"}, 9, 3, 15.0, 4, 15, VideoPromptTimeline::Shot}},
        {kVideoTierIds[2], "Seedance 2.0 Fast（平台托管·经济）", "doubao-seedance-2-0-fast",
         {{"480p", "720p"}, 9, 3, 15.0, 4, 15, VideoPromptTimeline::Shot}},
        {kVideoTierIds[3], "Seedance 2.0 Mini（平台托管·经济）", "doubao-seedance-2-0-mini",
         {{"480p", "720p"}, 9, 3, 15.0, 4, 15, VideoPromptTimeline::Shot}},
    };
    return tiers;
}

bool is_managed_image_id(std::string_view id) {
    return id == kManagedImageId || id == kManagedImageFlashId;
}

bool is_managed_video_id(std::string_view id) {
    return std::any_of(std::begin(kVideoTierIds), std::end(kVideoTierIds), [&](const char* tier) { return id == tier; });
}

bool is_managed_tts_id(std::string_view id) {
    return id == kManagedTtsId;
}

MediaProviderConfig managed_image_entry_with(std::string id, std::string name, std::string model) {
    MediaProviderConfig entry;
    entry.id = std::move(id);
    entry.name = std::move(name);
    entry.model = std::move(model);
    entry.base_url = hosted_base_url();
    entry.enabled = true;
    entry.protocol = ImageProviderProtocol::OpenaiImages;
    return entry;
}

MediaProviderConfig managed_image_entry() {
    return managed_image_entry_with(kManagedImageId,
                                    session_constraints::process_msg("Seedream 5.0 Pro（平台托管）", "Seedream 5.0 Pro (Managed)"),
                                    "doubao-seedream-5-0-pro");
}

MediaProviderConfig managed_image_flash_entry() {
    return managed_image_entry_with(
        kManagedImageFlashId, session_constraints::process_msg("Seedream 5.0 Flash（平台托管）", "Seedream 5.0 Flash (Managed)"),
        "doubao-seedream-5-0-flash");
}

std::vector<MediaProviderConfig> managed_image_entries() {
    return {managed_image_entry(), managed_image_flash_entry()};
}

std::vector<MediaProviderConfig> managed_video_entries() {
    std::vector<MediaProviderConfig> entries;
    for (const auto& tier : managed_video_tiers())
        entries.push_back(video_entry(tier));
    return entries;
}

TtsProviderConfig managed_tts_entry() {
    return TtsProviderConfig{kManagedTtsId,
                             session_constraints::process_msg("火山豆包 · seed-tts-2.0（平台托管）",
                                                              "Volcengine · seed-tts-2.0 (Managed)"),
                             "", true};
}

std::string localized_tier_name(std::string_view display_name) {
    std::string name(display_name);
    if (!session_constraints::is_english_now())
        return name;
    replace_all(name, "（平台托管·经济）", " (Managed · Economy)");
    replace_all(name, "（平台托管）", " (Managed)");
    return name;
}

std::optional<MediaProviderConfig> managed_video_provider_config(std::string_view tier_id) {
    auto token = hosted_service::hosted_service_token();
    if (!token || util::is_blank(*token))
        return std::nullopt;
    for (const auto& tier : managed_video_tiers()) {
        if (tier.id != tier_id)
            continue;
        MediaProviderConfig entry = video_entry(tier);
        entry.api_key = *token;
        return entry;
    }
    return std::nullopt;
}

std::optional<MediaProviderConfig> resolve_active_image_provider() {
    auto config = load_config();
    if (!config)
        return std::nullopt;
    const std::string& active = config->active_image_provider;
    if (!active.empty() && !is_managed_image_id(active)) {
        for (const auto& provider : config->image_providers)
            if (provider.id == active && provider.enabled)
                return provider;
        return std::nullopt;
    }
    auto token = hosted_service::hosted_service_token();
    if (!token)
        return std::nullopt;
    MediaProviderConfig entry = active == kManagedImageFlashId ? managed_image_flash_entry() : managed_image_entry();
    entry.api_key = *token;
    return entry;
}

std::optional<MediaProviderConfig> resolve_active_video_provider() {
    auto config = load_config();
    if (!config)
        return std::nullopt;
    const std::string& active = config->active_video_provider;
    if (!active.empty() && !is_managed_video_id(active)) {
        for (const auto& provider : config->video_providers)
            if (provider.id == active && provider.enabled)
                return provider;
        return std::nullopt;
    }
    return managed_video_provider_config(active.empty() ? std::string_view(kManagedVideoId) : std::string_view(active));
}

std::string resolve_active_video_model() {
    auto config = load_config();
    if (!config)
        return {};
    const std::string& active = config->active_video_provider;
    if (active.empty())
        return std::string(managed_video_tiers().front().model);
    for (const auto& tier : managed_video_tiers())
        if (tier.id == active)
            return std::string(tier.model);
    for (const auto& provider : config->video_providers)
        if (provider.id == active)
            return provider.model;
    return {};
}

std::optional<VideoModelCapabilities> video_capabilities_for_model(std::string_view model) {
    auto lookup = [](std::string_view id) -> std::optional<VideoModelCapabilities> {
        for (const auto& tier : managed_video_tiers())
            if (tier.model == id)
                return tier.capabilities;
        return std::nullopt;
    };
    if (auto found = lookup(model))
        return found;
    const auto dash = model.rfind('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const auto suffix = model.substr(dash + 1);
    if (suffix.size() != 6 || !std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    if (dash == 0)
        return std::nullopt;
    return lookup(model.substr(0, dash));
}

VideoModelCapabilities video_capabilities_or_default(std::string_view model) {
    if (auto found = video_capabilities_for_model(model))
        return *found;
    return managed_video_tiers().front().capabilities;
}

void remove_managed_entries(MediaSettings& settings) {
    std::erase_if(settings.image_providers, [](const auto& entry) { return is_managed_image_id(entry.id); });
    std::erase_if(settings.video_providers, [](const auto& entry) { return is_managed_video_id(entry.id); });
    std::erase_if(settings.tts_providers, [](const auto& entry) { return is_managed_tts_id(entry.id); });
}

}  // namespace rudevezivi::services::media_config
