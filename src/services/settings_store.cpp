#include "services/settings_store.hpp"

#include "services/crypto_service.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "services/storage.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <shared_mutex>

namespace rudevezivi::services::settings_store {
namespace {

constexpr std::string_view kTarget = "rudevezivi::services::settings_store";

// SETTINGS_CACHE and SETTINGS_WRITE_HELD.
std::shared_mutex g_cache_mutex;
std::optional<Settings> g_cache;
thread_local bool t_write_held = false;

// Serialises whole update sequences (load, change, save). Recursive so that a change that runs
// another update on the same thread does not deadlock.
std::recursive_mutex g_update_mutex;

// Sets the per-thread flag for the life of a locked section, whatever way it is left.
class WriteHeldFlag {
public:
    WriteHeldFlag() { t_write_held = true; }
    ~WriteHeldFlag() { t_write_held = false; }
    WriteHeldFlag(const WriteHeldFlag&) = delete;
    WriteHeldFlag& operator=(const WriteHeldFlag&) = delete;
};

constexpr const char* kManagedImageIds[] = {"rudevezivi-managed-image", "rudevezivi-managed-image-flash"};
constexpr const char* kManagedVideoIds[] = {"rudevezivi-managed-video", "rudevezivi-managed-video-2-0",
                                            "rudevezivi-managed-video-2-0-fast", "rudevezivi-managed-video-2-0-mini"};
constexpr const char* kManagedTtsIds[] = {"rudevezivi-managed-tts"};

template <class Entry, std::size_t N>
void repair_active_media_id(std::string& active, const std::vector<Entry>& entries, const char* const (&hosted)[N]) {
    if (active.empty() || entries.empty())
        return;
    for (const char* id : hosted)
        if (active == id)
            return;
    for (const auto& entry : entries)
        if (entry.id == active)
            return;
    active = entries.front().id;
}

void migrate_flat_feishu(FeishuConfig& feishu) {
    std::string app_id = std::exchange(feishu.app_id, std::string());
    std::string secret = std::exchange(feishu.app_secret_encrypted, std::string());
    if (app_id.empty() || !feishu.feishu.app_id.empty())
        return;
    logging::info(kTarget, "[settings] migrating legacy feishu config to new format: app_id={} has_secret={}",
                  util::Json(app_id).dump(), secret.empty() ? "false" : "true");
    feishu.feishu.app_id = std::move(app_id);
    feishu.feishu.app_secret_encrypted = std::move(secret);
}

// The repairs that both a load and a save apply.
void normalize_common(Settings& settings) {
    settings.version = 1;
    settings.ai.ensure_valid_active_provider();
    normalize_startup(settings.ui.startup);
    normalize_local_bridge_config(settings.local_bridge);
    if (settings.x_oauth.sync_interval_ms == 0)
        settings.x_oauth.sync_interval_ms = kDefaultXSyncIntervalMs;
}

struct EndpointAddress {
    std::string host;
    std::uint16_t port;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<EndpointAddress> parse_endpoint(std::string_view endpoint) {
    std::string_view rest = util::trim(endpoint);
    if (rest.starts_with("http://"))
        rest.remove_prefix(7);
    else if (rest.starts_with("https://"))
        rest.remove_prefix(8);
    rest = rest.substr(0, rest.find('/'));
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos)
        return std::nullopt;
    std::string_view host = util::trim(rest.substr(0, colon));
    if (host.empty())
        return std::nullopt;
    auto port = parse_port(util::trim(rest.substr(colon + 1)));
    if (!port)
        return std::nullopt;
    return EndpointAddress{std::string(host), *port};
}

constexpr const char* kDefaultIp = "127.0.0.1";
constexpr std::uint16_t kDefaultWsPort = 20086;
constexpr std::uint16_t kDefaultRestPort = 20088;

}  // namespace

Settings first_run_settings() {
    Settings settings;
    settings.version = 1;
    settings.ui.language = default_language();
    settings.ui.theme = "dark";
    settings.ui.startup = "workspace-selector";
    settings.ui.show_hidden_files = false;
    settings.ui.show_guide_assistant = true;
    settings.ui.close_window_behavior = CloseWindowBehavior::Ask;
    settings.ai = AiSettings{};
    settings.local_bridge = default_local_bridge_config();
    settings.x_oauth.sync_interval_ms = kDefaultXSyncIntervalMs;
    return settings;
}

util::Result<Settings> load_settings_from_disk() {
    auto settings = RDZ_TRY(storage::read_json<Settings>(kSettingsFile, first_run_settings(),
                                                         [](const util::Json& json) { return parse_settings(json); }));
    settings.version = 1;
    settings.ai.ensure_valid_active_provider();
    repair_active_media_id(settings.media.active_image_provider, settings.media.image_providers, kManagedImageIds);
    repair_active_media_id(settings.media.active_video_provider, settings.media.video_providers, kManagedVideoIds);
    repair_active_media_id(settings.media.active_tts_provider, settings.media.tts_providers, kManagedTtsIds);
    normalize_startup(settings.ui.startup);
    normalize_local_bridge_config(settings.local_bridge);
    if (settings.x_oauth.sync_interval_ms == 0)
        settings.x_oauth.sync_interval_ms = kDefaultXSyncIntervalMs;
    migrate_flat_feishu(settings.feishu);
    return settings;
}

util::Result<Settings> load_settings() {
    if (t_write_held)
        return util::fail(kLockedByCurrentThread);
    {
        std::shared_lock read(g_cache_mutex);
        if (g_cache)
            return *g_cache;
    }
    std::unique_lock write(g_cache_mutex);
    if (g_cache)
        return *g_cache;
    util::Result<Settings> loaded = [] {
        WriteHeldFlag held;
        return load_settings_from_disk();
    }();
    if (!loaded)
        return loaded;  // the cache stays empty: the next call reads the file again
    logging::info(kTarget, "[settings_store] loaded from disk: x_oauth sync_interval_ms={}", loaded->x_oauth.sync_interval_ms);
    g_cache = *loaded;
    return loaded;
}

util::Result<void> save_settings(const Settings& settings) {
    if (t_write_held)
        return util::fail(kLockedByCurrentThread);
    Settings copy = settings;
    normalize_common(copy);
    WriteHeldFlag held;
    std::unique_lock write(g_cache_mutex);
    RDZ_TRY_VOID(storage::write_json(kSettingsFile, services::to_json(copy)));
    auto reread = load_settings_from_disk();
    if (!reread) {
        g_cache = std::move(copy);
        return util::fail(reread.error());
    }
    logging::info(kTarget, "[settings_store] saved and refreshed cache: x_oauth sync_interval_ms={}",
                  reread->x_oauth.sync_interval_ms);
    g_cache = std::move(*reread);
    return {};
}

util::Result<void> update_settings(const std::function<util::Result<void>(Settings&)>& change) {
    std::lock_guard sequence(g_update_mutex);
    auto settings = RDZ_TRY(load_settings());
    RDZ_TRY_VOID(change(settings));
    return save_settings(settings);
}

void clear_cache() {
    std::unique_lock write(g_cache_mutex);
    g_cache.reset();
}

util::Result<Preferences> get_preferences() {
    auto settings = RDZ_TRY(load_settings());
    return settings.ui;
}

util::Result<void> save_preferences(const Preferences& preferences) {
    return update_settings([&](Settings& settings) -> util::Result<void> {
        settings.ui = preferences;
        return {};
    });
}

std::string default_language() {
    auto locale = session_constraints::os_preferred_language();
    if (!locale)
        return "en-US";
    const std::string folded = util::to_lower_ascii(*locale);
    return folded.size() >= 2 && folded.starts_with("zh") ? "zh-CN" : "en-US";
}

void normalize_startup(std::string& startup) {
    if (util::is_blank(startup) || startup == "last-workspace")
        startup = "workspace-selector";
}

VorizEvovidConfig default_local_bridge_config() {
    VorizEvovidConfig config;
    config.fern_crest_ws = {kDefaultIp, kDefaultWsPort};
    config.rest_api = {kDefaultIp, kDefaultRestPort};
    config.endpoint = fmt::format("http://{}:{}", kDefaultIp, kDefaultRestPort);
    config.timeout_ms = 30000;
    config.publish_timeout_ms = 300000;
    config.sync_interval_ms = 60000;
    return config;
}

void normalize_local_bridge_config(VorizEvovidConfig& config) {
    const VorizEvovidConfig defaults = default_local_bridge_config();
    if (util::is_blank(config.endpoint))
        config.endpoint = defaults.endpoint;
    const EndpointAddress address =
        parse_endpoint(config.endpoint).value_or(EndpointAddress{kDefaultIp, kDefaultRestPort});
    if (util::is_blank(config.fern_crest_ws.ip))
        config.fern_crest_ws.ip = kDefaultIp;
    if (config.fern_crest_ws.port == 0)
        config.fern_crest_ws.port = kDefaultWsPort;
    if (util::is_blank(config.rest_api.ip))
        config.rest_api.ip = address.host;
    if (config.rest_api.port == 0)
        config.rest_api.port = address.port;
    if (config.rest_api.port == 10088 && address.port == 10088)
        config.rest_api.port = kDefaultRestPort;
    if (config.fern_crest_ws.port == 10086)
        config.fern_crest_ws.port = kDefaultWsPort;
    if (config.timeout_ms == 0)
        config.timeout_ms = defaults.timeout_ms;
    if (config.sync_interval_ms == 0)
        config.sync_interval_ms = defaults.sync_interval_ms;
    config.endpoint = fmt::format("http://{}:{}", config.rest_api.ip, config.rest_api.port);
}

util::Result<VorizEvovidConfig> get_local_bridge_config() {
    auto settings = RDZ_TRY(load_settings());
    return settings.local_bridge;
}

util::Result<void> update_local_bridge_config(const VorizEvovidConfig& config) {
    return update_settings([&](Settings& settings) -> util::Result<void> {
        const auto kept_interval = settings.local_bridge.account_sync_interval_ms;
        settings.local_bridge = config;
        if (!config.account_sync_interval_ms)
            settings.local_bridge.account_sync_interval_ms = kept_interval;
        logging::info(kTarget, "[settings_store] updated local_bridge config: timeout_ms={}, sync_interval_ms={}",
                      config.timeout_ms, config.sync_interval_ms);
        return {};
    });
}

util::Json to_json(const XApiCredentialsConfig& value) {
    return util::Json{{"client_id", value.client_id}, {"client_secret", value.client_secret}};
}

util::Result<XApiCredentialsConfig> parse_x_api_credentials_config(const util::Json& json, std::string_view path) {
    if (!json.is_object())
        return util::fail(fmt::format("{}: invalid type: {}, expected struct XApiCredentialsConfig", path, json.type_name()));
    XApiCredentialsConfig config;
    for (auto [key, target] : {std::pair{"client_id", &config.client_id}, std::pair{"client_secret", &config.client_secret}}) {
        auto it = json.find(key);
        if (it == json.end())
            return util::fail(fmt::format("{}: missing field `{}`", util::json_path(path, key), key));
        if (!it->is_string())
            return util::fail(fmt::format("{}: invalid type: {}, expected a string", util::json_path(path, key), it->type_name()));
        *target = it->get<std::string>();
    }
    return config;
}

util::Result<void> update_x_oauth_config(const XOAuthConfig& config) {
    return update_settings([&](Settings& settings) -> util::Result<void> {
        settings.x_oauth.sync_interval_ms = config.sync_interval_ms == 0 ? kDefaultXSyncIntervalMs : config.sync_interval_ms;
        logging::info(kTarget, "[settings_store] updated x_oauth sync interval: sync_interval_ms={}",
                      settings.x_oauth.sync_interval_ms);
        return {};
    });
}

util::Result<XApiCredentialsConfig> get_x_api_credentials_config() {
    auto settings = RDZ_TRY(load_settings());
    const auto& stored = settings.x_api_credentials;
    if (stored.client_secret_encrypted && !util::is_blank(stored.client_secret)) {
        auto crypto = RDZ_TRY(CryptoService::create());
        auto secret = RDZ_TRY(crypto.decrypt(stored.client_secret));
        return XApiCredentialsConfig{stored.client_id, std::move(secret)};
    }
    return XApiCredentialsConfig{stored.client_id, stored.client_secret};
}

util::Result<void> update_x_api_credentials_config(const XApiCredentialsConfig& config) {
    return update_settings([&](Settings& settings) -> util::Result<void> {
        const std::string secret(util::trim(config.client_secret));
        std::string stored_secret;
        if (!secret.empty()) {
            auto crypto = RDZ_TRY(CryptoService::create());
            stored_secret = RDZ_TRY(crypto.encrypt(secret));
        }
        const std::string client_id(util::trim(config.client_id));
        settings.x_api_credentials = PersistedXApiCredentialsConfig{client_id, stored_secret, !secret.empty()};
        logging::info(kTarget, "[settings_store] updated x_api_credentials: client_id_present={}, client_secret_present={}",
                      !client_id.empty(), !secret.empty());
        return {};
    });
}

}  // namespace rudevezivi::services::settings_store
