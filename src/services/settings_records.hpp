#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The records of `settings.json` and their JSON forms. Writers emit every key in the file's order
// (absent optionals as null); readers ignore unknown keys and refuse a missing required key or a
// value of the wrong kind with an error that starts with the key's path ("ui.theme: missing").
// The same forms serve the file (pretty) and the UI commands (compact).
namespace rudevezivi::services {

enum class CloseWindowBehavior { Quit, Tray, Ask };
std::string_view to_string(CloseWindowBehavior value);

// The `ui` section: interface preferences.
struct SettingsUi {
    std::string language;
    std::string theme = "dark";
    std::string startup = "workspace-selector";
    bool show_hidden_files = false;
    CloseWindowBehavior close_window_behavior = CloseWindowBehavior::Ask;
    bool show_guide_assistant = true;
    bool operator==(const SettingsUi&) const = default;
};
// What the UI reads and writes: the same six fields. Unlike the file, `language` is required.
using Preferences = SettingsUi;

struct VorizEvovidAddressConfig {
    std::string ip;
    std::uint16_t port = 0;
    bool operator==(const VorizEvovidAddressConfig&) const = default;
};

// The `local_bridge` section: where the bridge's two servers listen and how long it waits.
struct VorizEvovidConfig {
    std::string endpoint;
    VorizEvovidAddressConfig fern_crest_ws;
    VorizEvovidAddressConfig rest_api;
    std::uint64_t timeout_ms = 0;
    std::uint64_t publish_timeout_ms = 300000;
    std::uint64_t sync_interval_ms = 0;
    // Period of the unified account sync (testing and advanced use); none: the default period.
    // Written only when set; a save that does not name it keeps the stored value.
    std::optional<std::uint64_t> account_sync_interval_ms;
    bool operator==(const VorizEvovidConfig&) const = default;
};

// The `x_oauth` section.
struct XOAuthConfig {
    std::uint64_t sync_interval_ms = 1800000;
    // Bases of X's API and web hosts ("https://api.x.com", "https://x.com" when unset); written
    // only when set.
    std::optional<std::string> api_base_url;
    std::optional<std::string> web_base_url;
    bool operator==(const XOAuthConfig&) const = default;
};

// The `x_api_credentials` section; the secret is encrypted text when the flag is set, plain
// text (older files) otherwise.
struct PersistedXApiCredentialsConfig {
    std::string client_id;
    std::string client_secret;
    bool client_secret_encrypted = false;
    bool operator==(const PersistedXApiCredentialsConfig&) const = default;
};

enum class FeishuPlatform { Feishu, Lark };
std::string_view to_string(FeishuPlatform value);

struct FeishuCredential {
    std::string app_id;
    std::string app_secret_encrypted;
    bool operator==(const FeishuCredential&) const = default;
};

// The `feishu` section. `app_id`/`app_secret_encrypted` hold the older flat form: read, moved
// into `feishu` by the settings store, never written.
struct FeishuConfig {
    FeishuPlatform active = FeishuPlatform::Feishu;
    FeishuCredential feishu;
    FeishuCredential lark;
    std::string app_id;
    std::string app_secret_encrypted;
    bool operator==(const FeishuConfig&) const = default;
};

namespace ai_config {
// "anthropic": the reader's default of `protocol`.
std::string default_protocol();
// "medium": the reader's default of `effort_level` and `managed_effort_level`.
std::string default_effort_level();

// One configured AI provider. `api_key` is encrypted text in the file, plain everywhere else.
struct ProviderConfig {
    std::string id;
    std::string name;
    std::string api_key;
    std::optional<std::string> base_url;
    std::string model;
    bool enabled = false;
    std::string protocol = "anthropic";
    std::string effort_level = "medium";
    bool operator==(const ProviderConfig&) const = default;
};
}  // namespace ai_config

// The `ai` section.
struct AiSettings {
    std::string active_provider;
    std::vector<ai_config::ProviderConfig> providers;
    std::string managed_effort_level = "medium";
    // Host of the hosted relay (token balance); written only when set.
    std::optional<std::string> relay_base_url;
    bool operator==(const AiSettings&) const = default;

