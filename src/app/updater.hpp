#pragma once

#include "app_context/app_config.hpp"
#include "shell/app_handle.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Self-update: the manifest from the update service, the signed package, its installation.
namespace rudevezivi::app::updater {

// A newer release as the manifest offers it.
struct UpdateInfo {
    std::string current_version;
    std::string version;
    std::string body;  // release notes, empty when none
    std::string url;
    std::string signature;  // Base64 of the package's minisign signature file
};

// The manifest: {"version", "notes", "pub_date", "url", "signature"} or the same url/signature
// per target under "platforms" ("linux-x86_64").
[[nodiscard]] util::Result<UpdateInfo> parse_manifest(const util::Json& manifest);

using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total)>;

// Bound to the one manifest URL of the configuration. Blocking: use it from the blocking pool.
class Updater {
public:
    [[nodiscard]] static util::Result<Updater> build(const app_context::UpdaterConfig& config,
                                                     const app_context::SemVer& current);

    // The newer release, nothing when none is offered (HTTP 204 or a version not above ours).
    [[nodiscard]] util::Result<std::optional<UpdateInfo>> check() const;
    // Downloads the package and verifies its signature; the bytes only when they verify.
    [[nodiscard]] util::Result<std::string> download(const UpdateInfo& update, const ChunkCallback& on_chunk) const;
    // Replaces `target` (normally the running executable) with the verified package.
    [[nodiscard]] util::Result<void> install(const std::string& package, const std::filesystem::path& target) const;

    const std::string& endpoint() const { return endpoint_; }

private:
    std::string endpoint_;
    std::string pubkey_;
    app_context::SemVer current_;
};

// Progress payload of "app-update-progress" for `downloaded` bytes of `total`.
util::Json progress_payload(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// Logs, waits `delay` and runs one check; announces a newer release with "app-update-available".
void start_update_check(shell::AppHandle& app, std::chrono::milliseconds delay = std::chrono::seconds(10));
// The check itself (blocking work on the blocking pool).
boost::asio::awaitable<void> check_for_update(shell::AppHandle& app);

// The "install_update" command: check, download with progress events, verify, install, restart.
boost::asio::awaitable<util::Result<util::Json>> install_update(shell::AppHandle& app);

}  // namespace rudevezivi::app::updater
