#pragma once

#include "app_context/capabilities.hpp"
#include "util/result.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rudevezivi::app_context {

class AssetSource;

// major.minor.patch with optional "-pre" and "+build" parts; ordered by the numbers, then a
// pre-release sorts before the release it precedes.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;
    std::string build;

    [[nodiscard]] static util::Result<SemVer> parse(std::string_view text);
    std::string to_string() const;
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

struct WindowConfig {
    std::string label = "main";
    std::string title = "Rudevezivi";
    std::string url = "index.html";
    int width = 1440;
    int height = 900;
    int min_width = 1024;
    int min_height = 680;
    bool decorations = false;
    bool transparent = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool shadow = true;
    bool center = false;
};

struct UpdaterConfig {
    std::string endpoint;  // full manifest URL, requested unchanged
    std::string pubkey;    // Base64 of a minisign public key file
};

struct AppConfig {
    std::string product_name = "Rudevezivi";
    std::string version = "0.12.8";
    std::string identifier = "com.talvick.rudevezivi";
    std::vector<WindowConfig> windows;
    std::string dev_url = "http://localhost:5173";
    UpdaterConfig updater;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

// A raw RGBA image, 4 bytes per pixel in row order.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// What the shell is built from: fixed at build time, read-only once made.
struct AppContext {
    AppConfig config;
    PackageInfo package;
    Capabilities capabilities;
    RgbaImage default_window_icon;
    const AssetSource* assets = nullptr;  // not owned; outlives the context
};

inline constexpr std::string_view update_manifest_path = "/v1/update/latest";

// Builds the context around `assets`. Fails only on a defect of the build (a constant that
// does not parse).
[[nodiscard]] util::Result<AppContext> build_context(const AssetSource& assets);

// The updater section as configured for this run: the build's constants, with the update
// service's base URL and key overridable through RUDEVEZIVI_UPDATE_BASE_URL and
// RUDEVEZIVI_UPDATE_PUBKEY (local test servers, staging).
UpdaterConfig configured_updater();

// 32 x 32 RGBA icon drawn in code, used for windows and the tray.
RgbaImage application_icon();

}  // namespace rudevezivi::app_context
