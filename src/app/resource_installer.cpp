#include "app/resource_installer.hpp"

#include "app/home.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace rudevezivi::app::resource_installer {

namespace {
constexpr util::LogTarget module_log("rudevezivi::services::resource_installer");
}  // namespace

namespace fs = std::filesystem;
namespace {

// Overlapping installations (set-up and a session starting at once) share temporary names and
// the record; one at a time per process.
std::mutex install_mutex;

std::string normalize_key(std::string key) {
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

fs::path tmp_path(const fs::path& path) {
    fs::path tmp = path;
    tmp.replace_extension("tmp");
    return tmp;
}

util::Result<void> collect_files_for_hash(const fs::path& dir, const std::string& prefix,
                                          std::vector<std::pair<std::string, fs::path>>& files) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return util::fail(fmt::format("Failed to read directory {}: {}", dir.string(), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return util::fail(fmt::format("Failed to read an entry of {}: {}", dir.string(), ec.message()));
        const fs::path path = it->path();
        auto status = fs::symlink_status(path, ec);
        if (ec)
            return util::fail(fmt::format("Failed to read metadata for {}: {}", path.string(), ec.message()));
        std::string key = prefix + "/" + path.filename().string();
        if (fs::is_regular_file(status)) {
            if (!should_skip_file(path))
                files.emplace_back(key, path);
        } else if (fs::is_directory(status) && path.filename() != "__pycache__") {
            RDZ_TRY_VOID(collect_files_for_hash(path, key, files));
        }
    }
    return {};
}

util::Result<std::string> file_sha256(const fs::path& path) {
    auto content = util::read_file(path);
    if (!content)
        return util::fail(fmt::format("Failed to read resource file {}: {}", path.string(), content.error()));
    auto hex = RDZ_TRY(util::sha256_hex(*content));
    auto raw = RDZ_TRY(util::hex_decode(hex));
    return raw;
}

util::Result<void> copy_file_atomically(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    if (!fs::exists(source, ec))
        return util::fail(fmt::format("Bundled resource file not found: {}", source.string()));
    fs::create_directories(destination.parent_path(), ec);
    if (ec)
        return util::fail(fmt::format("Failed to create parent directory {}: {}", destination.parent_path().string(),
                                      ec.message()));
    const fs::path tmp = tmp_path(destination);
    fs::copy_file(source, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return util::fail(fmt::format("Failed to copy resource file from {} to {}: {}", source.string(),
                                      destination.string(), ec.message()));
    }
    fs::rename(tmp, destination, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return util::fail(fmt::format("Failed to replace resource file {}: {}", destination.string(), ec.message()));
    }
    return {};
}

util::Result<void> copy_file_if_missing(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(destination, ec)))
        return {};
    return copy_file_atomically(source, destination);
}

// True when every forced copy at this level and below succeeded.
util::Result<bool> copy_dir_recursive_with_overrides(const fs::path& source, const fs::path& destination,
                                                     const std::set<std::string>& overrides, const std::string& prefix,
                                                     bool forced) {
    std::error_code ec;
    if (!fs::exists(source, ec))
        return util::fail(fmt::format("Bundled resource directory not found: {}", source.string()));
    fs::create_directories(destination, ec);
    if (ec || !fs::is_directory(destination))
        return util::fail(fmt::format("Failed to create directory {}: {}", destination.string(),
                                      ec ? ec.message() : "Not a directory"));
    fs::directory_iterator it(source, ec);
    if (ec)
        return util::fail(fmt::format("Failed to read directory {}: {}", source.string(), ec.message()));
    bool all_ok = true;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return util::fail(fmt::format("Failed to read directory entry: {}", ec.message()));
        const fs::path path = it->path();
        auto status = fs::symlink_status(path, ec);
        if (ec)
            return util::fail(fmt::format("Failed to read metadata for {}: {}", path.string(), ec.message()));
        if (fs::is_symlink(status))
            continue;
        const std::string name = path.filename().string();
        const std::string key = prefix.empty() ? name : prefix + "/" + name;
        const fs::path target = destination / path.filename();
        if (!fs::is_directory(status)) {
            if (should_skip_file(path) || key == versions_file)
                continue;
            if (forced || overrides.contains(key)) {
                if (auto copied = copy_file_atomically(path, target); !copied) {
                    module_log.warn("[resource_installer] Failed to overwrite versioned file {}: {}", key, copied.error());
                    all_ok = false;
                } else {
                    module_log.info("[resource_installer] Overwritten versioned file: {}", key);
                }
            } else {
                RDZ_TRY_VOID(copy_file_if_missing(path, target));
            }
            continue;
        }
        if (name == "__pycache__")
            continue;
        bool ok = RDZ_TRY(copy_dir_recursive_with_overrides(path, target, overrides, key, forced || overrides.contains(key)));
        all_ok = all_ok && ok;
    }
    return all_ok;
}

}  // namespace

