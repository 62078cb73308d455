#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The local copy of the hosted prompt-template library in `~/.rudevezivi/prompt-templates`
// (`manifest.json` plus one `<file id>.json` per template), and its synchronisation with the
// hosted service. Errors are plain English messages.
namespace rudevezivi::services::prompt_templates {

struct ManifestItem {
    std::string id;
    std::string version;
    bool operator==(const ManifestItem&) const = default;
};

struct Manifest {
    std::uint64_t plaza_version = 0;
    std::vector<ManifestItem> items;
    bool operator==(const Manifest&) const = default;
};

struct LocalTemplate {
    std::string id;
    std::string name;
    std::string description;
    std::string category;
    std::string account_selection;
    std::vector<std::string> allowed_platforms;
    std::int64_t min_interval_minutes = 0;
    std::string system_prompt;
    std::string user_prompt_template;
    std::string version;
    std::string created_at;
    std::string updated_at;
    bool operator==(const LocalTemplate&) const = default;
};

util::Json to_json(const ManifestItem& value);
util::Json to_json(const Manifest& value);
util::Json to_json(const LocalTemplate& value);
// `plazaVersion` and `items` required (local manifest).
[[nodiscard]] util::Result<Manifest> parse_manifest(const util::Json& json);
// `plazaVersion` 0 and `items` empty when absent (the service's manifest).
[[nodiscard]] util::Result<Manifest> parse_server_manifest(const util::Json& json);
[[nodiscard]] util::Result<LocalTemplate> parse_local_template(const util::Json& json);

// The template id with everything but ASCII letters, digits, '_' and '-' removed. The result
// names the file and the request path segment, so it can never leave the folder.
std::string sanitize_id(std::string_view id);

// `<data folder>/prompt-templates` (not created).
[[nodiscard]] util::Result<std::filesystem::path> library_dir();
[[nodiscard]] util::Result<std::filesystem::path> manifest_path();
[[nodiscard]] util::Result<void> write_manifest(const Manifest& manifest);
[[nodiscard]] util::Result<void> write_template(const LocalTemplate& tpl);
[[nodiscard]] util::Result<LocalTemplate> read_local_template(std::string_view id);
[[nodiscard]] util::Result<void> remove_template_file(std::string_view id);
// The local manifest; the empty one when missing. A manifest that does not decode resets the
// folder to an empty library.
[[nodiscard]] util::Result<Manifest> read_manifest_or_recover();

// What the UI commands answer.
bool manifest_exists();
// Templates of the manifest in its order; a missing or undecodable file is skipped with a warning.
[[nodiscard]] util::Result<std::vector<LocalTemplate>> read_local_templates();

// --- Synchronisation -----------------------------------------------------------------------

struct SyncResult {
    std::uint64_t plaza_version = 0;
    std::uint32_t fetched = 0;
    std::uint32_t removed = 0;
    std::uint32_t total = 0;
    bool operator==(const SyncResult&) const = default;
};
util::Json to_json(const SyncResult& value);

// One plain GET: status, reason phrase and body, or the transport error text (connection,
// time-out before the response, time-out while reading the body).
struct HttpGetResponse {
    int status = 0;
    std::string reason;
    std::string body;
};
using HttpGet = std::function<util::Result<HttpGetResponse>(const std::string& url, std::chrono::milliseconds timeout)>;

// The GET used by default (libcurl, 10 s overall limit, no retries).
HttpGet default_http_get();

// Brings the local library up to date with the service at `base_url` (no trailing slash):
// downloads changed templates, removes those no longer listed, rewrites the manifest. A failed
// download keeps the previous local version; a failed local write ends the run before the
// manifest is rewritten.
[[nodiscard]] util::Result<SyncResult> sync_templates_with(const HttpGet& get, std::string_view base_url);
// The same against `hosted_service::service_base_url()` with the default GET.
[[nodiscard]] util::Result<SyncResult> sync_templates();

}  // namespace rudevezivi::services::prompt_templates