    // An active id that is neither empty, nor a hosted id, nor the id of an entry becomes the
    // first entry's id (or empty without entries).
    void ensure_valid_active_provider();
};

enum class ImageProviderProtocol { OpenaiImages, Sdwebui };
std::string_view to_string(ImageProviderProtocol value);

// One image or video-model provider.
struct MediaProviderConfig {
    std::string id;
    std::string name;
    std::string api_key;
    std::optional<std::string> base_url;
    std::string model;
    bool enabled = false;
    ImageProviderProtocol protocol = ImageProviderProtocol::OpenaiImages;
    std::optional<std::uint32_t> steps;
    bool operator==(const MediaProviderConfig&) const = default;
};

// One speech synthesis provider.
struct TtsProviderConfig {
    std::string id;
    std::string name;
    std::string api_key;
    bool enabled = false;
    bool operator==(const TtsProviderConfig&) const = default;
};

// The `media` section.
struct MediaSettings {
    std::string active_image_provider;
    std::vector<MediaProviderConfig> image_providers;
    std::string active_video_provider;
    std::vector<MediaProviderConfig> video_providers;
    std::vector<TtsProviderConfig> tts_providers;
    std::string active_tts_provider;
    std::string default_tts_voice;
    std::string default_bgm;
    std::optional<std::string> media_cache_dir;
    std::optional<std::string> animation_output_dir;
    // Host of the user's streaming speech provider (written only when set).
    std::optional<std::string> tts_provider_base_url;
    bool operator==(const MediaSettings&) const = default;

    // `media_cache_dir` unchanged when set and not empty, else `rudevezivi_media` in the user's
    // XDG cache folder ($XDG_CACHE_HOME, else ~/.cache).
    std::filesystem::path get_media_cache_dir() const;
    // `animation_output_dir` trimmed (default ".rudevezivi/media_outputs/animation"); a relative
    // path is joined onto `workspace_root`, an absolute one is returned as it is.
    std::filesystem::path get_animation_output_root(const std::filesystem::path& workspace_root) const;
};

namespace settings_store {
// The whole `settings.json`.
struct Settings {
    std::uint32_t version = 1;
    SettingsUi ui;
    AiSettings ai;
    VorizEvovidConfig local_bridge;
    XOAuthConfig x_oauth;
    PersistedXApiCredentialsConfig x_api_credentials;
    FeishuConfig feishu;
    MediaSettings media;
    bool operator==(const Settings&) const = default;
};
}  // namespace settings_store

// JSON writers (every key, in file order).
util::Json to_json(const SettingsUi& value);
util::Json to_json(const VorizEvovidAddressConfig& value);
util::Json to_json(const VorizEvovidConfig& value);
util::Json to_json(const XOAuthConfig& value);
util::Json to_json(const PersistedXApiCredentialsConfig& value);
util::Json to_json(const FeishuCredential& value);
util::Json to_json(const FeishuConfig& value);  // active, feishu, lark only
util::Json to_json(const ai_config::ProviderConfig& value);
util::Json to_json(const AiSettings& value);
util::Json to_json(const MediaProviderConfig& value);
util::Json to_json(const TtsProviderConfig& value);
util::Json to_json(const MediaSettings& value);
util::Json to_json(const settings_store::Settings& value);

// JSON readers. `path` prefixes error messages ("ai.providers[2].model: missing").
[[nodiscard]] util::Result<SettingsUi> parse_settings_ui(const util::Json& json, std::string_view path = "ui");
[[nodiscard]] util::Result<Preferences> parse_preferences(const util::Json& json, std::string_view path = "preferences");
[[nodiscard]] util::Result<VorizEvovidConfig> parse_vorizevovid_config(const util::Json& json,
                                                                       std::string_view path = "local_bridge");
[[nodiscard]] util::Result<XOAuthConfig> parse_x_oauth_config(const util::Json& json, std::string_view path = "x_oauth");
[[nodiscard]] util::Result<PersistedXApiCredentialsConfig> parse_x_api_credentials(
    const util::Json& json, std::string_view path = "x_api_credentials");
[[nodiscard]] util::Result<FeishuConfig> parse_feishu_config(const util::Json& json, std::string_view path = "feishu");
[[nodiscard]] util::Result<ai_config::ProviderConfig> parse_provider_config(const util::Json& json,
                                                                            std::string_view path = "provider");
[[nodiscard]] util::Result<AiSettings> parse_ai_settings(const util::Json& json, std::string_view path = "ai");
[[nodiscard]] util::Result<MediaProviderConfig> parse_media_provider_config(const util::Json& json,
                                                                            std::string_view path = "provider");
[[nodiscard]] util::Result<TtsProviderConfig> parse_tts_provider_config(const util::Json& json,
                                                                        std::string_view path = "provider");
[[nodiscard]] util::Result<MediaSettings> parse_media_settings(const util::Json& json, std::string_view path = "media");
[[nodiscard]] util::Result<settings_store::Settings> parse_settings(const util::Json& json);

}  // namespace rudevezivi::services
