#pragma once

#include "app_context/asset_table.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

// The route through which the web view plays and shows files of the open workspace (video,
// audio, PDF) from the application's own origin: "/__local-file?path=<percent-encoded path>".
namespace rudevezivi::app_context {

inline constexpr std::string_view local_file_route = "/__local-file";

// Decides whether a canonical file path may be served; set by the workspace layer. Without a
// guard nothing is served.
using LocalFileGuard = std::function<bool(const std::filesystem::path&)>;
void set_local_file_guard(LocalFileGuard guard);

struct LocalFileResponse {
    AssetResponse asset;
    std::optional<std::string> content_range;  // set for a 206 answer
    std::size_t total_size = 0;
};

// The canonical path of a file of the open workspace that the system's own application may open
// (media, PDF, images, plain text and Markdown; nothing that runs), or nothing.
std::optional<std::filesystem::path> openable_local_file(std::string_view path);

// Nothing when `target` is not the route; else the file, a 206 part for a "bytes=a-b" range,
// 403 outside the guard, 404 for missing files and types that are not previewed.
std::optional<LocalFileResponse> serve_local_file(std::string_view target, std::optional<std::string_view> range = {});

}  // namespace rudevezivi::app_context