bool should_skip_file(const fs::path& path) {
    return path.filename() == ".DS_Store" || path.extension() == ".pyc";
}

ResourceVersions load_resource_versions(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec))
        return {};
    auto text = util::read_file(path);
    if (!text) {
        module_log.error("[resource_installer] Failed to read {}: {}. This may affect program functionality. Continuing "
                      "with an empty manifest.",
                      path.string(), text.error());
        return {};
    }
    ResourceVersions record;
    try {
        if (auto deep = util::check_json_depth(*text); !deep)
            throw std::runtime_error(deep.error());
        // A key given twice makes the record unparsable.
        bool duplicate = false;
        std::vector<std::set<std::string>> seen;
        auto json = util::Json::parse(*text, [&](int, util::Json::parse_event_t event, util::Json& parsed) {
            if (event == util::Json::parse_event_t::object_start)
                seen.emplace_back();
            else if (event == util::Json::parse_event_t::object_end && !seen.empty())
                seen.pop_back();
            else if (event == util::Json::parse_event_t::key && !seen.empty() &&
                     !seen.back().insert(parsed.get<std::string>()).second)
                duplicate = true;
            return true;
        });
        if (duplicate)
            throw std::runtime_error("duplicate key");
        if (!json.is_object())
            throw std::runtime_error("not an object");
        auto read_u32 = [](const util::Json& value) {
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX)
                throw std::runtime_error("expected an unsigned 32-bit integer");
            return static_cast<std::uint32_t>(value.get<std::uint64_t>());
        };
        if (json.contains("version"))
            record.version = read_u32(json["version"]);
        if (json.contains("files"))
            for (auto& [key, value] : json["files"].items())
                record.files[key] = read_u32(value);
        if (json.contains("hashes"))
            for (auto& [key, value] : json["hashes"].items())
                record.hashes[key] = value.get<std::string>();
    } catch (const std::exception& error) {
        module_log.error("[resource_installer] Failed to parse {}: {}. This may affect program functionality. Continuing "
                      "with an empty manifest.",
                      path.string(), error.what());
        return {};
    }
    return record;
}

util::Result<void> write_resource_versions(const fs::path& path, const ResourceVersions& record) {
    util::Json json{{"version", record.version}, {"files", util::Json::object()}, {"hashes", util::Json::object()}};
    for (const auto& [key, value] : record.files)
        json["files"][key] = value;
    for (const auto& [key, value] : record.hashes)
        json["hashes"][key] = value;
    const std::string text = util::to_pretty_json(json);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return util::fail(fmt::format("Failed to create parent directory {}: {}", path.parent_path().string(), ec.message()));
    const fs::path tmp = tmp_path(path);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            fs::remove(tmp, ec);
            return util::fail(fmt::format("Failed to write {}: {}", tmp.string(), "write error"));
        }
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return util::fail(fmt::format("Failed to replace {}: {}", path.string(), ec.message()));
    }
    return {};
}

util::Result<std::map<std::string, std::string>> compute_content_hashes(const fs::path& bundle) {
    std::map<std::string, std::string> hashes;
    std::error_code ec;
    fs::directory_iterator it(bundle, ec);
    if (ec)
        return util::fail(fmt::format("Failed to read bundled home directory {}: {}", bundle.string(), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return util::fail(fmt::format("Failed to read an entry of {}: {}", bundle.string(), ec.message()));
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (name == versions_file)
            continue;
        auto status = fs::symlink_status(path, ec);
        if (ec)
            return util::fail(fmt::format("Failed to read metadata for {}: {}", path.string(), ec.message()));
        std::vector<std::pair<std::string, fs::path>> files;
        if (fs::is_regular_file(status)) {
            if (should_skip_file(path))
                continue;
            files.emplace_back(name, path);
        } else if (fs::is_directory(status) && name != "__pycache__") {
            RDZ_TRY_VOID(collect_files_for_hash(path, name, files));
        } else {
            continue;
        }
        for (auto& [key, file] : files)
            key = normalize_key(key);
        std::sort(files.begin(), files.end());
        std::string feed;
        for (const auto& [key, file] : files) {
            feed += key;
            feed += '\0';
            feed += RDZ_TRY(file_sha256(file));
        }
        hashes[normalize_key(name)] = RDZ_TRY(util::sha256_hex(feed));
    }
    return hashes;
}

std::set<std::string> compute_overrides(const ResourceVersions& installed, const std::map<std::string, std::string>& hashes) {
    std::map<std::string, std::string> known;
    for (const auto& [key, value] : installed.hashes)
        known[normalize_key(key)] = value;
    std::set<std::string> out;
    for (const auto& [key, digest] : hashes) {
        auto it = known.find(normalize_key(key));
        if (it == known.end() || it->second != digest)
            out.insert(normalize_key(key));
    }
    return out;
}

std::set<std::string> compute_overrides_by_version(const ResourceVersions& bundled, const ResourceVersions& installed) {
    std::map<std::string, std::uint32_t> known;
    for (const auto& [key, value] : installed.files)
        known[normalize_key(key)] = value;
    std::set<std::string> out;
    for (const auto& [key, version] : bundled.files) {
        auto it = known.find(normalize_key(key));
        if (it == known.end() || it->second < version)
            out.insert(normalize_key(key));
    }
    return out;
}

std::vector<fs::path> resource_dir_candidates(const fs::path& exe) {
    std::vector<fs::path> out;
    if (const char* dir = std::getenv("RUDEVEZIVI_RESOURCE_DIR"); dir && *dir)
        out.emplace_back(dir);
    out.push_back(exe.parent_path() / "resources");
    out.push_back(exe.parent_path().parent_path() / "share" / "rudevezivi");
    return out;
}

util::Result<void> ensure_global_bundled_home_installed() {
    auto exe = current_exe();
    if (!exe)
        return util::fail(fmt::format("Failed to determine current executable path: {}", exe.error()));
    module_log.info("[resource_installer] current_exe: {}", exe->string());
    auto candidates = resource_dir_candidates(*exe);
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (fs::is_directory(candidate, ec)) {
            module_log.info("[resource_installer] Using resource directory {}", candidate.string());
            return ensure_bundled_home_installed(candidate);
        }
    }
    std::string message = "Runtime resource directory not found. Searched:";
    for (const auto& candidate : candidates)
        message += "\n  - " + candidate.string();
    return util::fail(message);
}

