#include "app/updater.hpp"

#include "app/home.hpp"
#include "app/minisign.hpp"
#include "app_context/language.hpp"
#include "net/http_client.hpp"
#include "util/log_target.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>

namespace rudevezivi::app::updater {

namespace {
constexpr util::LogTarget module_log("rudevezivi::commands::updater");

namespace asio = boost::asio;
using util::Json;

constexpr std::string_view platform_key = "linux-x86_64";

std::optional<std::uint64_t> content_length(const net::HttpHeaders& headers) {
    auto value = headers.get("Content-Length");
    if (!value)
        return std::nullopt;
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (ec != std::errc() || end != value->data() + value->size())
        return std::nullopt;
    return length;
}

std::string string_field(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

util::Result<UpdateInfo> parse_manifest(const Json& manifest) {
    if (!manifest.is_object())
        return util::fail("update manifest: not a JSON object");
    UpdateInfo info;
    info.version = string_field(manifest, "version");
    if (info.version.starts_with('v'))
        info.version.erase(0, 1);
    if (info.version.empty())
        return util::fail("update manifest: missing `version`");
    info.body = string_field(manifest, "notes");
    const Json* target = &manifest;
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && platforms->is_object()) {
        auto entry = platforms->find(platform_key);
        if (entry == platforms->end() || !entry->is_object())
            return util::fail(fmt::format("update manifest: no package for {}", platform_key));
        target = &*entry;
    }
    info.url = string_field(*target, "url");
    info.signature = string_field(*target, "signature");
    if (info.url.empty())
        return util::fail("update manifest: missing `url`");
    if (info.signature.empty())
        return util::fail("update manifest: missing `signature`");
    return info;
}

util::Result<Updater> Updater::build(const app_context::UpdaterConfig& config, const app_context::SemVer& current) {
    if (config.endpoint.empty())
        return util::fail("no update endpoint configured");
    if (!config.endpoint.starts_with("https://") && !config.endpoint.starts_with("http://127.0.0.1") &&
        !config.endpoint.starts_with("http://localhost"))
        return util::fail(fmt::format("update endpoint must use HTTPS: {}", config.endpoint));
    if (config.pubkey.empty())
        return util::fail("no update public key configured");
    Updater updater;
    updater.endpoint_ = config.endpoint;
    updater.pubkey_ = config.pubkey;
    updater.current_ = current;
    return updater;
}

util::Result<std::optional<UpdateInfo>> Updater::check() const {
    net::HttpClient client;
    net::HttpRequest request;
    request.url = endpoint_;
    request.headers.set("Accept", "application/json");
    request.total_timeout = std::chrono::seconds(30);
    auto response = RDZ_TRY(client.send(request));
    if (response.status == 204)
        return std::optional<UpdateInfo>{};
    if (!response.ok())
        return util::fail(fmt::format("update service answered HTTP {}", response.status));
    auto manifest = util::parse_json(response.body);
    if (!manifest)
        return util::fail(fmt::format("update manifest: {}", manifest.error()));
    auto info = RDZ_TRY(parse_manifest(*manifest));
    auto offered = app_context::SemVer::parse(info.version);
    if (!offered)
        return util::fail(fmt::format("update manifest: {}", offered.error()));
    if (!(*offered > current_))
        return std::optional<UpdateInfo>{};
    info.current_version = current_.to_string();
    return std::optional<UpdateInfo>{std::move(info)};
}

util::Result<std::string> Updater::download(const UpdateInfo& update, const ChunkCallback& on_chunk) const {
    net::HttpClient client;
    net::HttpRequest request;
    request.url = update.url;
    request.follow_redirects = true;
    request.stall_timeout = std::chrono::seconds(60);
    std::optional<std::uint64_t> total;
    std::string package;
    auto response = RDZ_TRY(client.stream(
        request,
        [&](std::string_view chunk) {
            package.append(chunk);
            if (on_chunk)
                on_chunk(chunk.size(), total);
            return true;
        },
        {}, [&](int, const net::HttpHeaders& headers) { total = content_length(headers); }));
    if (!response.ok())
        return util::fail(fmt::format("update download answered HTTP {}", response.status));
    RDZ_TRY_VOID(minisign::verify(package, update.signature, pubkey_));
    return package;
}

util::Result<void> Updater::install(const std::string& package, const std::filesystem::path& target) const {
    // Write beside the target and rename over it: the running executable keeps its old inode.
    const std::filesystem::path temporary = target.string() + ".update";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(package.data(), static_cast<std::streamsize>(package.size()));
        if (!out.flush())
            return util::fail(fmt::format("cannot write {}", temporary.string()));
    }
    std::error_code ec;
    std::filesystem::permissions(temporary,
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec,
                                 ec);
    std::filesystem::rename(temporary, target, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return util::fail(fmt::format("cannot replace {}: {}", target.string(), ec.message()));
    }
    return {};
}

Json progress_payload(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    Json percent = nullptr;
    if (total) {
        double value = static_cast<double>(downloaded) * 100.0 / static_cast<double>(*total);
        if (std::isnan(value) || value < 0)
            value = 0;
        const double max = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
        percent = value >= max ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(value);
    }
    return Json{{"downloaded", downloaded}, {"percent", percent}, {"total", total ? Json(*total) : Json(nullptr)}};
}

asio::awaitable<void> check_for_update(shell::AppHandle& app) {
    auto updater = Updater::build(app.context().config.updater, app.context().package.version);
    if (!updater) {
        module_log.warn("[updater] updater not available: {}", updater.error());
        co_return;
    }
    module_log.info("[updater] checking endpoint for updates...");
    const Updater& bound = *updater;
    auto update = co_await app.runtime().spawn_blocking("update check", [&bound] { return bound.check(); });
    if (!update) {
        module_log.warn("[updater] check failed: {}", update.error());
        co_return;
    }
    if (!*update) {
        module_log.info("[updater] already up to date");
        co_return;
    }
    const UpdateInfo& info = **update;
    module_log.info("[updater] update available: current={} latest={}", info.current_version, info.version);
    if (auto sent = app.emit("app-update-available", Json{{"body", info.body}, {"version", info.version}}); !sent)
        module_log.warn("[updater] failed to emit app-update-available: {}", sent.error());
}

void start_update_check(shell::AppHandle& app, std::chrono::milliseconds delay) {
    module_log.info("[updater] scheduling update check in {}s", delay.count() / 1000);
    auto spawned = app.runtime().spawn("update check", [&app, delay]() -> asio::awaitable<void> {
        asio::steady_timer timer(app.executor(), delay);
        co_await timer.async_wait(asio::use_awaitable);
        module_log.info("[updater] starting update check");
        co_await check_for_update(app);
    });
    if (!spawned)
        module_log.warn("[updater] updater not available: {}", spawned.error());
}

asio::awaitable<util::Result<Json>> install_update(shell::AppHandle& app) {
    module_log.info("[updater] install_update command invoked");
    auto updater = Updater::build(app.context().config.updater, app.context().package.version);
    if (!updater) {
        module_log.error("[updater] failed to get updater: {}", updater.error());
        co_return util::fail(updater.error());
    }
    module_log.info("[updater] re-checking for update before download...");
    const Updater& bound = *updater;
    auto update = co_await app.runtime().spawn_blocking("update check", [&bound] { return bound.check(); });
    if (!update) {
        module_log.error("[updater] check failed during install: {}", update.error());
        co_return util::fail(update.error());
    }
    if (!*update) {
        module_log.warn("[updater] install_update called but no update available");
        co_return util::fail(app_context::process_msg("没有可用的更新", "No update is available"));
    }
    const UpdateInfo& info = **update;
    module_log.info("[updater] downloading version {}...", info.version);
    auto installed = co_await app.runtime().spawn_blocking("update install", [&]() -> util::Result<void> {
        std::uint64_t downloaded = 0;
        auto package = bound.download(info, [&](std::size_t chunk, std::optional<std::uint64_t> total) {
            downloaded += chunk;
            (void)app.emit("app-update-progress", progress_payload(downloaded, total));
            if (total)
                module_log.debug("[updater] download progress: {}/{} bytes", downloaded, *total);
            else
                module_log.debug("[updater] download progress: {} bytes received", downloaded);
        });
        if (!package)
            return util::fail(package.error());
        module_log.info("[updater] download complete, installing...");
        auto target = RDZ_TRY(current_exe());
        return bound.install(*package, target);
    });
    if (!installed) {
        module_log.error("[updater] download_and_install failed: {}", installed.error());
        co_return util::fail(installed.error());
    }
    module_log.info("[updater] install complete, restarting app...");
    app.restart();
    co_return Json(nullptr);
}

}  // namespace rudevezivi::app::updater
