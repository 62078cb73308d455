#include "commands/media_settings_commands.hpp"

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "services/hosted_service.hpp"
#include "services/logging.hpp"
#include "services/media_config.hpp"
#include "services/session_constraints.hpp"
#include "services/storage.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <utility>

namespace rudevezivi::commands {
namespace {

namespace asio = boost::asio;
namespace media_config = services::media_config;
namespace logging = services::logging;
using services::MediaProviderConfig;
using services::MediaSettings;
using services::TtsProviderConfig;
using services::session_constraints::process_msg;

constexpr std::string_view kTarget = "rudevezivi::commands::media";
constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
constexpr std::int64_t kVoicesFreshMs = 86'400'000;
constexpr std::int64_t kVoicesFutureSlackMs = 300'000;

bool blank(std::string_view text) { return util::trim(text).empty(); }

template <class Entry>
void merge_front(std::vector<Entry>& list, std::vector<Entry> hosted) {
    std::vector<Entry> front;
    for (auto& entry : hosted)
        if (std::none_of(list.begin(), list.end(), [&](const Entry& e) { return e.id == entry.id; }))
            front.push_back(std::move(entry));
    list.insert(list.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
}

template <class Entry>
void mask_keys(std::vector<Entry>& list) {
    for (auto& entry : list)
        entry.api_key = mask_key(entry.api_key);
}

template <class Entry>
void restore_keys(std::vector<Entry>& incoming, const std::vector<Entry>& stored) {
    for (auto& entry : incoming) {
        auto it = std::find_if(stored.begin(), stored.end(), [&](const Entry& e) { return e.id == entry.id; });
        if (it != stored.end() && !it->api_key.empty() && entry.api_key == mask_key(it->api_key))
            entry.api_key = it->api_key;
    }
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Json voices_json(const std::vector<TtsVoiceOption>& voices) {
    Json out = Json::array();
    for (const auto& v : voices)
        out.push_back(Json{{"value", v.value},
                           {"label", v.label},
                           {"gender", v.gender},
                           {"trialUrl", v.trial_url},
                           {"language", v.language}});
    return out;
}

std::string status_text(int status) {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    if (reason.empty() || reason == "<unknown-status>")
        return std::to_string(status);
    return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

util::Result<std::vector<TtsVoiceOption>> fetch_tts_voices(const std::string& base_url) {
    net::HttpRequest request;
    request.url = base_url + "/v1/audio/voices";
    request.connect_timeout = std::chrono::seconds(5);
    request.total_timeout = std::chrono::seconds(10);
    if (auto token = services::hosted_service::hosted_service_token(); token && !blank(*token))
        request.headers.set("authorization", "Bearer " + *token);
    auto response = net::HttpClient().send(request);
    if (!response) {
        logging::warn(kTarget, "[tts] get_tts_voices transport error: {}", response.error());
        return util::fail(process_msg(fmt::format("请求音色列表失败：{}", response.error()),
                                      fmt::format("Failed to request the voice list: {}", response.error())));
    }
    if (!response->ok()) {
        logging::warn(kTarget, "[tts] get_tts_voices status={} body={}", response->status,
                      util::to_valid_utf8(response->body.substr(0, 300)));
        auto status = status_text(response->status);
        return util::fail(process_msg(fmt::format("音色列表服务返回 {}", status), fmt::format("The voice list service returned {}", status)));
    }
    auto voices = parse_tts_voices(response->body);
    if (voices)
        logging::info(kTarget, "[tts] get_tts_voices: {} voices", voices->size());
    return voices;
}

struct CachedVoices {
    std::string base_url;
    std::int64_t fetched_at = 0;
    std::vector<TtsVoiceOption> voices;
};

std::optional<std::filesystem::path> voice_cache_path() {
    auto home = services::storage::home_dir();
    if (!home)
        return std::nullopt;
    return *home / ".rudevezivi" / "cache" / "tts_voices.json";
}

std::optional<CachedVoices> read_voice_cache(const std::filesystem::path& path) {
    auto text = util::read_file(path);
    if (!text)
        return std::nullopt;
    auto json = util::parse_json(*text);
    if (!json || !json->is_object() || !json->contains("baseUrl") || !(*json)["baseUrl"].is_string() ||
        !json->contains("fetchedAt") || !(*json)["fetchedAt"].is_number_integer())
        return std::nullopt;
    auto voices = parse_tts_voices(*text);
    if (!voices)
        return std::nullopt;
    return CachedVoices{(*json)["baseUrl"].get<std::string>(), (*json)["fetchedAt"].get<std::int64_t>(), std::move(*voices)};
}

void write_voice_cache(const std::filesystem::path& path, const CachedVoices& cache) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    Json body{{"baseUrl", cache.base_url}, {"fetchedAt", cache.fetched_at}, {"voices", voices_json(cache.voices)}};
    if (auto written = util::write_file_atomic(path, util::to_compact_json(body)); !written)
        logging::warn(kTarget, "[tts] voices cache write failed: {}", written.error());
}

util::Result<Json> voices_reply(const std::vector<TtsVoiceOption>& voices, bool from_cache, bool degraded, std::int64_t at) {
    return Json{{"voices", voices_json(voices)}, {"fromCache", from_cache}, {"degraded", degraded}, {"fetchedAt", at}};
}

util::Result<Json> load_tts_voices(const std::string& base_url) {
    const auto now = now_ms();
    auto path = voice_cache_path();
    if (!path) {
        logging::warn(kTarget, "[tts] voices cache path unavailable, fetching without cache: {}", base_url);
        auto voices = RDZ_TRY(fetch_tts_voices(base_url));
        return voices_reply(voices, false, false, now);
    }
    auto cache = read_voice_cache(*path);
    if (cache && cache->fetched_at > now + kVoicesFutureSlackMs)
        cache.reset();
    if (cache && cache->base_url == base_url && now - cache->fetched_at < kVoicesFreshMs) {
        logging::debug(kTarget, "[tts] voices cache hit: {} voices", cache->voices.size());
        return voices_reply(cache->voices, true, false, cache->fetched_at);
    }
    auto fetched = fetch_tts_voices(base_url);
    if (fetched) {
        if (!fetched->empty())
            write_voice_cache(*path, CachedVoices{base_url, now, *fetched});
        return voices_reply(*fetched, false, false, now);
    }
    if (cache && cache->base_url == base_url) {
        logging::warn(kTarget, "[tts] get_tts_voices degraded, using cache from {}: {}", cache->fetched_at, fetched.error());
        return voices_reply(cache->voices, true, true, cache->fetched_at);
    }
    return util::fail(fetched.error());
}

asio::awaitable<util::Result<Json>> read_media_config(CommandArgs) {
    logging::info(kTarget, "[media] read_media_config");
    auto job = [] { return media_config::load_config(); };
    auto stored = co_await runtime::spawn_blocking(std::move(job));
    if (!stored)
        co_return util::fail(stored.error());
    co_return services::to_json(media_settings_for_page(std::move(*stored)));
}

asio::awaitable<util::Result<Json>> save_media_config(CommandArgs args) {
    auto raw = args.required<Json>("config");
    if (!raw)
        co_return util::fail(raw.error());
    auto parsed = services::parse_media_settings(*raw, "config");
    if (!parsed)
        co_return util::fail(args.invalid("config", parsed.error()));
    MediaSettings settings = std::move(*parsed);
    logging::info(kTarget, "[media] save_media_config: image_providers={} active_image={} video_providers={} tts_providers={}",
                  settings.image_providers.size(), settings.active_image_provider, settings.video_providers.size(),
                  settings.tts_providers.size());
    media_config::remove_managed_entries(settings);
    if (auto checked = check_media_settings(settings); !checked)
        co_return util::fail(checked.error());
    auto job = [settings = std::move(settings)]() mutable -> util::Result<void> {
        auto stored = RDZ_TRY(media_config::load_config());
        restore_masked_keys(settings, stored);
        return media_config::save_config(settings);
    };
    auto saved = co_await runtime::spawn_blocking(std::move(job));
    if (!saved)
        co_return util::fail(saved.error());
    co_return Json(nullptr);
}

asio::awaitable<util::Result<Json>> get_media_cache_dir(CommandArgs) {
    auto job = []() -> util::Result<Json> {
        auto settings = RDZ_TRY(media_config::load_config());
        auto folder = RDZ_TRY(media_cache_dir(settings));
        auto text = util::to_valid_utf8(folder.string());
        logging::info(kTarget, "[media] get_media_cache_dir: {}", text);
        return Json(text);
    };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

asio::awaitable<util::Result<Json>> get_tts_voices(CommandArgs) {
    auto job = [] { return load_tts_voices(services::hosted_service::service_base_url()); };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace

std::string mask_key(std::string_view key) {
    if (key.empty())
        return {};
    std::string masked(kBullets);
    if (key.size() >= 12)
        masked += key.substr(key.size() - 4);
    return masked;
}

MediaSettings media_settings_for_page(MediaSettings stored) {
    merge_front(stored.image_providers, media_config::managed_image_entries());
    if (stored.active_image_provider.empty())
        stored.active_image_provider = media_config::kManagedImageId;
    merge_front(stored.video_providers, media_config::managed_video_entries());
    if (stored.active_video_provider.empty())
        stored.active_video_provider = media_config::kManagedVideoId;
    merge_front(stored.tts_providers, std::vector<TtsProviderConfig>{media_config::managed_tts_entry()});
    if (stored.active_tts_provider.empty())
        stored.active_tts_provider = media_config::kManagedTtsId;
    mask_keys(stored.image_providers);
    mask_keys(stored.video_providers);
    mask_keys(stored.tts_providers);
    return stored;
}

void restore_masked_keys(MediaSettings& incoming, const MediaSettings& stored) {
    restore_keys(incoming.image_providers, stored.image_providers);
    restore_keys(incoming.video_providers, stored.video_providers);
    restore_keys(incoming.tts_providers, stored.tts_providers);
}

util::Result<void> check_media_settings(const MediaSettings& settings) {
    for (const auto& entry : settings.video_providers)
        if (!media_config::video_capabilities_for_model(util::trim(entry.model)))
            return util::fail(process_msg("视频模型仅支持火山方舟 Seedance（2.5 / 2.0 / fast / mini 四档）",
                                          "Video models only support Volcengine Ark Seedance (2.5 / 2.0 / fast / mini)"));
    for (const auto& entry : settings.tts_providers) {
        if (blank(entry.name))
            return util::fail(process_msg("TTS 服务名称不能为空", "TTS service name cannot be empty"));
        if (blank(entry.api_key))
            return util::fail(process_msg("TTS API Key 不能为空", "TTS API Key cannot be empty"));
    }
    return {};
}

util::Result<std::filesystem::path> media_cache_dir(const MediaSettings& settings) {
    auto folder = settings.get_media_cache_dir();
    if (settings.media_cache_dir && !settings.media_cache_dir->empty())
        return folder;
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return util::fail(process_msg(fmt::format("无法创建媒体缓存文件夹：{}", folder.string()),
                                      fmt::format("Cannot create the media cache folder: {}", folder.string())));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return util::fail(process_msg(fmt::format("媒体缓存文件夹不属于当前用户：{}", folder.string()),
                                      fmt::format("The media cache folder does not belong to the current user: {}", folder.string())));
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return util::fail(process_msg(fmt::format("无法设置媒体缓存文件夹的权限：{}", folder.string()),
                                      fmt::format("Cannot restrict the media cache folder: {}", folder.string())));
    return folder;
}

util::Result<std::vector<TtsVoiceOption>> parse_tts_voices(std::string_view body) {
    auto json = util::parse_json(body);
    if (!json)
        return util::fail(process_msg(fmt::format("解析音色列表失败：{}", json.error()),
                                      fmt::format("Failed to parse the voice list: {}", json.error())));
    if (!json->is_object() || !json->contains("voices") || !(*json)["voices"].is_array())
        return util::fail(process_msg("音色列表响应缺少 voices 字段", "The voice list response is missing the voices field"));
    std::vector<TtsVoiceOption> voices;
    for (const auto& item : (*json)["voices"]) {
        if (!item.is_object())
            continue;
        auto text = [&item](const char* key) -> const Json* {
            auto it = item.find(key);
            return it != item.end() && it->is_string() ? &*it : nullptr;
        };
        const Json* value = text("value");
        const Json* label = text("label");
        const Json* gender = text("gender");
        if (!value || !label || !gender)
            continue;
        const Json* trial = text("trialUrl");
        const Json* language = text("language");
        voices.push_back(TtsVoiceOption{value->get<std::string>(), label->get<std::string>(), gender->get<std::string>(),
                                        trial ? trial->get<std::string>() : std::string(),
                                        language ? language->get<std::string>() : std::string("zh")});
    }
    return voices;
}

Json to_json(const DependencyStatus& status) {
    Json out = Json::object();
    out["key"] = status.key;
    out["ready"] = status.ready;
    out["version"] = status.version;
    out["installHint"] = status.install_hint;
    out["installable"] = status.installable;
    return out;
}

void register_media_settings_commands(CommandRegistry& registry) {
    registry.add_async("read_media_config", read_media_config);
    registry.add_async("save_media_config", save_media_config);
    registry.add_async("get_media_cache_dir", get_media_cache_dir);
    registry.add_async("get_tts_voices", get_tts_voices);
}

void register_media_dependency_command(CommandRegistry& registry, std::function<std::vector<DependencyStatus>()> check) {
    registry.add_async("check_media_dependencies", [check](CommandArgs) -> asio::awaitable<util::Result<Json>> {
        auto job = [check]() -> util::Result<Json> {
            Json rows = Json::array();
            for (const auto& row : check())
                rows.push_back(to_json(row));
            return rows;
        };
        co_return co_await runtime::spawn_blocking(std::move(job));
    });
}

}  // namespace rudevezivi::commands
