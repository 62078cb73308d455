#include "services/settings_records.hpp"

#include "services/settings_store.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include <limits>

namespace rudevezivi::services {
namespace {

using util::Json;

std::string key_path(std::string_view path, std::string_view key) {
    return util::json_path(path, key);
}

util::Result<void> expect_object(const Json& json, std::string_view path, std::string_view what) {
    if (!json.is_object())
        return util::fail(fmt::format("{}: invalid type: {}, expected {}", path, json.type_name(), what));
    return {};
}

const Json* find(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

util::Result<const Json*> required(const Json& object, std::string_view path, std::string_view key) {
    const Json* value = find(object, key);
    if (value == nullptr)
        return util::fail(fmt::format("{}: missing field `{}`", key_path(path, key), key));
    return value;
}

util::Result<std::string> as_string(const Json& value, std::string_view path) {
    if (!value.is_string())
        return util::fail(fmt::format("{}: invalid type: {}, expected a string", path, value.type_name()));
    return value.get<std::string>();
}

template <class T>
util::Result<T> as_unsigned(const Json& value, std::string_view path) {
    // A non-negative number built in code is a signed integer; from text it is unsigned.
    const bool non_negative = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    if (!non_negative)
        return util::fail(fmt::format("{}: invalid type: {}, expected an unsigned integer", path,
                                      value.is_number_integer() ? "negative integer" : value.type_name()));
    const auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<T>::max())
        return util::fail(fmt::format("{}: invalid value: integer `{}`, expected at most {}", path, number,
                                      std::numeric_limits<T>::max()));
    return static_cast<T>(number);
}

util::Result<bool> as_bool(const Json& value, std::string_view path) {
    if (!value.is_boolean())
        return util::fail(fmt::format("{}: invalid type: {}, expected a boolean", path, value.type_name()));
    return value.get<bool>();
}

util::Result<std::string> req_string(const Json& object, std::string_view path, std::string_view key) {
    const Json* value = RDZ_TRY(required(object, path, key));
    return as_string(*value, key_path(path, key));
}

util::Result<std::string> string_or(const Json& object, std::string_view path, std::string_view key, std::string fallback) {
    const Json* value = find(object, key);
    if (value == nullptr)
        return fallback;
    return as_string(*value, key_path(path, key));
}

// Absent or null: none.
util::Result<std::optional<std::string>> optional_string(const Json& object, std::string_view path, std::string_view key) {
    const Json* value = find(object, key);
    if (value == nullptr || value->is_null())
        return std::optional<std::string>{};
    auto text = RDZ_TRY(as_string(*value, key_path(path, key)));
    return std::optional<std::string>{std::move(text)};
}

template <class T>
util::Result<T> req_unsigned(const Json& object, std::string_view path, std::string_view key) {
    const Json* value = RDZ_TRY(required(object, path, key));
    return as_unsigned<T>(*value, key_path(path, key));
}

template <class T>
util::Result<T> unsigned_or(const Json& object, std::string_view path, std::string_view key, T fallback) {
    const Json* value = find(object, key);
    if (value == nullptr)
        return fallback;
    return as_unsigned<T>(*value, key_path(path, key));
}

util::Result<bool> req_bool(const Json& object, std::string_view path, std::string_view key) {
    const Json* value = RDZ_TRY(required(object, path, key));
    return as_bool(*value, key_path(path, key));
}

util::Result<bool> bool_or(const Json& object, std::string_view path, std::string_view key, bool fallback) {
    const Json* value = find(object, key);
    if (value == nullptr)
        return fallback;
    return as_bool(*value, key_path(path, key));
}

template <class T, class Parse>
util::Result<std::vector<T>> req_list(const Json& object, std::string_view path, std::string_view key, Parse parse) {
    const Json* value = RDZ_TRY(required(object, path, key));
    const std::string list_path = key_path(path, key);
    if (!value->is_array())
        return util::fail(fmt::format("{}: invalid type: {}, expected a sequence", list_path, value->type_name()));
    std::vector<T> items;
    for (std::size_t i = 0; i < value->size(); ++i) {
        auto item = RDZ_TRY(parse((*value)[i], util::json_path(list_path, i)));
        items.push_back(std::move(item));
    }
    return items;
}

template <class T, class Parse>
util::Result<std::vector<T>> list_or_empty(const Json& object, std::string_view path, std::string_view key, Parse parse) {
    if (find(object, key) == nullptr)
        return std::vector<T>{};
    return req_list<T>(object, path, key, parse);
}

util::Result<std::optional<std::uint32_t>> optional_u32(const Json& object, std::string_view path, std::string_view key) {
    const Json* value = find(object, key);
    if (value == nullptr || value->is_null())
        return std::optional<std::uint32_t>{};
    auto number = RDZ_TRY(as_unsigned<std::uint32_t>(*value, key_path(path, key)));
    return std::optional<std::uint32_t>{number};
}

template <class Enum, std::size_t N>
util::Result<Enum> enum_from(const Json& value, std::string_view path, const std::pair<std::string_view, Enum> (&names)[N]) {
    auto text = RDZ_TRY(as_string(value, path));
    for (const auto& [name, item] : names)
        if (text == name)
            return item;
    std::string expected;
    for (std::size_t i = 0; i < N; ++i)
        expected += fmt::format("{}`{}`", i == 0 ? "" : (i + 1 == N ? " or " : ", "), names[i].first);
    return util::fail(fmt::format("{}: unknown variant `{}`, expected {}", path, text, expected));
}

constexpr std::pair<std::string_view, CloseWindowBehavior> kCloseWindowNames[] = {
    {"quit", CloseWindowBehavior::Quit}, {"tray", CloseWindowBehavior::Tray}, {"ask", CloseWindowBehavior::Ask}};
constexpr std::pair<std::string_view, FeishuPlatform> kFeishuPlatformNames[] = {
    {"feishu", FeishuPlatform::Feishu}, {"lark", FeishuPlatform::Lark}};
constexpr std::pair<std::string_view, ImageProviderProtocol> kImageProtocolNames[] = {
    {"openai_images", ImageProviderProtocol::OpenaiImages}, {"sdwebui", ImageProviderProtocol::Sdwebui}};

Json optional_to_json(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

util::Result<SettingsUi> parse_ui_fields(const Json& json, std::string_view path, bool language_required) {
    RDZ_TRY_VOID(expect_object(json, path, "struct SettingsUi"));
    SettingsUi ui;
    if (language_required)
        ui.language = RDZ_TRY(req_string(json, path, "language"));
    else
        ui.language = RDZ_TRY(string_or(json, path, "language", settings_store::default_language()));
    ui.theme = RDZ_TRY(req_string(json, path, "theme"));
    ui.startup = RDZ_TRY(req_string(json, path, "startup"));
    ui.show_hidden_files = RDZ_TRY(bool_or(json, path, "show_hidden_files", false));
    if (const Json* value = find(json, "close_window_behavior"))
        ui.close_window_behavior = RDZ_TRY(enum_from(*value, key_path(path, "close_window_behavior"), kCloseWindowNames));
    ui.show_guide_assistant = RDZ_TRY(bool_or(json, path, "show_guide_assistant", true));
    return ui;
}

util::Result<VorizEvovidAddressConfig> parse_address(const Json& json, std::string_view path) {
    RDZ_TRY_VOID(expect_object(json, path, "struct VorizEvovidAddressConfig"));
    VorizEvovidAddressConfig address;
    address.ip = RDZ_TRY(req_string(json, path, "ip"));
    address.port = RDZ_TRY(req_unsigned<std::uint16_t>(json, path, "port"));
    return address;
}

util::Result<FeishuCredential> parse_feishu_credential(const Json& json, std::string_view path) {
    RDZ_TRY_VOID(expect_object(json, path, "struct FeishuCredential"));
    FeishuCredential credential;
    credential.app_id = RDZ_TRY(string_or(json, path, "app_id", ""));
    credential.app_secret_encrypted = RDZ_TRY(string_or(json, path, "app_secret_encrypted", ""));
    return credential;
}

}  // namespace

std::string_view to_string(CloseWindowBehavior value) {
    for (const auto& [name, item] : kCloseWindowNames)
        if (item == value)
            return name;
    return "ask";
}

std::string_view to_string(FeishuPlatform value) {
    return value == FeishuPlatform::Lark ? "lark" : "feishu";
}

std::string_view to_string(ImageProviderProtocol value) {
    return value == ImageProviderProtocol::Sdwebui ? "sdwebui" : "openai_images";
}

namespace ai_config {
std::string default_protocol() {
    return "anthropic";
}
std::string default_effort_level() {
    return "medium";
}
}  // namespace ai_config

void AiSettings::ensure_valid_active_provider() {
    if (active_provider.empty() || active_provider == "rudevezivi-managed" || active_provider == "rudevezivi-managed-flash")
        return;
    for (const auto& provider : providers)
        if (provider.id == active_provider)
            return;
    active_provider = providers.empty() ? std::string() : providers.front().id;
}

std::filesystem::path MediaSettings::get_media_cache_dir() const {
    if (media_cache_dir && !media_cache_dir->empty())
        return std::filesystem::path(*media_cache_dir);
    // Per user: the XDG cache folder, never a predictable name in the shared temporary folder.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && std::filesystem::path(cache).is_absolute())
        return std::filesystem::path(cache) / "rudevezivi_media";
    if (const char* home = std::getenv("HOME"); home && std::filesystem::path(home).is_absolute())
        return std::filesystem::path(home) / ".cache" / "rudevezivi_media";
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec)
        temp = "/tmp";
    return temp / fmt::format("rudevezivi_media-{}", ::getuid());
}

std::filesystem::path MediaSettings::get_animation_output_root(const std::filesystem::path& workspace_root) const {
    std::string_view value = util::trim(animation_output_dir.value_or(""));
    std::filesystem::path path(value.empty() ? std::string_view(".rudevezivi/media_outputs/animation") : value);
    if (path.is_absolute())
        return path;
    return workspace_root / path;
}

// ---- writers ----

Json to_json(const SettingsUi& value) {
    return Json{{"language", value.language},
                {"theme", value.theme},
                {"startup", value.startup},
                {"show_hidden_files", value.show_hidden_files},
                {"close_window_behavior", std::string(to_string(value.close_window_behavior))},
                {"show_guide_assistant", value.show_guide_assistant}};
}

Json to_json(const VorizEvovidAddressConfig& value) {
    return Json{{"ip", value.ip}, {"port", value.port}};
}

Json to_json(const VorizEvovidConfig& value) {
    Json json{{"endpoint", value.endpoint},
              {"fern_crest_ws", to_json(value.fern_crest_ws)},
              {"rest_api", to_json(value.rest_api)},
              {"timeout_ms", value.timeout_ms},
              {"publish_timeout_ms", value.publish_timeout_ms},
              {"sync_interval_ms", value.sync_interval_ms}};
    if (value.account_sync_interval_ms)
        json["account_sync_interval_ms"] = *value.account_sync_interval_ms;
    return json;
}

Json to_json(const XOAuthConfig& value) {
    Json json{{"sync_interval_ms", value.sync_interval_ms}};
    if (value.api_base_url)
        json["api_base_url"] = *value.api_base_url;
    if (value.web_base_url)
        json["web_base_url"] = *value.web_base_url;
    return json;
}

Json to_json(const PersistedXApiCredentialsConfig& value) {
    return Json{{"client_id", value.client_id},
                {"client_secret", value.client_secret},
                {"client_secret_encrypted", value.client_secret_encrypted}};
}

Json to_json(const FeishuCredential& value) {
    return Json{{"app_id", value.app_id}, {"app_secret_encrypted", value.app_secret_encrypted}};
}

Json to_json(const FeishuConfig& value) {
    return Json{{"active", std::string(to_string(value.active))},
                {"feishu", to_json(value.feishu)},
                {"lark", to_json(value.lark)}};
}

Json to_json(const ai_config::ProviderConfig& value) {
    return Json{{"id", value.id},
                {"name", value.name},
                {"api_key", value.api_key},
                {"base_url", optional_to_json(value.base_url)},
                {"model", value.model},
                {"enabled", value.enabled},
                {"protocol", value.protocol},
                {"effort_level", value.effort_level}};
}

Json to_json(const AiSettings& value) {
    Json providers = Json::array();
    for (const auto& provider : value.providers)
        providers.push_back(to_json(provider));
    Json json{{"active_provider", value.active_provider},
              {"providers", std::move(providers)},
              {"managed_effort_level", value.managed_effort_level}};
    if (value.relay_base_url)
        json["relay_base_url"] = *value.relay_base_url;
    return json;
}

Json to_json(const MediaProviderConfig& value) {
    return Json{{"id", value.id},
                {"name", value.name},
                {"api_key", value.api_key},
                {"base_url", optional_to_json(value.base_url)},
                {"model", value.model},
                {"enabled", value.enabled},
                {"protocol", std::string(to_string(value.protocol))},
                {"steps", value.steps ? Json(*value.steps) : Json(nullptr)}};
}

Json to_json(const TtsProviderConfig& value) {
    return Json{{"id", value.id}, {"name", value.name}, {"api_key", value.api_key}, {"enabled", value.enabled}};
}

Json to_json(const MediaSettings& value) {
    auto list = [](const auto& items) {
        Json out = Json::array();
        for (const auto& item : items)
            out.push_back(to_json(item));
        return out;
    };
    Json out{{"active_image_provider", value.active_image_provider},
                {"image_providers", list(value.image_providers)},
                {"active_video_provider", value.active_video_provider},
                {"video_providers", list(value.video_providers)},
                {"tts_providers", list(value.tts_providers)},
                {"active_tts_provider", value.active_tts_provider},
                {"default_tts_voice", value.default_tts_voice},
                {"default_bgm", value.default_bgm},
                {"media_cache_dir", optional_to_json(value.media_cache_dir)},
                {"animation_output_dir", optional_to_json(value.animation_output_dir)}};
    if (value.tts_provider_base_url)
        out["tts_provider_base_url"] = *value.tts_provider_base_url;
    return out;
}

Json to_json(const settings_store::Settings& value) {
    return Json{{"version", value.version},
                {"ui", to_json(value.ui)},
                {"ai", to_json(value.ai)},
                {"local_bridge", to_json(value.local_bridge)},
                {"x_oauth", to_json(value.x_oauth)},
                {"x_api_credentials", to_json(value.x_api_credentials)},
                {"feishu", to_json(value.feishu)},
                {"media", to_json(value.media)}};
}

// ---- readers ----

util::Result<SettingsUi> parse_settings_ui(const Json& json, std::string_view path) {
    return parse_ui_fields(json, path, false);
}

util::Result<Preferences> parse_preferences(const Json& json, std::string_view path) {
    return parse_ui_fields(json, path, true);
}

util::Result<VorizEvovidConfig> parse_vorizevovid_config(const Json& json, std::string_view path) {
    RDZ_TRY_VOID(expect_object(json, path, "struct VorizEvovidConfig"));
    VorizEvovidConfig config;
    config.endpoint = RDZ_TRY(req_string(json, path, "endpoint"));
    const Json* ws = RDZ_TRY(required(json, path, "fern_crest_ws"));
    config.fern_crest_ws = RDZ_TRY(parse_address(*ws, key_path(path, "fern_crest_ws")));
    const Json* rest = RDZ_TRY(required(json, path, "rest_api"));
    config.rest_api = RDZ_TRY(parse_address(*rest, key_path(path, "rest_api")));
    config.timeout_ms = RDZ_TRY(req_unsigned<std::uint64_t>(json, path, "timeout_ms"));
    config.publish_timeout_ms = RDZ_TRY(unsigned_or<std::uint64_t>(json, path, "publish_timeout_ms", 300000));
    config.sync_interval_ms = RDZ_TRY(req_unsigned<std::uint64_t>(json, path, "sync_interval_ms"));
    if (const Json* value = find(json, "account_sync_interval_ms"); value != nullptr && !value->is_null())
        config.account_sync_interval_ms =
            RDZ_TRY(as_unsigned<std::uint64_t>(*value, key_path(path, "account_sync_interval_ms")));
    return config;
}

util::Result<XOAuthConfig> parse_x_oauth_config(const Json& json, std::string_view path) {
    RDZ_TRY_VOID(expect_object(json, path, "struct XOAuthConfig"));
    XOAuthConfig config;
    config.sync_interval_ms = RDZ_TRY(req_unsigned<std::uint64_t>(json, path, "sync_interval_ms"));
    for (auto [key, target] : {std::pair{"api_base_url", &config.api_base_url}, std::pair{"web_base_url", &config.web_base_url}}) {
        const Json* value = find(json, key);
        if (value == nullptr || value->is_null())
            continue;
        if (!value->is_string())
            return util::fail(fmt::format("{}: invalid type: {}, expected a string", key_path(path, key), value->type_name()));
        *target = value->get<std::string>();
    }
    return config;
}

util::Result<PersistedXApiCredentialsConfig> parse_x_api_credentials(const Json& json, std::string_view path) {
    RDZ_TRY_VOID(expect_object(json, path, "struct PersistedXApiCredentialsConfig"));
    PersistedXApiCredentialsConfig config;
    config.client_id = RDZ_TRY(req_string(json, path, "client_id"));
    config.client_secret = RDZ_TRY(req_string(json, path, "client_secret"));
    config.client_secret_encrypted = RDZ_TRY(bool_or(json, path, "client_secret_encrypted", false));
    return config;
}

util::Result<FeishuConfig> parse_feishu_config(const Json& json, std::string_view path) {
    RDZ_TRY_VOID(expect_object(json, path, "struct FeishuConfig"));
    FeishuConfig config;
    if (const Json* active = find(json, "active"))
        config.active = RDZ_TRY(enum_from(*active, key_path(path, "active"), kFeishuPlatformNames));
    if (const Json* feishu = find(json, "feishu"))
        config.feishu = RDZ_TRY(parse_feishu_credential(*feishu, key_path(path, "feishu")));
    if (const Json* lark = find(json, "lark"))
        config.lark = RDZ_TRY(parse_feishu_credential(*lark, key_path(path, "lark")));
    config.app_id = RDZ_TRY(string_or(json, path, "app_id", ""));
    config.app_secret_encrypted = RDZ_TRY(string_or(json, path, "app_secret_encrypted", ""));
    return config;
}

util::Result<ai_config::ProviderConfig> parse_provider_config(const Json& json, std::string_view path) {
    RDZ_TRY_VOID(expect_object(json, path, "struct ProviderConfig"));
    ai_config::ProviderConfig provider;
    provider.id = RDZ_TRY(req_string(json, path, "id"));
    provider.name = RDZ_TRY(req_string(json, path, "name"));
    provider.api_key = RDZ_TRY(req_string(json, path, "api_key"));
    provider.base_url = RDZ_TRY(optional_string(json, path, "base_url"));
    provider.model = RDZ_TRY(req_string(json, path, "model"));
    provider.enabled = RDZ_TRY(req_bool(json, path, "enabled"));
    provider.protocol = RDZ_TRY(string_or(json, path, "protocol", ai_config::default_protocol()));
    provider.effort_level = RDZ_TRY(string_or(json, path, "effort_level", ai_config::default_effort_level()));
    return provider;
}

util::Result<AiSettings> parse_ai_settings(const Json& json, std::string_view path) {
    RDZ_TRY_VOID(expect_object(json, path, "struct AiSettings"));
    AiSettings settings;
    settings.active_provider = RDZ_TRY(req_string(json, path, "active_provider"));
    settings.providers = RDZ_TRY(req_list<ai_config::ProviderConfig>(
        json, path, "providers", [](const Json& item, std::string_view p) { return parse_provider_config(item, p); }));
    settings.managed_effort_level = RDZ_TRY(string_or(json, path, "managed_effort_level", ai_config::default_effort_level()));
    settings.relay_base_url = RDZ_TRY(optional_string(json, path, "relay_base_url"));
    return settings;
}

util::Result<MediaProviderConfig> parse_media_provider_config(const Json& json, std::string_view path) {
    RDZ_TRY_VOID(expect_object(json, path, "struct MediaProviderConfig"));
    MediaProviderConfig provider;
    provider.id = RDZ_TRY(req_string(json, path, "id"));
    provider.name = RDZ_TRY(req_string(json, path, "name"));
    provider.api_key = RDZ_TRY(req_string(json, path, "api_key"));
    provider.base_url = RDZ_TRY(optional_string(json, path, "base_url"));
    provider.model = RDZ_TRY(req_string(json, path, "model"));
    provider.enabled = RDZ_TRY(req_bool(json, path, "enabled"));
    if (const Json* protocol = find(json, "protocol"))
        provider.protocol = RDZ_TRY(enum_from(*protocol, key_path(path, "protocol"), kImageProtocolNames));
    provider.steps = RDZ_TRY(optional_u32(json, path, "steps"));
    return provider;
}

util::Result<TtsProviderConfig> parse_tts_provider_config(const Json& json, std::string_view path) {
    RDZ_TRY_VOID(expect_object(json, path, "struct TtsProviderConfig"));
    TtsProviderConfig provider;
    provider.id = RDZ_TRY(req_string(json, path, "id"));
    provider.name = RDZ_TRY(req_string(json, path, "name"));
    provider.api_key = RDZ_TRY(req_string(json, path, "api_key"));
    provider.enabled = RDZ_TRY(req_bool(json, path, "enabled"));
    return provider;
}

util::Result<MediaSettings> parse_media_settings(const Json& json, std::string_view path) {
    RDZ_TRY_VOID(expect_object(json, path, "struct MediaSettings"));
    auto media_item = [](const Json& item, std::string_view p) { return parse_media_provider_config(item, p); };
    MediaSettings media;
    media.active_image_provider = RDZ_TRY(req_string(json, path, "active_image_provider"));
    media.image_providers = RDZ_TRY(req_list<MediaProviderConfig>(json, path, "image_providers", media_item));
    media.active_video_provider = RDZ_TRY(string_or(json, path, "active_video_provider", ""));
    media.video_providers = RDZ_TRY(list_or_empty<MediaProviderConfig>(json, path, "video_providers", media_item));
    media.tts_providers = RDZ_TRY(list_or_empty<TtsProviderConfig>(
        json, path, "tts_providers", [](const Json& item, std::string_view p) { return parse_tts_provider_config(item, p); }));
    media.active_tts_provider = RDZ_TRY(string_or(json, path, "active_tts_provider", ""));
    media.default_tts_voice = RDZ_TRY(string_or(json, path, "default_tts_voice", ""));
    media.default_bgm = RDZ_TRY(string_or(json, path, "default_bgm", ""));
    media.media_cache_dir = RDZ_TRY(optional_string(json, path, "media_cache_dir"));
    media.animation_output_dir = RDZ_TRY(optional_string(json, path, "animation_output_dir"));
    media.tts_provider_base_url = RDZ_TRY(optional_string(json, path, "tts_provider_base_url"));
    return media;
}

util::Result<settings_store::Settings> parse_settings(const Json& json) {
    if (!json.is_object())
        return util::fail(fmt::format("invalid type: {}, expected struct Settings", json.type_name()));
    settings_store::Settings settings;
    settings.version = RDZ_TRY(req_unsigned<std::uint32_t>(json, "", "version"));
    const Json* ui = RDZ_TRY(required(json, "", "ui"));
    settings.ui = RDZ_TRY(parse_settings_ui(*ui, "ui"));
    const Json* ai = RDZ_TRY(required(json, "", "ai"));
    settings.ai = RDZ_TRY(parse_ai_settings(*ai, "ai"));
    const Json* bridge = RDZ_TRY(required(json, "", "local_bridge"));
    settings.local_bridge = RDZ_TRY(parse_vorizevovid_config(*bridge, "local_bridge"));
    if (const Json* x_oauth = find(json, "x_oauth"))
        settings.x_oauth = RDZ_TRY(parse_x_oauth_config(*x_oauth, "x_oauth"));
    if (const Json* credentials = find(json, "x_api_credentials"))
        settings.x_api_credentials = RDZ_TRY(parse_x_api_credentials(*credentials, "x_api_credentials"));
    if (const Json* feishu = find(json, "feishu"))
        settings.feishu = RDZ_TRY(parse_feishu_config(*feishu, "feishu"));
    if (const Json* media = find(json, "media"))
        settings.media = RDZ_TRY(parse_media_settings(*media, "media"));
    return settings;
}

}  // namespace rudevezivi::services