util::Result<void> ensure_bundled_home_installed(const fs::path& resource_dir) {
    std::lock_guard lock(install_mutex);
    module_log.info("[resource_installer] resource_dir parameter: {}", resource_dir.string());
    module_log.info("[resource_installer] Searching for bundled resources from: {}", resource_dir.string());
    std::error_code ec;
    fs::path bundle = resource_dir / "rudevezivi-home";
    const fs::path alternative = resource_dir / "_up_" / "resources" / "rudevezivi-home";
    if (fs::exists(bundle, ec)) {
        module_log.info("[resource_installer] Found resources at: {}", bundle.string());
    } else if (fs::exists(alternative, ec)) {
        bundle = alternative;
        module_log.info("[resource_installer] Found resources in the shell resource layout at: {}", bundle.string());
    } else {
        return util::fail(fmt::format("Bundled Rudevezivi home resources not found. Searched:\n  - {}\n  - {}",
                                      bundle.string(), alternative.string()));
    }
    auto home = RDZ_TRY(home_dir());
    const fs::path destination = home / ".rudevezivi";
    module_log.info("[resource_installer] Ensuring bundled home resources in {} from {}", destination.string(),
                 bundle.string());
    fs::create_directories(destination, ec);
    if (ec)
        return util::fail(fmt::format("Failed to create Rudevezivi home directory {}: {}", destination.string(),
                                      ec.message()));
    const fs::path bundled_record_path = bundle / versions_file;
    const ResourceVersions bundled = load_resource_versions(bundled_record_path);
    const ResourceVersions installed = load_resource_versions(destination / versions_file);

    std::set<std::string> overrides;
    std::optional<ResourceVersions> record_to_write;
    if (fs::exists(bundled_record_path, ec)) {
        auto hashes = compute_content_hashes(bundle);
        if (!hashes) {
            module_log.warn("[resource_installer] Failed to compute content hashes ({}); falling back to version comparison",
                         hashes.error());
            overrides = compute_overrides_by_version(bundled, installed);
        } else if (hashes->empty()) {
            module_log.warn("[resource_installer] Bundled home has no hashable entries; falling back to version comparison");
            overrides = compute_overrides_by_version(bundled, installed);
        } else {
            overrides = compute_overrides(installed, *hashes);
            if (!overrides.empty()) {
                std::string joined;
                for (const auto& key : overrides)
                    joined += (joined.empty() ? "" : ", ") + key;
                module_log.info("[resource_installer] Bundled content changed, forcing overwrite: {}", joined);
            }
            record_to_write = ResourceVersions{bundled.version, bundled.files, *hashes};
        }
    }
    const bool all_forced_ok = RDZ_TRY(copy_dir_recursive_with_overrides(bundle, destination, overrides, "", false));
    if (all_forced_ok && record_to_write) {
        const fs::path record_path = destination / versions_file;
        if (auto written = write_resource_versions(record_path, *record_to_write); !written)
            module_log.error("[resource_installer] Failed to write {} to {}: {}. Resources were installed but cannot be "
                          "recorded; the next launch will overwrite the same entries again.",
                          versions_file, record_path.string(), written.error());
    } else if (!all_forced_ok) {
        module_log.warn("[resource_installer] Some versioned files failed to copy; skipping {} update to allow retry on "
                     "next launch",
                     versions_file);
    }
    module_log.info("[resource_installer] Bundled home resources are ready in {}", destination.string());
    return {};
}

}  // namespace rudevezivi::app::resource_installer
