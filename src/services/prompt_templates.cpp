#include "services/prompt_templates.hpp"

#include "net/http_client.hpp"
#include "services/hosted_service.hpp"
#include "services/logging.hpp"
#include "services/storage.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <mutex>
#include <set>

namespace rudevezivi::services::prompt_templates {
namespace fs = std::filesystem;
using util::Json;

namespace {

constexpr std::string_view kTarget = "rudevezivi::services::prompt_templates";
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr auto kFileMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

const Json* find(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

util::Result<std::string> string_field(const Json& object, std::string_view key, bool required) {
    const Json* value = find(object, key);
    if (value == nullptr) {
        if (required)
            return util::fail(fmt::format("missing field `{}`", key));
        return std::string();
    }
    if (!value->is_string())
        return util::fail(fmt::format("{}: invalid type: {}, expected a string", key, value->type_name()));
    return value->get<std::string>();
}

util::Result<std::vector<ManifestItem>> parse_items(const Json& items) {
    if (!items.is_array())
        return util::fail(fmt::format("items: invalid type: {}, expected a sequence", items.type_name()));
    std::vector<ManifestItem> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Json& item = items[i];
        if (!item.is_object())
            return util::fail(fmt::format("items[{}]: invalid type: {}, expected struct ManifestItem", i, item.type_name()));
        auto id = string_field(item, "id", true);
        auto version = id ? string_field(item, "version", true) : util::Result<std::string>(util::fail(""));
        if (!id || !version)
            return util::fail(fmt::format("items[{}]: {}", i, !id ? id.error() : version.error()));
        out.push_back(ManifestItem{std::move(*id), std::move(*version)});
    }
    return out;
}

util::Result<std::uint64_t> plaza_version(const Json& value) {
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        return util::fail(fmt::format("plazaVersion: invalid type: {}, expected an unsigned integer",
                                      value.is_number_integer() ? "negative integer" : value.type_name()));
    return value.get<std::uint64_t>();
}

// Writes through a temporary file and a rename, so a concurrent reader never sees half a file.
util::Result<void> write_text(const fs::path& path, std::string_view text) {
    return util::write_file_atomic(path, text, kFileMode);
}

util::Result<fs::path> ensure_library_dir() {
    auto dir = RDZ_TRY(library_dir());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return util::fail(fmt::format("create dir: {}", ec.message()));
    return dir;
}

fs::path template_path(const fs::path& dir, std::string_view id) {
    return dir / (sanitize_id(id) + ".json");
}

util::Result<LocalTemplate> decode_template_text(std::string_view text) {
    auto json = RDZ_TRY(storage::parse_json_strict(text));
    return parse_local_template(json);
}

// A template id from the service that reads as a path out of the folder ("../x", "/etc/x",
// "C:\x") is refused outright rather than stored under a look-alike file name.
bool is_path_escape(std::string_view id) {
    if (id.starts_with('/') || id.starts_with('\\'))
        return true;
    if (id.size() >= 2 && id[1] == ':' && ((id[0] >= 'a' && id[0] <= 'z') || (id[0] >= 'A' && id[0] <= 'Z')))
        return true;
    std::size_t start = 0;
    while (start <= id.size()) {
        const auto end = id.find_first_of("/\\", start);
        if (id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..")
            return true;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return false;
}

std::string_view reason_phrase(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

util::Result<Json> fetch_json(const HttpGet& get, const std::string& url) {
    auto response = get(url, kRequestTimeout);
    if (!response)
        return util::fail(fmt::format("GET {}: {}", url, response.error()));
    if (response->status < 200 || response->status > 299) {
        std::string status = std::to_string(response->status);
        if (!response->reason.empty())
            status += " " + response->reason;
        return util::fail(fmt::format("GET {}: HTTP {}", url, status));
    }
    auto json = storage::parse_json_strict(response->body);
    if (!json)
        return util::fail(fmt::format("decode {}: {}", url, json.error()));
    return std::move(*json);
}

util::Result<Manifest> fetch_server_manifest(const HttpGet& get, std::string_view base_url) {
    const std::string url = fmt::format("{}/v1/prompt-templates/manifest", base_url);
    auto json = RDZ_TRY(fetch_json(get, url));
    auto manifest = parse_server_manifest(json);
    if (!manifest)
        return util::fail(fmt::format("decode {}: {}", url, manifest.error()));
    return manifest;
}

util::Result<LocalTemplate> fetch_template(const HttpGet& get, std::string_view base_url, const std::string& id) {
    const std::string url = fmt::format("{}/v1/prompt-templates/{}", base_url, sanitize_id(id));
    auto json = RDZ_TRY(fetch_json(get, url));
    const Json* body = &json;
    if (json.is_object())
        if (const Json* wrapped = find(json, "template"))
            body = wrapped;
    auto tpl = parse_local_template(*body);
    if (!tpl)
        return util::fail(fmt::format("decode template {}: {}", id, tpl.error()));
    return tpl;
}

std::map<std::string, std::string> version_map(const std::vector<ManifestItem>& items) {
    std::map<std::string, std::string> versions;
    for (const auto& item : items)
        versions[item.id] = item.version;  // a later duplicate wins
    return versions;
}

// UI-started and periodic runs take turns, so two runs never write the folder at once.
std::mutex g_sync_mutex;

}  // namespace

Json to_json(const ManifestItem& value) {
    return Json{{"id", value.id}, {"version", value.version}};
}

Json to_json(const Manifest& value) {
    Json items = Json::array();
    for (const auto& item : value.items)
        items.push_back(to_json(item));
    return Json{{"plazaVersion", value.plaza_version}, {"items", std::move(items)}};
}

Json to_json(const LocalTemplate& value) {
    return Json{{"id", value.id},
                {"name", value.name},
                {"description", value.description},
                {"category", value.category},
                {"accountSelection", value.account_selection},
                {"allowedPlatforms", value.allowed_platforms},
                {"minIntervalMinutes", value.min_interval_minutes},
                {"systemPrompt", value.system_prompt},
                {"userPromptTemplate", value.user_prompt_template},
                {"version", value.version},
                {"createdAt", value.created_at},
                {"updatedAt", value.updated_at}};
}

Json to_json(const SyncResult& value) {
    return Json{{"plazaVersion", value.plaza_version},
                {"fetched", value.fetched},
                {"removed", value.removed},
                {"total", value.total}};
}

util::Result<Manifest> parse_manifest(const Json& json) {
    if (!json.is_object())
        return util::fail(fmt::format("invalid type: {}, expected struct Manifest", json.type_name()));
    const Json* version = find(json, "plazaVersion");
    if (version == nullptr)
        return util::fail("missing field `plazaVersion`");
    const Json* items = find(json, "items");
    if (items == nullptr)
        return util::fail("missing field `items`");
    Manifest manifest;
    manifest.plaza_version = RDZ_TRY(plaza_version(*version));
    manifest.items = RDZ_TRY(parse_items(*items));
    return manifest;
}

util::Result<Manifest> parse_server_manifest(const Json& json) {
    if (!json.is_object())
        return util::fail(fmt::format("invalid type: {}, expected struct ServerManifest", json.type_name()));
    Manifest manifest;
    if (const Json* version = find(json, "plazaVersion"))
        manifest.plaza_version = RDZ_TRY(plaza_version(*version));
    if (const Json* items = find(json, "items"))
        manifest.items = RDZ_TRY(parse_items(*items));
    return manifest;
}

util::Result<LocalTemplate> parse_local_template(const Json& json) {
    if (!json.is_object())
        return util::fail(fmt::format("invalid type: {}, expected struct LocalTemplate", json.type_name()));
    LocalTemplate tpl;
    tpl.id = RDZ_TRY(string_field(json, "id", true));
    tpl.name = RDZ_TRY(string_field(json, "name", false));
    tpl.description = RDZ_TRY(string_field(json, "description", false));
    tpl.category = RDZ_TRY(string_field(json, "category", false));
    tpl.account_selection = RDZ_TRY(string_field(json, "accountSelection", false));
    if (const Json* platforms = find(json, "allowedPlatforms")) {
        if (!platforms->is_array())
            return util::fail(fmt::format("allowedPlatforms: invalid type: {}, expected a sequence", platforms->type_name()));
        for (const auto& platform : *platforms) {
            if (!platform.is_string())
                return util::fail(fmt::format("allowedPlatforms: invalid type: {}, expected a string", platform.type_name()));
            tpl.allowed_platforms.push_back(platform.get<std::string>());
        }
    }
    if (const Json* minutes = find(json, "minIntervalMinutes")) {
        if (!minutes->is_number_integer() ||
            (minutes->is_number_unsigned() && minutes->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
            return util::fail(fmt::format("minIntervalMinutes: invalid type: {}, expected i64", minutes->type_name()));
        tpl.min_interval_minutes = minutes->get<std::int64_t>();
    }
    tpl.system_prompt = RDZ_TRY(string_field(json, "systemPrompt", false));
    tpl.user_prompt_template = RDZ_TRY(string_field(json, "userPromptTemplate", false));
    tpl.version = RDZ_TRY(string_field(json, "version", true));
    tpl.created_at = RDZ_TRY(string_field(json, "createdAt", false));
    tpl.updated_at = RDZ_TRY(string_field(json, "updatedAt", false));
    return tpl;
}

std::string sanitize_id(std::string_view id) {
    std::string out;
    for (char c : id)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
            out += c;
    return out;
}

util::Result<fs::path> library_dir() {
    auto data = RDZ_TRY(storage::rudevezivi_dir());
    return data / "prompt-templates";
}

util::Result<fs::path> manifest_path() {
    auto dir = RDZ_TRY(library_dir());
    return dir / "manifest.json";
}

util::Result<void> write_manifest(const Manifest& manifest) {
    RDZ_TRY(ensure_library_dir());
    auto path = RDZ_TRY(manifest_path());
    auto written = write_text(path, util::to_pretty_json(to_json(manifest)));
    if (!written)
        return util::fail(fmt::format("write manifest: {}", written.error()));
    return {};
}

util::Result<void> write_template(const LocalTemplate& tpl) {
    auto dir = RDZ_TRY(ensure_library_dir());
    auto written = write_text(template_path(dir, tpl.id), util::to_pretty_json(to_json(tpl)));
    if (!written)
        return util::fail(fmt::format("write template: {}", written.error()));
    return {};
}

util::Result<LocalTemplate> read_local_template(std::string_view id) {
    auto dir = RDZ_TRY(library_dir());
    const fs::path path = template_path(dir, id);
    std::error_code ec;
    if (fs::status(path, ec).type() == fs::file_type::not_found || ec)
        return util::fail(fmt::format("Template not found: {}", id));
    auto text = util::read_file(path);
    if (!text)
        return util::fail(fmt::format("read {}: {}", id, text.error()));
    auto tpl = decode_template_text(*text);
    if (!tpl)
        return util::fail(fmt::format("decode {}: {}", id, tpl.error()));
    return tpl;
}

util::Result<void> remove_template_file(std::string_view id) {
    auto dir = RDZ_TRY(library_dir());
    const fs::path path = template_path(dir, id);
    std::error_code ec;
    if (!fs::exists(path, ec))
        return {};
    if (!fs::remove(path, ec) && ec)
        return util::fail(fmt::format("remove template: {}", ec.message()));
    return {};
}

util::Result<Manifest> read_manifest_or_recover() {
    auto path = RDZ_TRY(manifest_path());
    std::error_code ec;
    if (fs::status(path, ec).type() == fs::file_type::not_found)
        return Manifest{};
    auto text = util::read_file(path);
    if (!text)
        return util::fail(fmt::format("read manifest: {}", text.error()));
    if (!util::is_valid_utf8(*text))
        return util::fail("read manifest: stream did not contain valid UTF-8");
    auto json = storage::parse_json_strict(*text);
    if (json) {
        if (auto manifest = parse_manifest(*json))
            return manifest;
    }
    logging::warn(kTarget, "[prompt_templates] manifest corrupted, resetting directory");
    auto dir = RDZ_TRY(library_dir());
    if (fs::exists(dir, ec)) {
        fs::remove_all(dir, ec);
        if (ec)
            return util::fail(fmt::format("reset dir: {}", ec.message()));
    }
    fs::create_directories(dir, ec);
    if (ec)
        return util::fail(fmt::format("create dir: {}", ec.message()));
    RDZ_TRY_VOID(write_manifest(Manifest{}));
    return Manifest{};
}

bool manifest_exists() {
    auto path = manifest_path();
    std::error_code ec;
    const bool exists = path && fs::status(*path, ec).type() != fs::file_type::not_found && !ec;
    logging::info("rudevezivi::commands::prompt_templates", "[prompt_templates_manifest_exists] exists={}", exists);
    return exists;
}

util::Result<std::vector<LocalTemplate>> read_local_templates() {
    constexpr std::string_view target = "rudevezivi::commands::prompt_templates";
    logging::info(target, "[read_local_prompt_templates] reading from disk");
    auto run = [&]() -> util::Result<std::vector<LocalTemplate>> {
        auto manifest = RDZ_TRY(read_manifest_or_recover());
        auto dir = RDZ_TRY(library_dir());
        std::vector<LocalTemplate> templates;
        for (const auto& item : manifest.items) {
            const fs::path path = template_path(dir, item.id);
            std::error_code ec;
            if (fs::status(path, ec).type() == fs::file_type::not_found || ec) {
                logging::warn(kTarget, "[prompt_templates] local file missing for {}, skipping", item.id);
                continue;
            }
            auto text = util::read_file(path);
            if (!text)
                return util::fail(fmt::format("read {}: {}", item.id, text.error()));
            auto tpl = decode_template_text(*text);
            if (!tpl) {
                logging::warn(kTarget, "[prompt_templates] local {} corrupt: {}", item.id, tpl.error());
                continue;
            }
            templates.push_back(std::move(*tpl));
        }
        return templates;
    };
    auto result = run();
    if (!result) {
        logging::warn(target, "[read_local_prompt_templates] failed: {}", result.error());
        return result;
    }
    logging::info(target, "[read_local_prompt_templates] ok: {} templates", result->size());
    return result;
}

HttpGet default_http_get() {
    return [](const std::string& url, std::chrono::milliseconds timeout) -> util::Result<HttpGetResponse> {
        static const net::HttpClient client;
        net::HttpRequest request;
        request.method = "GET";
        request.url = url;
        request.connect_timeout = std::chrono::milliseconds(0);  // only the overall limit applies
        request.total_timeout = timeout;
        request.follow_redirects = true;
        auto response = client.send(request);
        if (!response)
            return util::fail(response.error());
        return HttpGetResponse{response->status, std::string(reason_phrase(response->status)), std::move(response->body)};
    };
}

util::Result<SyncResult> sync_templates_with(const HttpGet& get, std::string_view base_url) {
    std::lock_guard run_lock(g_sync_mutex);
    logging::info(kTarget, "[prompt_templates] sync start: fetching server manifest");
    auto server = RDZ_TRY(fetch_server_manifest(get, base_url));
    auto local = RDZ_TRY(read_manifest_or_recover());
    logging::info(kTarget, "[prompt_templates] sync: server plazaVersion={}, {} items; local plazaVersion={}, {} items",
                  server.plaza_version, server.items.size(), local.plaza_version, local.items.size());

    const auto server_versions = version_map(server.items);
    const auto local_versions = version_map(local.items);
    SyncResult result;
    result.plaza_version = server.plaza_version;
    std::set<std::string> fetched_ids;

    std::vector<ManifestItem> to_fetch;
    for (const auto& item : server.items) {
        auto it = local_versions.find(item.id);
        if (it == local_versions.end() || it->second != item.version)
            to_fetch.push_back(item);
    }
    logging::info(kTarget, "[prompt_templates] sync: {} templates to fetch", to_fetch.size());

    for (const auto& [id, expected] : to_fetch) {
        if (is_path_escape(id)) {
            logging::warn(kTarget, "[prompt_templates] fetch {} failed: {}", id, "template id is not a plain name, refused");
            continue;
        }
        auto tpl = fetch_template(get, base_url, id);
        if (!tpl) {
            logging::warn(kTarget, "[prompt_templates] fetch {} failed: {}", id, tpl.error());
            continue;
        }
        if (tpl->version != expected) {
            logging::warn(kTarget, "[prompt_templates] fetch {} returned stale v{} (expected v{}), skipping; will retry next sync",
                          id, tpl->version, expected);
            continue;
        }
        // The file is named after the template's own id: one that names another template's file
        // would overwrite it while the manifest still pointed at this one.
        if (sanitize_id(tpl->id) != sanitize_id(id) || is_path_escape(tpl->id)) {
            logging::warn(kTarget, "[prompt_templates] fetch {} failed: {}", id,
                          fmt::format("response carries template id {}, refused", tpl->id));
            continue;
        }
        RDZ_TRY_VOID(write_template(*tpl));
        fetched_ids.insert(id);
        ++result.fetched;
        logging::info(kTarget, "[prompt_templates] fetched {} v{}", id, tpl->version);
    }

    std::vector<std::string> to_remove;
    for (const auto& [id, version] : local_versions)
        if (!server_versions.contains(id))
            to_remove.push_back(id);
    logging::info(kTarget, "[prompt_templates] sync: {} local templates to remove", to_remove.size());
    for (const auto& id : to_remove) {
        RDZ_TRY_VOID(remove_template_file(id));
        ++result.removed;
        logging::info(kTarget, "[prompt_templates] removed local {}", id);
    }

    Manifest merged;
    merged.plaza_version = server.plaza_version;
    for (const auto& item : server.items) {
        if (fetched_ids.contains(item.id))
            merged.items.push_back(item);
        else if (auto it = local_versions.find(item.id); it != local_versions.end())
            merged.items.push_back(ManifestItem{item.id, it->second});
    }
    RDZ_TRY_VOID(write_manifest(merged));
    result.total = static_cast<std::uint32_t>(merged.items.size());
    logging::info(kTarget, "[prompt_templates] sync done: fetched={}, removed={}, total={}, plazaVersion={}", result.fetched,
                  result.removed, result.total, result.plaza_version);
    return result;
}

util::Result<SyncResult> sync_templates() {
    return sync_templates_with(default_http_get(), hosted_service::service_base_url());
}

}  // namespace rudevezivi::services::prompt_templates
